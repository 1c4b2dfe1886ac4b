// Whole pages for the layer's large blocks come from the native virtual-memory calls.
#include "base/sync.h"
#include "base/sync_os.h"
#include "base/win32_support.h"

namespace zrsync_os {

void* PagesAlloc(size_t size) {
  PVOID base = nullptr;
  SIZE_T region = size;
  const NTSTATUS status = NtAllocateVirtualMemory(GetCurrentProcess(), &base, 0, &region,
                                                  MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  return NT_SUCCESS(status) ? base : nullptr;
}

void PagesFree(void* block, size_t) {
  PVOID base = block;
  SIZE_T region = 0;
  NtFreeVirtualMemory(GetCurrentProcess(), &base, &region, MEM_RELEASE);
}

}  // namespace zrsync_os
