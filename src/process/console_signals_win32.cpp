// The console control handler of Windows, and the hidden window that stands in for it when the
// process has no console input.
#include "base/win32_support.h"

#include "base/sync.h"
#include "process/console_signals.h"

namespace detail = console_signals_detail;

namespace {

constexpr UINT kCloseMessage = WM_USER + 100;
constexpr DWORD kWindowStyle = 0x04C80000;  // WS_CLIPSIBLINGS | WS_CAPTION | WS_SYSMENU

// Guarded by detail::Lock().
HWND g_window = nullptr;
HANDLE g_thread = nullptr;
bool g_session_ending = false;

BOOL WINAPI Handler(DWORD event) {
  return ConsoleCtrlHandler(event) ? TRUE : FALSE;
}

void SetWindow(HWND window) {
  zrsync_lock(detail::Lock());
  g_window = window;
  zrsync_unlock(detail::Lock());
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: SetWindow(window); break;
    case WM_DESTROY: SetWindow(nullptr); break;
    case WM_CLOSE:
      zrsync_signal(kSignalConsoleInterrupt)->set();
      DestroyWindow(window);
      return 0;
    case kCloseMessage: DestroyWindow(window); return 0;
    case WM_ENDSESSION:
      if (wparam) {
        zrsync_lock(detail::Lock());
        g_window = nullptr;
        g_session_ending = true;
        zrsync_unlock(detail::Lock());
        zrsync_signal(kSignalConsoleInterrupt)->set();
        // The session ends with this process; the thread stays here until the system ends it.
        g_console_block_forever();
      }
      return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

DWORD WINAPI WindowThread(void* ready) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = WindowProc;
  window_class.lpszClassName = L"SignalWindow";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, L"SignalWindow", L"SignalWindow", kWindowStyle, 100, 100, 200,
                                200, nullptr, nullptr, nullptr, nullptr);
  // A window whose creation failed after WM_CREATE must not stay recorded: nothing would ever
  // close it, and the teardown would wait for it.
  if (window == nullptr) SetWindow(nullptr);
  SetEvent(static_cast<HANDLE>(ready));  // the set-up closes the event from here on
  if (window != nullptr) {
    ShowWindow(window, SW_HIDE);
    ShowWindow(window, SW_HIDE);
  }
  for (;;) {
    if (!detail::WindowExists()) break;
    MSG msg;
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace

void detail::InstallHandler() {
  SetConsoleCtrlHandler(Handler, TRUE);
}

void detail::RemoveHandler() {
  SetConsoleCtrlHandler(Handler, FALSE);
}

void detail::CreateSignalWindowIfNoConsole() {
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input != INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    return;
  }
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ready == nullptr) return;
  HANDLE thread = CreateThread(nullptr, 0, WindowThread, ready, 0, nullptr);
  if (thread != nullptr) {
    zrsync_lock(Lock());
    g_thread = thread;
    zrsync_unlock(Lock());
    WaitForSingleObject(ready, INFINITE);
    // The window procedure stored the window under the lock; taking it once makes that visible.
    zrsync_lock(Lock());
    zrsync_unlock(Lock());
  }
  CloseHandle(ready);
}

void detail::OnInterrupt() {
  // A window thread that is asked to close now may end at any time: the teardown need not wait.
  g_thread = nullptr;
  if (g_window != nullptr) PostMessageW(g_window, kCloseMessage, 0, 0);
}

void detail::CloseSignalWindow() {
  zrsync_lock(Lock());
  if (g_window != nullptr) PostMessageW(g_window, kCloseMessage, 0, 0);
  while (g_window != nullptr) {
    HANDLE thread = g_thread;
    zrsync_unlock(Lock());
    bool ended = false;
    if (thread != nullptr) {
      ended = WaitForSingleObject(thread, 50) == WAIT_OBJECT_0;
    } else {
      SleepEx(50, FALSE);
    }
    zrsync_lock(Lock());
    if (ended) g_window = nullptr;
  }
  HANDLE thread = g_thread;
  const bool ending = g_session_ending;
  g_thread = nullptr;
  zrsync_unlock(Lock());
  if (thread != nullptr) {
    if (!ending) WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

bool detail::WindowExists() {
  zrsync_lock(Lock());
  const bool exists = g_window != nullptr;
  zrsync_unlock(Lock());
  return exists;
}
