// The console events of POSIX systems: SIGINT, SIGTERM and SIGHUP. The signal handler only writes
// the event number into a pipe; a thread of ours reads it and calls the console handler, which
// may take locks and run callbacks as a signal handler may not.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "base/sync.h"
#include "process/console_signals.h"

namespace detail = console_signals_detail;

namespace {

constexpr unsigned char kStopReader = 0xFF;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];
bool g_handlers_set = false;

// A terminal's Ctrl+C stands for Ctrl+C; a termination request for a shutdown and a hang-up for
// a log-off (not a console close: nothing ends this process after a grace period, so there is
// nothing to block for).
unsigned char EventOfSignal(int sig) {
  if (sig == SIGINT) return kCtrlCEvent;
  if (sig == SIGTERM) return kCtrlShutdownEvent;
  return kCtrlLogoffEvent;
}

void OnSignal(int sig) {
  const int saved = errno;
  unsigned char event = EventOfSignal(sig);
  ssize_t ignored = write(g_pipe[1], &event, 1);
  (void)ignored;
  errno = saved;
}

void* Reader(void*) {
  for (;;) {
    unsigned char event = 0;
    ssize_t r = read(g_pipe[0], &event, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1 || event == kStopReader) return nullptr;
    ConsoleCtrlHandler(event);
  }
}

}  // namespace

void detail::InstallHandler() {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Reader, nullptr) != 0) return;
  pthread_detach(thread);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  g_handlers_set = true;
}

void detail::RemoveHandler() {
  if (!g_handlers_set) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_handlers_set = false;
  unsigned char stop = kStopReader;
  ssize_t ignored = write(g_pipe[1], &stop, 1);
  (void)ignored;
}

void detail::CreateSignalWindowIfNoConsole() {}
void detail::CloseSignalWindow() {}
void detail::OnInterrupt() {}
bool detail::WindowExists() {
  return false;
}
