// Path names from outside (names read from disc images end up joined onto folders): the input is
// taken as UTF-16 units, cut into a path and a second text at the first unit 0xFFFF (or halves),
// and run through parsing, canonicalization, normalization, joining and FullPath against a rooted
// base. Besides the sanitizers, checks the promises the callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "base/pool.h"

namespace {

constexpr size_t kMaxInputBytes = 8192;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

size_t Len(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Canonical output: backslashes only, and a terminated text of the announced length.
void CheckCanonical(const char16_t* text, size_t n) {
  Check(Len(text) == n);
  for (size_t i = 0; i < n; ++i) Check(text[i] != u'/');
}

void RunPath(const char16_t* path, const char16_t* other) {
  size_t root = 0, name = 0, ext = 0;
  bool rooted = false;
  zr_mp_c pool;
  if (ParsePath(path, &root, &rooted, &name, &ext) == kErrorSuccess) {
    const size_t len = Len(path);
    Check(root <= name && name <= ext && ext <= len);

    const size_t needed = CanonicalizePath(path, root, rooted, nullptr, 0);
    Check(needed > 0);
    std::vector<char16_t> full(needed + 1, u'#');
    Check(CanonicalizePath(path, root, rooted, full.data(), full.size()) == needed);
    CheckCanonical(full.data(), needed);

    // A short buffer holds a terminated prefix of the same text.
    char16_t small[8];
    Check(CanonicalizePath(path, root, rooted, small, 8) == needed);
    const size_t kept = needed < 8 ? needed : 7;
    Check(std::memcmp(small, full.data(), kept * sizeof(char16_t)) == 0 && small[kept] == 0);

    const char16_t* normal = NormalizePath(&pool, path);
    Check(normal != nullptr && Len(normal) == needed);
    Check(std::memcmp(normal, full.data(), needed * sizeof(char16_t)) == 0);
  } else {
    Check(NormalizePath(&pool, path) == nullptr);
  }

  // One separator may go from each side, and exactly one goes between.
  const size_t la = Len(path), lb = Len(other);
  const size_t join_len =
      la - (la > 0 && IsSep(path[la - 1])) + 1 + lb - (lb > 0 && IsSep(other[0]));
  const char16_t* joined = JoinPath(&pool, path, other);
  Check(joined != nullptr && Len(joined) == join_len);

  // Rooted bases only, so that the result never depends on the process's current directory.
  const char16_t* full = FullPath(&pool, u"C:\\base", path);
  if (full != nullptr) {
    size_t full_root = 0;
    bool full_rooted = false;
    Check(ParsePath(full, &full_root, &full_rooted, nullptr, nullptr) == kErrorSuccess &&
          full_rooted);
    CheckCanonical(full, Len(full));
  }
  (void)FullPath(&pool, u"\\\\srv\\share", other);
  Check(pool.failure_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  const size_t units = size / 2;
  std::vector<char16_t> text(units + 2, 0);
  if (units > 0) std::memcpy(text.data(), data, units * 2);
  size_t cut = units / 2;
  for (size_t i = 0; i < units; ++i) {
    if (text[i] == 0xFFFF) {
      cut = i;
      break;
    }
  }
  // path = [0, cut) (up to a NUL), other = (cut, units]
  std::vector<char16_t> path(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
  path.push_back(0);
  const size_t other_from = cut < units && text[cut] == 0xFFFF ? cut + 1 : cut;
  std::vector<char16_t> other(text.begin() + static_cast<std::ptrdiff_t>(other_from),
                              text.begin() + static_cast<std::ptrdiff_t>(units));
  other.push_back(0);
  RunPath(path.data(), other.data());
  return 0;
}
