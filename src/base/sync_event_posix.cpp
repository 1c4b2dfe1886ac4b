// Events are eventfd descriptors: readable while signalled, so the native object can join a
// poll() over several descriptors the way a Windows event joins a wait on several handles.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/sync.h"
#include "base/sync_os.h"

namespace {

int Fd(zrsync_os::native_t event) {
  return static_cast<int>(reinterpret_cast<intptr_t>(event));
}

}  // namespace

namespace zrsync_os {

bool EventCreate(native_t* event) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  *event = reinterpret_cast<native_t>(static_cast<intptr_t>(fd));
  return true;
}

void EventClose(native_t event) {
  close(Fd(event));
}

void EventSet(native_t event) {
  const uint64_t one = 1;
  // The counter only needs to be non-zero; a full counter (EAGAIN) is signalled already.
  while (write(Fd(event), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventClear(native_t event) {
  uint64_t value;
  while (read(Fd(event), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

int EventWait(native_t event, uint32_t ms, bool) {
  pollfd entry{Fd(event), POLLIN, 0};
  const int timeout = ms >= kZrsyncInfinite ? -1 : static_cast<int>(ms);
  const int ready = poll(&entry, 1, timeout);
  if (ready > 0) return kWaitSignalled;
  if (ready == 0) return kWaitTimedOut;
  return kWaitInterrupted;  // EINTR: the caller works out the time left and waits again
}

}  // namespace zrsync_os
