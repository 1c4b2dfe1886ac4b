#include "base/path.h"

#include <limits.h>
#include <unistd.h>

#include "base/pool.h"
#include "base/text_codec.h"

namespace {

// The same limit as the Windows side, counted in UTF-16 units of the converted path.
constexpr size_t kDirUnits = 300;

}  // namespace

char16_t* CurrentDirectory(malloc_i* pool) {
  if (pool == nullptr) return nullptr;
  char native[PATH_MAX];
  if (getcwd(native, sizeof native) == nullptr) return nullptr;
  char16_t buf[kDirUnits];
  const size_t n = utf8_to_utf16(buf, kDirUnits, native, kUntilNul);
  if (n >= kDirUnits) return nullptr;
  auto* out =
      static_cast<char16_t*>(pool->alloc(static_cast<uint32_t>((n + 1) * sizeof(char16_t))));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) out[i] = buf[i] == u'/' ? u'\\' : buf[i];
  out[n] = 0;
  return out;
}

// Drives have no meaning on POSIX systems.
char16_t* DriveCurrentDirectory(malloc_i*, char16_t) {
  return nullptr;
}
