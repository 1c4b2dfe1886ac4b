// Threads are pthreads, joined with a time limit; sections are mutexes.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/owned.h"
#include "base/sync.h"
#include "base/sync_os.h"

namespace {

pthread_mutex_t* AsMutex(zrsync_os::Section* section) {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(section->storage), "section storage too small");
  return reinterpret_cast<pthread_mutex_t*>(section->storage);
}

// A started thread; `joined` once pthread_join has collected it.
struct PosixThread {
  pthread_t thread;
  bool joined;
};

// Adapts the entry point to the pthread signature. The null result carries nothing, as ThreadWait
// discards the thread's return value.
void* ThreadMain(void* record) {
  zrsync_thread_entry(record);
  return nullptr;
}

// The timed join takes an absolute CLOCK_REALTIME time, not a duration, and its nanoseconds must
// stay below one second. For example, 50 ms from 10 s 980,000,000 ns gives 1,030,000,000 ns, which
// is carried into 11 s 30,000,000 ns.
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

// With default attributes, a thread must not enter a section it already holds.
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
  HeapPtr<PosixThread> handle(static_cast<PosixThread*>(std::calloc(1, sizeof(PosixThread))));
  if (handle == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t size = stack_size < least ? least : stack_size;
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  const int rc = pthread_create(&handle->thread, &attr, ThreadMain, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  *thread = handle.release();
  return true;
}

// A pthread may be joined only once, so success is kept in `joined` and later calls return true
// without touching the thread id. With ms 0 this only polls.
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

// A thread that was never collected is detached, so the system reclaims its resources when it
// ends.
void ThreadClose(native_t thread) {
  HeapPtr<PosixThread> handle(static_cast<PosixThread*>(thread));
  if (!handle->joined) pthread_detach(handle->thread);
}

// Raising a thread's priority needs privileges on POSIX; the exit bookkeeping is short anyway.
void RaiseOwnPriority() {}

}  // namespace zrsync_os
