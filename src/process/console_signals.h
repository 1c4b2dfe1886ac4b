// Console control events: while a child shares the console, Ctrl+C, Ctrl+Break, closing the
// console, logging off and shutting down must not end the launcher. They raise the process-wide
// console-interrupt signal (kSignalConsoleInterrupt of base/sync.h) and are reported as handled,
// so the launcher keeps waiting for its child. A process without console input gets a hidden
// window of class "SignalWindow" whose close and end-of-session messages raise the same signal.
// Everything is set up once and taken down at process exit (zr_at_exit).
//
// POSIX stand-in: SIGINT, SIGTERM and SIGHUP stand for the console events. Their handler only
// notes the signal; a thread of ours raises the console-interrupt signal for it, so the process
// survives and keeps waiting. There is no signal window.
#pragma once

#include <cstdint>

struct zrsync_lock_t;

// Console control event numbers (as Windows numbers them).
enum : uint32_t {
  kCtrlCEvent = 0,
  kCtrlBreakEvent = 1,
  kCtrlCloseEvent = 2,
  kCtrlLogoffEvent = 5,
  kCtrlShutdownEvent = 6,
};

// Installs the handling once; later calls do nothing. Called first in the launcher's main flow.
void SetupConsoleSignals();

// The console control handler: raises the console-interrupt signal for the five events above and
// answers true (handled); false for any other event. For a console close it never returns (the
// process lives on until it exits or the system ends it), unless a test replaced the blocking.
bool ConsoleCtrlHandler(uint32_t event);

// Attached to the console-interrupt signal: lets the teardown stop waiting for the window thread
// and asks the hidden window to close.
struct pin_callback_t;
void InterruptCallback(pin_callback_t* node);

// Runs once at process exit (registered with zr_at_exit by the set-up): removes the handler,
// waits for handler calls in progress, closes the hidden window and detaches the callback.
void TeardownConsoleSignals();

// ---- Test seams -------------------------------------------------------------------------------

// What the handler (a console close) and the hidden window (the end of the session) do where they
// must block for good. Starts as a sleep without limit; a test replaces it to take those paths
// without blocking.
extern void (*g_console_block_forever)();

// Whether a hidden signal window exists now (only when the process has no console input).
bool HasSignalWindow();

// ---- Between the portable part and the platform part (not for callers) -----------------------

namespace console_signals_detail {
// The one lock of the shared state (the window fields of the platform part included).
zrsync_lock_t* Lock();
// Installs or removes the system's handler (SetConsoleCtrlHandler; POSIX: the signal actions).
void InstallHandler();
void RemoveHandler();
// Makes the hidden window when the process has no console input (Windows); nothing on POSIX.
void CreateSignalWindowIfNoConsole();
// Closes the hidden window and waits for its thread as the teardown needs.
void CloseSignalWindow();
// InterruptCallback's part, under the lock: forget the window thread, ask the window to close.
void OnInterrupt();
// Whether the hidden window exists (takes the lock).
bool WindowExists();
}  // namespace console_signals_detail
