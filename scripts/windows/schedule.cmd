@echo off
rem Registers the hourly task "Velkutra" for the current user, which runs
rem Velkutra.exe from this folder: schedule.cmd [PERCENT]  (1 to 100, 50 when absent)
setlocal EnableExtensions DisableDelayedExpansion
rem Taken while "!" is plain text, since a folder name may hold one. From a
rem path of about 259 characters on, Windows gives no folder at all.
set "FOLDER=%~dp0"
set "PERCENT=%~1"
set "EXTRA=%~2"
rem schtasks takes a /TR of at most 261 characters, here the folder's length
rem plus 15 plus the share's. The characters at 244 to 246 tell whether the
rem folder is that long (cmd's own substrings: delayed ones are not portable).
set "AT244="
set "AT245="
set "AT246="
if defined FOLDER set "AT244=%FOLDER:~243,1%"
if defined FOLDER set "AT245=%FOLDER:~244,1%"
if defined FOLDER set "AT246=%FOLDER:~245,1%"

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

set "STATUS=1"
if not defined FOLDER goto no_folder
if not exist "!FOLDER!Velkutra.exe" goto no_program
set "WIDE="
for /l %%n in (10,1,100) do if "!PERCENT!"=="%%n" set "WIDE=1"
if defined AT246 goto too_long
if defined AT245 if defined WIDE goto too_long
if defined AT244 if "!PERCENT!"=="100" goto too_long
rem The system's own schtasks, never one in the current folder or on the PATH.
set "SCHTASKS=!SystemRoot!\System32\schtasks.exe"
if not exist "!SCHTASKS!" goto no_schtasks

rem schtasks reads \" as a quote inside its /TR value; the path is quoted so
rem that the task finds the program in a folder with blanks. Deleting first
rem instead of /F: the schtasks of Windows XP has no /F.
"!SCHTASKS!" /Delete /TN Velkutra /F >nul 2>&1
"!SCHTASKS!" /Create /TN Velkutra /SC HOURLY /TR "\"!FOLDER!Velkutra.exe\" !PERCENT!"
if errorlevel 1 (
  echo schedule.cmd: the task could not be registered. 1>&2
  goto end
)
echo Velkutra.exe !PERCENT! runs every hour while you are logged on.
echo Remove the task with: schtasks /Delete /TN Velkutra /F
set "STATUS=0"
goto end

:no_folder
echo schedule.cmd: Windows cannot tell which folder this script is in: the folder's path is too long. 1>&2
echo Move the folder to a shorter path, such as C:\Velkutra, and run schedule.cmd there again. 1>&2
goto end

:no_program
echo schedule.cmd: Velkutra.exe is not beside this script, in !FOLDER! 1>&2
echo Unpack the whole zip into a folder where it can stay, and run schedule.cmd from there. 1>&2
goto end

:too_long
echo schedule.cmd: the folder's path is too long for a scheduled task, whose command may have at most 261 characters. 1>&2
echo Move the folder to a shorter path, such as C:\Velkutra, and run schedule.cmd there again. 1>&2
goto end

:no_schtasks
echo schedule.cmd: this Windows has no !SCHTASKS!, which Windows XP and later have. 1>&2
goto end

:end
if defined PAUSE_AT_END pause
exit /b %STATUS%
