#include "base/path.h"

#include "base/pool.h"
#include "base/text_util.h"
#include "base/win32_support.h"

namespace {

// Both lookups work in a fixed buffer; a directory that does not fit is treated as unknown.
constexpr DWORD kDirUnits = 300;

}  // namespace

char16_t* CurrentDirectory(malloc_i* pool) {
  if (pool == nullptr) return nullptr;
  wchar_t buf[kDirUnits];
  const DWORD n = GetCurrentDirectoryW(kDirUnits, buf);
  if (n == 0 || n >= kDirUnits) return nullptr;
  return wtext_dup_alloc(pool, U(buf), n);
}

char16_t* DriveCurrentDirectory(malloc_i* pool, char16_t letter) {
  if (pool == nullptr || !is_ascii_alpha(letter)) return nullptr;
  const wchar_t spec[4] = {static_cast<wchar_t>(letter), L':', L'.', 0};
  wchar_t buf[kDirUnits];
  const DWORD n = GetFullPathNameW(spec, kDirUnits, buf, nullptr);
  if (n == 0 || n >= kDirUnits) return nullptr;
  return wtext_dup_alloc(pool, U(buf), n);
}
