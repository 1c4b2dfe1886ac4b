// Thread identity for the lock's owner words.
#include "base/sync.h"
#include "base/sync_os.h"
#include "base/win32_support.h"

namespace zrsync_os {

// Thread ids are multiples of 4, so the low bit is free to tell them from record addresses.
uintptr_t SelfId() {
  return static_cast<uintptr_t>(GetCurrentThreadId()) | 1u;
}

void CpuRelax() {
  YieldProcessor();
}

}  // namespace zrsync_os
