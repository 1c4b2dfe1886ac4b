// Known folders on POSIX systems: only the temporary folder and the user's home have a meaning.
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/known_folders.h"
#include "base/pool.h"
#include "base/text_util.h"

namespace {

// The same limit as the path buffers of the Windows side.
constexpr size_t kMaxFolderUnits = 300;

char16_t* FolderFromVariable(malloc_i* pool, const char* name, bool must_be_directory) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return nullptr;
  if (must_be_directory) {
    struct stat st;
    if (stat(value, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  }
  zr_mp_c scratch;
  char16_t* path = FromPosixPath(&scratch, value);
  if (path == nullptr || wtext_len(path) >= kMaxFolderUnits) return nullptr;
  return wtext_dup_alloc(pool, path);
}

}  // namespace

char16_t* ResolveKnownFolder(malloc_i* pool, int index) {
  switch (index) {
    case kKnownFolderTemp: {
      char16_t* path = FolderFromVariable(pool, "TMPDIR", true);
      return path != nullptr ? path : wtext_dup_alloc(pool, u"\\tmp");
    }
    case kKnownFolderProfile: return FolderFromVariable(pool, "HOME", false);
    default: return nullptr;
  }
}
