#include <atomic>

#include "base/win32_support.h"
#include "launcher/launcher_progress.h"

namespace {

// The window shows only when a step lasts longer than this.
constexpr DWORD kShowDelayMs = 500;
constexpr UINT kTimerMs = 100;
constexpr UINT_PTR kTimerId = 1;
constexpr int kSkipId = 100;
constexpr int kWidth = 420, kHeight = 170, kMargin = 14, kLine = 20, kBarHeight = 18;
constexpr wchar_t kClassName[] = L"KorvoLauncherProgress";

// The window of one step at a time: Begin starts its thread, which waits out the delay, makes the
// window and runs its messages until End signals it; the thread reads the position the step
// reports, the step reads the skip the window sets.
class ProgressWindow final : public ProgressReport {
 public:
  void Begin(const ProgressTexts& texts, uint64_t total) override {
    texts_ = texts;
    total_ = total;
    done_ = 0;
    skip_ = false;
    start_ = GetTickCount();
    end_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (end_ == nullptr) return;
    thread_ = CreateThread(nullptr, 0, &ProgressWindow::ThreadMain, this, 0, nullptr);
  }
  void Advance(uint64_t done) override { done_ = done; }
  bool SkipRequested() override { return skip_; }
  void End() override {
    if (end_ != nullptr) SetEvent(end_);
    if (thread_ != nullptr) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    if (end_ != nullptr) CloseHandle(end_);
    thread_ = end_ = nullptr;
  }

 private:
  static DWORD WINAPI ThreadMain(void* self) {
    static_cast<ProgressWindow*>(self)->Show();
    return 0;
  }

  void Show() {
    if (WaitForSingleObject(end_, kShowDelayMs) == WAIT_OBJECT_0) return;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ProgressWindow::WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc);  // fails harmlessly when an earlier step registered it
    const int x = (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
    // No desktop, no window: the step goes on without one.
    HWND window = CreateWindowExW(0, kClassName, W(texts_.title),
                                  WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                                  kWidth, kHeight, nullptr, nullptr, instance, this);
    if (window == nullptr) return;
    ShowWindow(window, SW_SHOWNORMAL);
    while (true) {
      const DWORD woke = MsgWaitForMultipleObjects(1, &end_, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    DestroyWindow(window);
  }

  void Create(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const int width = client.right - 2 * kMargin;
    bytes_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, kMargin,
                             kMargin + kBarHeight + 10, width, kLine, window, nullptr, nullptr,
                             nullptr);
    elapsed_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, kMargin,
                               kMargin + kBarHeight + 10 + kLine, width, kLine, window, nullptr,
                               nullptr, nullptr);
    if (texts_.skipButton != nullptr) {
      CreateWindowExW(0, L"BUTTON", W(texts_.skipButton),
                      WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                      client.right - kMargin - 90, client.bottom - kMargin - 26, 90, 26, window,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSkipId)), nullptr, nullptr);
    }
    SetTimer(window, kTimerId, kTimerMs, nullptr);
    Update(window);
  }

  void Update(HWND window) {
    const uint64_t done = done_, total = total_;
    char16_t doneText[32], totalText[32], line[160], time[32], timeLine[160];
    FormatProgressBytes(doneText, 32, done);
    FormatProgressBytes(totalText, 32, total);
    // The "%1 of %2" text with its two numbers.
    size_t n = 0;
    for (const char16_t* p = texts_.bytesOf; p != nullptr && *p != 0 && n + 1 < 160; ++p) {
      const char16_t* arg = nullptr;
      if (p[0] == u'%' && (p[1] == u'1' || p[1] == u'2')) arg = p[1] == u'1' ? doneText : totalText;
      if (arg == nullptr) {
        line[n++] = *p;
        continue;
      }
      for (; *arg != 0 && n + 1 < 160; ++arg) line[n++] = *arg;
      ++p;
    }
    line[n] = 0;
    FormatProgressElapsed(time, 32, GetTickCount() - start_);
    size_t m = 0;
    for (const char16_t* p = texts_.elapsedLabel; p != nullptr && *p != 0 && m + 1 < 120; ++p) {
      timeLine[m++] = *p;
    }
    timeLine[m++] = u' ';
    for (const char16_t* p = time; *p != 0 && m + 1 < 160; ++p) timeLine[m++] = *p;
    timeLine[m] = 0;
    SetWindowTextW(bytes_, W(line));
    SetWindowTextW(elapsed_, W(timeLine));
    RECT bar = BarRect(window);
    InvalidateRect(window, &bar, FALSE);
  }

  static RECT BarRect(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return RECT{kMargin, kMargin, client.right - kMargin, kMargin + kBarHeight};
  }

  void Paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT bar = BarRect(window);
    FrameRect(dc, &bar, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT inside{bar.left + 1, bar.top + 1, bar.right - 1, bar.bottom - 1};
    const uint64_t done = done_, total = total_;
    const long span = inside.right - inside.left;
    const long filled =
        total == 0 ? span : static_cast<long>(static_cast<uint64_t>(span) * (done < total ? done : total) / total);
    RECT full{inside.left, inside.top, inside.left + filled, inside.bottom};
    RECT empty{inside.left + filled, inside.top, inside.right, inside.bottom};
    FillRect(dc, &full, GetSysColorBrush(COLOR_HIGHLIGHT));
    FillRect(dc, &empty, GetSysColorBrush(COLOR_WINDOW));
    EndPaint(window, &ps);
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ProgressWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_CREATE: self->Create(window); return 0;
      case WM_TIMER: self->Update(window); return 0;
      case WM_PAINT: self->Paint(window); return 0;
      case WM_COMMAND:
        if (LOWORD(wparam) == kSkipId) {
          self->skip_ = true;
          EnableWindow(reinterpret_cast<HWND>(lparam), FALSE);
        }
        return 0;
      case WM_CLOSE:
        // Closing the verification's window skips the rest; the extraction's stays.
        if (self->texts_.skipButton != nullptr) self->skip_ = true;
        return 0;
      case WM_DESTROY: KillTimer(window, kTimerId); return 0;
      default: return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  ProgressTexts texts_{};
  std::atomic<uint64_t> total_{0}, done_{0};
  std::atomic<bool> skip_{false};
  DWORD start_ = 0;
  HANDLE end_ = nullptr;
  HANDLE thread_ = nullptr;
  HWND bytes_ = nullptr;
  HWND elapsed_ = nullptr;
};

}  // namespace

ProgressReport* launcher_os::SystemProgressWindow() {
  static ProgressWindow window;
  return &window;
}
