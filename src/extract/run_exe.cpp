#include "extract/run_exe.h"

#include <cstddef>

#include "base/path.h"
#include "base/status.h"

namespace {

bool IsSeparator(char16_t c) {
  return c == u'\\' || c == u'/';
}

// Win32 drops trailing dots and spaces from a name, so ".. " would climb out just as ".." does.
bool ClimbsOut(const char16_t* component, size_t length) {
  size_t dots = 0;
  for (size_t i = 0; i < length; ++i) {
    if (component[i] == u'.') {
      ++dots;
    } else if (component[i] != u' ') {
      return false;
    }
  }
  return dots >= 2;
}

}  // namespace

bool IsRunExeInsideFolder(const char16_t* run_exe) {
  if (run_exe == nullptr || run_exe[0] == 0) return false;
  size_t rootLength = 0;
  bool rooted = false;
  // A path that cannot be parsed is no path inside the folder.
  const Status parsed = ParsePath(run_exe, &rootLength, &rooted, nullptr, nullptr);
  if (parsed) return false;
  if (rootLength != 0 || rooted) return false;
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    const char16_t c = run_exe[i];
    // A drive, or a stream of a file on NTFS.
    if (c == u':') return false;
    if (c == 0 || IsSeparator(c)) {
      if (ClimbsOut(run_exe + start, i - start)) return false;
      if (c == 0) return true;
      start = i + 1;
    }
  }
}
