/* Starts the command line in RUN_COMMAND_LINE exactly as written, as Explorer
 * starts a double-clicked script (cmd /c ""<script>" "), which no shell on
 * the way can quote for us, waits for it and exits with its status. */
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(void) {
  const wchar_t *given = _wgetenv(L"RUN_COMMAND_LINE");
  if (!given) return 98;
  wchar_t *line = _wcsdup(given);
  STARTUPINFOW startup = {.cb = sizeof startup};
  PROCESS_INFORMATION process;
  if (!line || !CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return 99;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 99;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  free(line);
  return (int)status;
}
