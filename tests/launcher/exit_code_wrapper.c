/* Runs the rest of its own command line as a program, with this process's standard handles, and
 * prints the program's whole 32-bit exit code as the last line of standard output:
 * "exit code: N". Under wine a shell sees only the low byte of an exit code. With the variable
 * KORVO_WRAPPER_TEMP set, the program gets it as its TEMP (wine sets TEMP itself). */
#include <stdio.h>
#include <windows.h>

/* A Ctrl+C meant for the launcher must not end the wrapper that reports on it. */
static BOOL WINAPI KeepRunning(DWORD event) {
  return event == CTRL_C_EVENT;
}

int main(void) {
  const wchar_t* line = GetCommandLineW();
  STARTUPINFOW startup;
  PROCESS_INFORMATION info;
  DWORD code = 0;
  int quoted = 0;
  HANDLE handles[3];
  int i;

  /* Skip our own name the way the C run-time reads it, then the blanks after it. */
  for (; *line != 0; ++line) {
    if (*line == L'"')
      quoted = !quoted;
    else if (!quoted && (*line == L' ' || *line == L'\t'))
      break;
  }
  while (*line == L' ' || *line == L'\t') ++line;

  {
    static wchar_t temp[32768];
    if (GetEnvironmentVariableW(L"KORVO_WRAPPER_TEMP", temp, 32768) != 0) {
      SetEnvironmentVariableW(L"TEMP", temp);
      SetEnvironmentVariableW(L"TMP", temp);
    }
  }
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  handles[0] = GetStdHandle(STD_INPUT_HANDLE);
  handles[1] = GetStdHandle(STD_OUTPUT_HANDLE);
  handles[2] = GetStdHandle(STD_ERROR_HANDLE);
  for (i = 0; i < 3; ++i)
    SetHandleInformation(handles[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = handles[0];
  startup.hStdOutput = handles[1];
  startup.hStdError = handles[2];
  ZeroMemory(&info, sizeof(info));
  {
    static wchar_t copy[32768];
    lstrcpynW(copy, line, 32768);
    if (!CreateProcessW(NULL, copy, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info)) {
      printf("exit code: start failed %lu\n", (unsigned long)GetLastError());
      return 1;
    }
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  printf("exit code: %lu\n", (unsigned long)code);
  fflush(stdout);
  return 0;
}
