// Whole pages for the layer's large blocks come from anonymous mappings.
#include <sys/mman.h>

#include "base/sync.h"
#include "base/sync_os.h"

namespace zrsync_os {

void* PagesAlloc(size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void PagesFree(void* block, size_t size) {
  munmap(block, size);
}

}  // namespace zrsync_os
