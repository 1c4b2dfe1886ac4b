// Thread identity for the lock's owner words.
#include <pthread.h>

#include "base/sync.h"
#include "base/sync_os.h"

namespace zrsync_os {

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

}  // namespace zrsync_os
