#include "process/console_signals.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/path.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/sync.h"
#include "process/process_launcher.h"
#include "support/test_env.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

// The tests of this program share the process-wide handling, and the console-interrupt signal
// stays set once raised: they run in the order written, the teardown last.

namespace {

int g_blocks = 0;

#ifndef _WIN32
// SIGINT's reaction before any set-up (static initialisation runs before the tests).
struct sigaction OriginalSigint() {
  struct sigaction action = {};
  sigaction(SIGINT, nullptr, &action);
  return action;
}
const struct sigaction g_original_sigint = OriginalSigint();
#endif
void CountBlock() {
  ++g_blocks;
}

pin_i* Interrupt() {
  return zrsync_signal(kSignalConsoleInterrupt);
}

// Starts the child sleeping a little, lets `interrupt` run meanwhile and returns the exit code
// the launcher's wait gives.
uint32_t WaitThrough(void (*interrupt)()) {
  zr_mp_c pool;
  std::u16string child = JoinPath(&pool, ModuleFolder(), KORVO_CHILD_NAME);
  ProcessLauncher* l = nullptr;
  EXPECT_EQ(CreateProcessLauncher(&l), 0u);
  const char16_t* argv[] = {child.c_str(), u"sleep", u"500", u"7", nullptr};
  EXPECT_EQ(l->ProcStart(argv), 0u);
  std::thread t(interrupt);
  uint32_t code = l->ProcWaitExitCode();
  t.join();
  l->ProcRelease();
  return code;
}

TEST(ConsoleSignals, EventsRaiseTheSignalAndAreHandled) {
  SetupConsoleSignals();
  SetupConsoleSignals();  // does nothing: one handler, one callback, one teardown
#ifdef _WIN32
  HWND window = FindWindowW(L"SignalWindow", L"SignalWindow");
  EXPECT_EQ(window != nullptr, HasSignalWindow());
  if (window != nullptr) {
    // Without console input: closing the hidden window raises the signal and ends the window.
    EXPECT_FALSE(Interrupt()->is_set());
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(zrsync_wait_pin(Interrupt(), nullptr, 60000));
  }
#else
  EXPECT_FALSE(HasSignalWindow());
#endif
  for (uint32_t other : {3u, 4u, 7u, 0x100u}) EXPECT_FALSE(ConsoleCtrlHandler(other)) << other;
  g_console_block_forever = CountBlock;
  EXPECT_TRUE(ConsoleCtrlHandler(kCtrlCloseEvent));
  EXPECT_EQ(g_blocks, 1);
  EXPECT_TRUE(Interrupt()->is_set());
  for (uint32_t e : {kCtrlCEvent, kCtrlBreakEvent, kCtrlLogoffEvent, kCtrlShutdownEvent}) {
    EXPECT_TRUE(ConsoleCtrlHandler(e)) << e;
  }
  EXPECT_EQ(g_blocks, 1);                // only a console close blocks
  g_console_block_forever = CountBlock;  // stays: nothing in this program may block for good
}

TEST(ConsoleSignals, InterruptWhileWaitingLeavesTheWaitGoing) {
  SetupConsoleSignals();
  EXPECT_EQ(WaitThrough([] { EXPECT_TRUE(ConsoleCtrlHandler(kCtrlCEvent)); }), 7u);
  EXPECT_TRUE(Interrupt()->is_set());
  EXPECT_FALSE(HasSignalWindow());  // the interrupt closed it, if there was one
}

#ifndef _WIN32
TEST(ConsoleSignals, RealSignalsDuringAWaitAreSurvived) {
  SetupConsoleSignals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    static int current;
    current = sig;
    EXPECT_EQ(WaitThrough([] { kill(getpid(), current); }), 7u) << sig;
  }
  EXPECT_TRUE(zrsync_wait_pin(Interrupt(), nullptr, 60000));
}
#endif

TEST(ConsoleSignals, TeardownRunsOnceAndLeavesTheHandlerHarmless) {
  SetupConsoleSignals();
  TeardownConsoleSignals();
  TeardownConsoleSignals();
  EXPECT_FALSE(HasSignalWindow());
#ifndef _WIN32
  // The reactions the set-up found are back: a second set-up did not take ours for them.
  struct sigaction current = {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, g_original_sigint.sa_handler);
#endif
  // A late event neither counts nor blocks the teardown; it is still reported as handled.
  EXPECT_TRUE(ConsoleCtrlHandler(kCtrlCEvent));
}

}  // namespace
