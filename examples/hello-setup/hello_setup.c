/* hello-setup: the smallest "setup program" a disc can carry. It shows what it was given and
 * where it runs from, which makes it the child of the launcher's end-to-end tests:
 *
 *   - its own path, as "self: PATH";
 *   - every argument, one per line, as "arg N: [text]" (UTF-8);
 *   - the first line of data/settings.ini found next to itself (or one folder up), as
 *     "settings: LINE", or "settings: (none)";
 *   - with --cwd, its current directory as "cwd: PATH";
 *   - with --stdin, every line of standard input as "stdin: LINE";
 *   - with --sleep MS, waits that long before it ends (with --ctrl-c-exit N, a Ctrl+C meanwhile
 *     prints "ctrl-c" and ends it with the code N);
 *   - with --exit N, exits with the 32-bit code N (decimal), otherwise with 0;
 *   - with --spawn-late MS [--reader EXE], it is a bootstrapper: it starts EXE (itself by
 *     default) as "EXE --late MS FOLDER" with its own folder and exits at once (after the lines
 *     above); that reader waits MS milliseconds, then prints "late settings: LINE" for the first
 *     line of FOLDER\data\settings.ini, or "late settings: (none)", and exits.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

int _dowildcard = 0; /* arguments exactly as given */

static void PrintUtf8(const wchar_t* text) {
  char buffer[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof(buffer), NULL, NULL);
  if (n > 0) fputs(buffer, stdout);
}

/* Prints "LABEL: " and the first line of FOLDER\data\settings.ini; 0 when there is no such
 * file. */
static int PrintSettingsAs(const char* label, const wchar_t* folder) {
  wchar_t path[MAX_PATH * 2];
  char line[1024];
  FILE* file;
  if (_snwprintf(path, MAX_PATH * 2, L"%ls\\data\\settings.ini", folder) < 0) return 0;
  file = _wfopen(path, L"rb");
  if (file == NULL) return 0;
  if (fgets(line, sizeof(line), file) == NULL) line[0] = 0;
  fclose(file);
  line[strcspn(line, "\r\n")] = 0;
  printf("%s: %s\n", label, line);
  return 1;
}

static int PrintSettings(const wchar_t* folder) {
  return PrintSettingsAs("settings", folder);
}

/* Starts READER (a full path) as "READER --late MS FOLDER"; 0 when it cannot be started. */
static int StartReader(const wchar_t* reader, const wchar_t* ms, const wchar_t* folder) {
  wchar_t line[MAX_PATH * 3];
  STARTUPINFOW startup;
  PROCESS_INFORMATION info;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  if (_snwprintf(line, MAX_PATH * 3, L"\"%ls\" --late %ls \"%ls\"", reader, ms, folder) < 0) {
    return 0;
  }
  if (!CreateProcessW(reader, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info)) return 0;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 1;
}

static unsigned long g_ctrl_c_exit = 0;

static BOOL WINAPI OnCtrlC(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  printf("ctrl-c\n");
  fflush(stdout);
  ExitProcess((UINT)g_ctrl_c_exit);
  return TRUE;
}

int wmain(int argc, wchar_t** argv) {
  unsigned long code = 0;
  unsigned long sleepMs = 0;
  int i, readStdin = 0, catchCtrlC = 0;
  wchar_t folder[MAX_PATH];
  wchar_t self[MAX_PATH];
  wchar_t* slash;
  const wchar_t* lateMs = NULL;
  const wchar_t* reader = NULL;

  if (argc == 4 && wcscmp(argv[1], L"--late") == 0) {
    Sleep(wcstoul(argv[2], NULL, 10));
    if (!PrintSettingsAs("late settings", argv[3])) printf("late settings: (none)\n");
    fflush(stdout);
    return 0;
  }
  if (GetModuleFileNameW(NULL, folder, MAX_PATH) == 0) folder[0] = 0;
  printf("self: ");
  PrintUtf8(folder);
  printf("\n");
  for (i = 1; i < argc; ++i) {
    printf("arg %d: [", i);
    PrintUtf8(argv[i]);
    printf("]\n");
    if (wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc) code = wcstoul(argv[i + 1], NULL, 10);
    if (wcscmp(argv[i], L"--stdin") == 0) readStdin = 1;
    if (wcscmp(argv[i], L"--cwd") == 0) {
      wchar_t cwd[MAX_PATH];
      if (GetCurrentDirectoryW(MAX_PATH, cwd) == 0) cwd[0] = 0;
      printf("cwd: ");
      PrintUtf8(cwd);
      printf("\n");
    }
    if (wcscmp(argv[i], L"--spawn-late") == 0 && i + 1 < argc) lateMs = argv[i + 1];
    if (wcscmp(argv[i], L"--reader") == 0 && i + 1 < argc) reader = argv[i + 1];
    if (wcscmp(argv[i], L"--sleep") == 0 && i + 1 < argc) sleepMs = wcstoul(argv[i + 1], NULL, 10);
    if (wcscmp(argv[i], L"--ctrl-c-exit") == 0 && i + 1 < argc) {
      g_ctrl_c_exit = wcstoul(argv[i + 1], NULL, 10);
      catchCtrlC = 1;
    }
  }

  wcscpy(self, folder);
  slash = wcsrchr(folder, L'\\');
  if (slash != NULL) *slash = 0;
  if (lateMs != NULL && !StartReader(reader != NULL ? reader : self, lateMs, folder)) {
    printf("the reader cannot be started: error %lu\n", GetLastError());
  }
  if (!PrintSettings(folder)) {
    slash = wcsrchr(folder, L'\\');
    if (slash != NULL) *slash = 0;
    if (!PrintSettings(folder)) printf("settings: (none)\n");
  }

  if (readStdin) {
    char line[1024];
    while (fgets(line, sizeof(line), stdin) != NULL) {
      line[strcspn(line, "\r\n")] = 0;
      printf("stdin: %s\n", line);
    }
  }
  fflush(stdout);
  if (catchCtrlC) SetConsoleCtrlHandler(OnCtrlC, TRUE);
  if (sleepMs != 0) {
    printf("sleeping\n");
    fflush(stdout);
    Sleep(sleepMs);
  }
  return (int)code;
}
