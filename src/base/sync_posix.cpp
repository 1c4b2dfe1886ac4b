#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/sync.h"

// Events are eventfd descriptors: readable while signalled, so the native object can join a
// poll() over several descriptors the way a Windows event joins a wait on several handles.

namespace {

int Fd(zrsync_os::native_t event) {
  return static_cast<int>(reinterpret_cast<intptr_t>(event));
}

pthread_mutex_t* AsMutex(zrsync_os::Section* section) {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(section->storage), "section storage too small");
  return reinterpret_cast<pthread_mutex_t*>(section->storage);
}

// A started thread; `joined` once pthread_join has collected it.
struct PosixThread {
  pthread_t thread;
  bool joined;
};

void* ThreadMain(void* record) {
  zrsync_thread_entry(record);
  return nullptr;
}

timespec RealtimeIn(uint32_t ms) {
  timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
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

// pthread_self() is the address of the thread's descriptor, so setting the low bit keeps ids
// unique and tells them from (aligned) record addresses; unlike gettid() it costs no system call.
uintptr_t SelfId() {
  return static_cast<uintptr_t>(pthread_self()) | 1u;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void SectionInit(Section* section) {
  pthread_mutex_init(AsMutex(section), nullptr);
}
void SectionEnter(Section* section) {
  pthread_mutex_lock(AsMutex(section));
}
void SectionLeave(Section* section) {
  pthread_mutex_unlock(AsMutex(section));
}
void SectionDelete(Section* section) {
  pthread_mutex_destroy(AsMutex(section));
}

bool ThreadCreate(void* record, uint32_t stack_size, native_t* thread) {
  auto* handle = static_cast<PosixThread*>(std::calloc(1, sizeof(PosixThread)));
  if (handle == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = stack_size < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stack_size;
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  const int rc = pthread_create(&handle->thread, &attr, ThreadMain, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::free(handle);
    return false;
  }
  *thread = handle;
  return true;
}

bool ThreadWait(native_t thread, uint32_t ms) {
  auto* handle = static_cast<PosixThread*>(thread);
  if (!handle->joined) {
    if (ms == 0) {
      handle->joined = pthread_tryjoin_np(handle->thread, nullptr) == 0;
    } else {
      const timespec deadline = RealtimeIn(ms);
      handle->joined = pthread_timedjoin_np(handle->thread, nullptr, &deadline) == 0;
    }
  }
  return handle->joined;
}

void ThreadClose(native_t thread) {
  auto* handle = static_cast<PosixThread*>(thread);
  if (!handle->joined) pthread_detach(handle->thread);
  std::free(handle);
}

// Raising a thread's priority needs privileges on POSIX; the exit bookkeeping is short anyway.
void RaiseOwnPriority() {}

void* PagesAlloc(size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void PagesFree(void* block, size_t size) {
  munmap(block, size);
}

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
