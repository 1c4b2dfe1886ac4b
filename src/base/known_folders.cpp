// The cache of known folders: each entry goes from empty to its final text once, the first stored
// answer wins, and at exit every entry falls back to the invalid path. Finding a folder is the
// platform's part (known_folders_win32.cpp, known_folders_posix.cpp).
#include "base/known_folders.h"

#include <cstdlib>

#include "base/pool.h"
#include "base/sync.h"

const char16_t kInvalidFolderPath[] = u"C:\\.<|>.";

namespace {

// Entry 0 answers the invalid path from the start; the others are empty until first asked for.
// An entry is either kInvalidFolderPath or a heap copy owned by the cache.
const char16_t* g_entries[kKnownFolderCount] = {kInvalidFolderPath};
int g_exit_registered = 0;

void ReleaseCache() {
  for (auto& entry : g_entries) {
    const char16_t* invalid = kInvalidFolderPath;
    const char16_t* old = __atomic_exchange_n(&entry, invalid, __ATOMIC_ACQ_REL);
    if (old != nullptr && old != kInvalidFolderPath) std::free(const_cast<char16_t*>(old));
  }
}

}  // namespace

const char16_t* KnownFolderPath(int index) {
  if (index < 0 || index >= kKnownFolderCount) index = 0;
  if (__atomic_load_n(&g_exit_registered, __ATOMIC_ACQUIRE) == 0) {
    int expected = 0;
    if (__atomic_compare_exchange_n(&g_exit_registered, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      zr_at_exit(&ReleaseCache);
    }
  }
  const char16_t* entry = __atomic_load_n(&g_entries[index], __ATOMIC_ACQUIRE);
  if (entry != nullptr) return entry;

  zr_heap_ma_c heap;
  char16_t* found = ResolveKnownFolder(&heap, index);
  const char16_t* answer = found != nullptr ? found : kInvalidFolderPath;
  zrsync_keyed_lock(&g_entries[index]);
  entry = __atomic_load_n(&g_entries[index], __ATOMIC_ACQUIRE);
  const bool stored = entry == nullptr;
  if (stored) {
    __atomic_store_n(&g_entries[index], answer, __ATOMIC_RELEASE);
    entry = answer;
  }
  zrsync_keyed_unlock(&g_entries[index]);
  if (!stored) std::free(found);
  return entry;
}
