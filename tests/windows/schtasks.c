/* A stand-in for schtasks.exe in the tests of schedule.cmd. It appends the
 * command line it was given, as it arrived and as Windows splits it, to the
 * file named by SCHTASKS_LOG, and exits with SCHTASKS_CREATE_STATUS (0 when
 * unset) for /Create, 0 for anything else. */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void write_line(FILE *log, const wchar_t *kind, const wchar_t *text) {
  char utf8[32768];
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  fprintf(log, "%ls\t%s\n", kind, size > 0 ? utf8 : "?");
}

int wmain(void) {
  const wchar_t *line = GetCommandLineW();
  int count = 0;
  wchar_t **words = CommandLineToArgvW(line, &count);
  const wchar_t *path = _wgetenv(L"SCHTASKS_LOG");
  FILE *log = path ? _wfopen(path, L"ab") : NULL;
  if (!log || !words) return 99;
  write_line(log, L"line", line);
  for (int i = 1; i < count; ++i) write_line(log, L"arg", words[i]);
  fputs("end\n", log);
  fclose(log);
  const wchar_t *status = _wgetenv(L"SCHTASKS_CREATE_STATUS");
  if (count > 1 && _wcsicmp(words[1], L"/Create") == 0 && status) return _wtoi(status);
  return 0;
}
