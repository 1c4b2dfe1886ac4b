// The portable part of the console control handling: the set-up, the handler, the signal
// callback and the teardown, over the platform's handler installation and signal window.
#include "process/console_signals.h"

#include "base/sync.h"

namespace detail = console_signals_detail;

namespace {

struct SignalState {
  zrsync_lock_t lock;
  bool installed = false;
  bool tornDown = false;
  int32_t handlersRunning = 0;
  pin_callback_t interruptNode;
};
SignalState g_state;

void BlockForever() {
  zrsync_os::Sleep(-1, false);
}

bool IsHandledEvent(uint32_t event) {
  return event == kCtrlCEvent || event == kCtrlBreakEvent || event == kCtrlCloseEvent ||
         event == kCtrlLogoffEvent || event == kCtrlShutdownEvent;
}

}  // namespace

void (*g_console_block_forever)() = BlockForever;

zrsync_lock_t* detail::Lock() {
  return &g_state.lock;
}

void SetupConsoleSignals() {
  zrsync_lock(&g_state.lock);
  const bool was_installed = g_state.installed;
  g_state.installed = true;
  zrsync_unlock(&g_state.lock);
  if (was_installed) return;

  zrsync_signal(kSignalNever);  // makes the table exist before any handler call
  detail::InstallHandler();
  g_state.interruptNode.callback.store(InterruptCallback);
  zrsync_signal(kSignalConsoleInterrupt)->add_callback(&g_state.interruptNode);
  detail::CreateSignalWindowIfNoConsole();
  zr_at_exit(TeardownConsoleSignals);
}

bool ConsoleCtrlHandler(uint32_t event) {
  zrsync_lock(&g_state.lock);
  const bool counts = !g_state.tornDown;
  if (counts) ++g_state.handlersRunning;
  zrsync_unlock(&g_state.lock);

  const bool handled = IsHandledEvent(event);
  if (handled && counts) zrsync_signal(kSignalConsoleInterrupt)->set();

  if (counts) {
    zrsync_lock(&g_state.lock);
    --g_state.handlersRunning;
    zrsync_unlock(&g_state.lock);
  }
  // After a console close the system ends every process of the console once the handlers
  // return: staying in the handler keeps the launcher alive until its own flow is done or the
  // system's grace period runs out.
  if (event == kCtrlCloseEvent) g_console_block_forever();
  return handled;
}

void InterruptCallback(pin_callback_t* node) {
  zrsync_lock(&g_state.lock);
  detail::OnInterrupt();
  zrsync_unlock(&g_state.lock);
  node->callback.store(nullptr);  // last: the node may be reused from here on
}

void TeardownConsoleSignals() {
  zrsync_lock(&g_state.lock);
  const bool was_torn_down = g_state.tornDown;
  g_state.tornDown = true;
  zrsync_unlock(&g_state.lock);
  if (was_torn_down) return;

  detail::RemoveHandler();
  zrsync_lock(&g_state.lock);
  while (g_state.handlersRunning != 0) {
    zrsync_unlock(&g_state.lock);
    zrsync_os::Sleep(50, false);
    zrsync_lock(&g_state.lock);
  }
  zrsync_unlock(&g_state.lock);
  detail::CloseSignalWindow();
  zrsync_signal(kSignalConsoleInterrupt)->remove_callback(&g_state.interruptNode);
}

bool HasSignalWindow() {
  return detail::WindowExists();
}
