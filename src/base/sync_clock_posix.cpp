// The clocks on POSIX: CLOCK_REALTIME as FILETIME, CLOCK_MONOTONIC for ticks.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "base/sync.h"
#include "base/sync_os.h"

namespace zrsync_os {

uint64_t TimeNow() {
  // FILETIME counts 100 ns units from 1601-01-01, 11644473600 s before the Unix epoch.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100u;
}

uint64_t TickMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void Sleep(int32_t ms, bool) {
  if (ms < 0) {
    for (;;) pause();
  }
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace zrsync_os
