@echo off
rem Registers the hourly task "Velkutra" for the current user, which runs
rem Velkutra.exe from this folder: schedule.cmd [PERCENT]  (1 to 100, 50 when absent)
setlocal EnableExtensions DisableDelayedExpansion
rem Taken while "!" is plain text, since a folder name may hold one.
set "FOLDER=%~dp0"
set "PERCENT=%~1"
set "EXTRA=%~2"

rem Explorer runs a double-clicked script with cmd /c and no argument, and
rem closes the window at the end: pause then, so that the message can be read.
rem The quotes are taken out of cmd's command line first, so that all of it
rem stays inside the quotes of these two lines.
set "CALLER=%cmdcmdline:"=%"
set "PAUSE_AT_END="
if not defined PERCENT if not defined EXTRA if not "%CALLER:/c =%"=="%CALLER%" set "PAUSE_AT_END=1"

setlocal EnableDelayedExpansion
rem From here values are read with !NAME!, which cmd expands after it has
rem parsed the line: a folder named "Tools & Utils (x86)" stays one word.
if "!PERCENT!"=="" set "PERCENT=50"
rem Compared as text with each allowed value: no arithmetic on what was typed
rem (set /a would read 010 as octal and wrap large numbers).
set "VALID="
for /l %%n in (1,1,100) do if "!PERCENT!"=="%%n" set "VALID=1"
if defined EXTRA set "VALID="
if not defined VALID (
  echo schedule.cmd: give a whole number from 1 to 100, or nothing for 50. 1>&2
  set "STATUS=2"
  goto end
)

rem schtasks reads \" as a quote inside its /TR value; the path is quoted so
rem that the task finds the program in a folder with blanks. Deleting first
rem instead of /F: the schtasks of Windows XP has no /F.
schtasks /Delete /TN Velkutra /F >nul 2>&1
schtasks /Create /TN Velkutra /SC HOURLY /TR "\"!FOLDER!Velkutra.exe\" !PERCENT!"
if errorlevel 1 (
  echo schedule.cmd: the task could not be registered. 1>&2
  set "STATUS=1"
  goto end
)
echo Velkutra.exe !PERCENT! runs every hour while you are logged on.
echo Remove the task with: schtasks /Delete /TN Velkutra /F
set "STATUS=0"

:end
if defined PAUSE_AT_END pause
exit /b %STATUS%
