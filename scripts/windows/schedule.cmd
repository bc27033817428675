@echo off
rem Registers an hourly task "Velkutra" for the current user that runs
rem Velkutra.exe from this folder: schedule.cmd [PERCENT] (50 when absent).
setlocal
set "PERCENT=%~1"
if "%PERCENT%"=="" set "PERCENT=50"
rem The share must be a plain number: it becomes part of the task's command.
for /f "delims=0123456789" %%c in ("%PERCENT%") do (
  echo schedule.cmd: PERCENT must be a number from 1 to 100 1>&2
  exit /b 2
)
schtasks /Create /F /TN "Velkutra" /SC HOURLY /TR "\"%~dp0Velkutra.exe\" %PERCENT%"
if errorlevel 1 exit /b 1
echo Velkutra runs every hour. Remove it with: schtasks /Delete /TN Velkutra /F
