/* A Windows-subsystem program for the tests that look at the screen.
 *   gui-child TITLE MS [CODE] shows a window titled TITLE for MS milliseconds, then exits with
 *                             CODE (0 when not given)
 *   gui-child --start LINE    starts LINE as a program the way a desktop shell does (no flags:
 *                             a console program gets a console of its own), waits for it and
 *                             exits with its exit code */
#include <stdlib.h>
#include <windows.h>
#include <shellapi.h>

static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

/* The command line after the first N arguments, read the way the C run-time reads them. */
static wchar_t* SkipArguments(wchar_t* line, int n) {
  int quoted = 0;
  for (; n > 0; --n) {
    for (; *line != 0; ++line) {
      if (*line == L'"')
        quoted = !quoted;
      else if (!quoted && (*line == L' ' || *line == L'\t'))
        break;
    }
    while (*line == L' ' || *line == L'\t') ++line;
  }
  return line;
}

static int Start(wchar_t* line) {
  STARTUPINFOW startup;
  PROCESS_INFORMATION info;
  DWORD code = 1;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  ZeroMemory(&info, sizeof(info));
  if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) return 2;
  WaitForSingleObject(info.hProcess, INFINITE);
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return (int)code;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR ignored, int show) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  WNDCLASSW window_class;
  HWND window;
  MSG msg;
  (void)previous;
  (void)ignored;
  if (argv == NULL || argc < 3) return 2;
  if (lstrcmpW(argv[1], L"--start") == 0) return Start(SkipArguments(GetCommandLineW(), 2));
  ZeroMemory(&window_class, sizeof(window_class));
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"KorvoTestWindow";
  RegisterClassW(&window_class);
  window = CreateWindowExW(0, L"KorvoTestWindow", argv[1], WS_OVERLAPPEDWINDOW, 50, 50, 300, 120,
                           NULL, NULL, instance, NULL);
  if (window == NULL) return 3;
  ShowWindow(window, show);
  UpdateWindow(window);
  SetTimer(window, 1, (UINT)wcstoul(argv[2], NULL, 10), NULL);
  while (GetMessageW(&msg, NULL, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return argc > 3 ? (int)wcstoul(argv[3], NULL, 10) : 0;
}
