#include "base/text_util.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/pool.h"

namespace {

template <class Ch>
size_t NLen(const Ch* text, size_t count) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < count && text[n] != 0) ++n;
  return n;
}

template <class Ch>
void Move(Ch* dst, const Ch* src, size_t count) {
  if (dst == nullptr || count == 0) return;
  if (src == nullptr) {
    std::memset(dst, 0, count * sizeof(Ch));
  } else {
    std::memmove(dst, src, count * sizeof(Ch));
  }
}

template <class Ch>
size_t Copy(Ch* dst, size_t capacity, const Ch* src, size_t count) {
  if (dst == nullptr || capacity == 0) return 0;
  size_t n = NLen(src, capacity < count ? capacity : count);
  if (n >= capacity) n = capacity - 1;
  Move(dst, src, n);
  dst[n] = 0;
  return n;
}

template <class Ch>
Ch* BufferHeap(size_t count) {
  if (count == 0 || count > SIZE_MAX / sizeof(Ch)) return nullptr;
  Ch* buf = static_cast<Ch*>(std::malloc(count * sizeof(Ch)));
  if (buf == nullptr) return nullptr;
  buf[0] = 0;
  buf[count - 1] = 0;
  return buf;
}

template <class Ch>
Ch* DupAlloc(malloc_i* alloc, const Ch* text, size_t count) {
  if (alloc == nullptr) return nullptr;
  size_t n = NLen(text, count);
  // The allocator's request is 32-bit; a size it cannot express is asked as one that fails, so a
  // pool counts the failure.
  uint32_t bytes =
      n < (0xFFFFFFFEu / sizeof(Ch)) ? static_cast<uint32_t>((n + 1) * sizeof(Ch)) : kAllocFailSize;
  Ch* copy = static_cast<Ch*>(alloc->alloc(bytes));
  if (copy == nullptr) return nullptr;
  Move(copy, text, n);
  copy[n] = 0;
  return copy;
}

// Readers of one comparison unit: 0 at the end of the text, which is also where they stay.
struct Utf8Reader {
  static uint32_t Next(const char* t, size_t n, size_t* pos) { return utf8_next(t, n, pos); }
};
struct Utf8FoldReader {
  static uint32_t Next(const char* t, size_t n, size_t* pos) { return utf8_next_folded(t, n, pos); }
};
struct Utf16Reader {
  static uint32_t Next(const char16_t* t, size_t n, size_t* pos) { return utf16_next(t, n, pos); }
};
struct Utf16FoldReader {
  static uint32_t Next(const char16_t* t, size_t n, size_t* pos) {
    return utf16_next_folded(t, n, pos);
  }
};
// Units (bytes as unsigned values) with a-z mapped to A-Z.
template <class Ch>
struct AsciiUpperReader {
  static uint32_t Next(const Ch* t, size_t n, size_t* pos) {
    size_t p = *pos;
    if (t == nullptr || p >= n) return 0;
    uint32_t u = static_cast<typename std::make_unsigned<Ch>::type>(t[p]);
    if (u == 0) return 0;
    *pos = p + 1;
    return u - 'a' < 26 ? u - 0x20 : u;
  }
};

template <class Reader, class Ch>
int Compare(const Ch* a, size_t na, const Ch* b, size_t nb) {
  size_t pa = 0;
  size_t pb = 0;
  for (;;) {
    uint32_t ca = Reader::Next(a, na, &pa);
    uint32_t cb = Reader::Next(b, nb, &pb);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// Wildcard matching remembers at most this many '*' of the pattern as backtrack points; a '*'
// beyond them can only match the empty run.
constexpr int kGlobPoints = 50;

// Backtracking over a stack of points, one per '*', gives each of the first kGlobPoints '*' a
// point whenever text remains and never one to a later '*'; so a text matches exactly when it
// matches the pattern with every later '*' dropped. We decide that by moving only the most recent
// '*' forward: when it cannot make the rest match at any length, no earlier '*' can, since
// whatever an earlier one absorbs beyond its present run the most recent one could absorb as well.
// Time stays within pattern x text steps, where retrying every earlier '*' grows exponentially.
template <class Reader>
bool Glob(const char16_t* pattern, size_t pattern_count, const char16_t* text, size_t text_count) {
  size_t pp = 0;
  size_t tp = 0;
  int stars = 0;             // '*' passed so far in the pattern
  bool have_point = false;   // the most recent '*' that may absorb characters
  size_t point_pattern = 0;  // pattern position after it
  size_t point_text = 0;     // text position where its run ends
  int point_stars = 0;
  for (;;) {
    size_t p_next = pp;
    size_t t_next = tp;
    uint32_t p = Reader::Next(pattern, pattern_count, &p_next);
    uint32_t t = Reader::Next(text, text_count, &t_next);
    if (p == '*') {
      if (++stars <= kGlobPoints) {
        have_point = true;
        point_pattern = p_next;
        point_text = tp;
        point_stars = stars;
      }
      pp = p_next;
      continue;
    }
    if (p != 0 && (t == p || (p == '?' && t != 0))) {
      pp = p_next;
      tp = t_next;
      continue;
    }
    if (p == 0 && t == 0) return true;
    if (!have_point) return false;
    // The most recent '*' absorbs one more character and the rest is tried again.
    if (Reader::Next(text, text_count, &point_text) == 0) return false;
    pp = point_pattern;
    tp = point_text;
    stars = point_stars;
  }
}

}  // namespace

size_t text_len(const char* text) {
  return NLen(text, kUntilNul);
}
size_t wtext_len(const char16_t* text) {
  return NLen(text, kUntilNul);
}
size_t text_nlen(const char* text, size_t count) {
  return NLen(text, count);
}
size_t wtext_nlen(const char16_t* text, size_t count) {
  return NLen(text, count);
}

bool text_is_empty(const char* text) {
  return text == nullptr || text[0] == 0;
}
bool wtext_is_empty(const char16_t* text) {
  return text == nullptr || text[0] == 0;
}

const char* text_or_empty(const char* text) {
  return text != nullptr ? text : "";
}
const char16_t* wtext_or_empty(const char16_t* text) {
  return text != nullptr ? text : u"";
}

void text_move(char* dst, const char* src, size_t count) {
  Move(dst, src, count);
}
void wtext_move(char16_t* dst, const char16_t* src, size_t count) {
  Move(dst, src, count);
}

size_t text_copy(char* dst, size_t capacity, const char* src, size_t count) {
  return Copy(dst, capacity, src, count);
}

size_t wtext_copy(char16_t* dst, size_t capacity, const char16_t* src, size_t count) {
  return Copy(dst, capacity, src, count);
}

size_t wtext_append(char16_t* dst, size_t capacity, const char16_t* src, size_t count) {
  if (dst == nullptr || capacity == 0) return 0;
  size_t end = NLen(dst, capacity - 1);
  return end + Copy(dst + end, capacity - end, src, count);
}

char* text_buffer_heap(size_t count) {
  return BufferHeap<char>(count);
}
char16_t* wtext_buffer_heap(size_t count) {
  return BufferHeap<char16_t>(count);
}

char* text_dup_alloc(malloc_i* alloc, const char* text, size_t count) {
  return DupAlloc(alloc, text, count);
}

char16_t* wtext_dup_alloc(malloc_i* alloc, const char16_t* text, size_t count) {
  return DupAlloc(alloc, text, count);
}

char16_t* wtext_dup_heap(const char16_t* text, size_t count) {
  if (text == nullptr) return nullptr;
  size_t n = NLen(text, count);
  if (n == SIZE_MAX) return nullptr;
  char16_t* copy = wtext_buffer_heap(n + 1);
  if (copy == nullptr) return nullptr;
  Move(copy, text, n);
  copy[n] = 0;
  return copy;
}

int text_cmp(const char* a, const char* b) {
  return Compare<Utf8Reader>(a, kUntilNul, b, kUntilNul);
}
int text_cmp_n(const char* a, size_t na, const char* b, size_t nb) {
  return Compare<Utf8Reader>(a, na, b, nb);
}
int text_cmp_ascii_i(const char* a, const char* b) {
  return Compare<AsciiUpperReader<char>>(a, kUntilNul, b, kUntilNul);
}
int text_cmp_ascii_i_n(const char* a, size_t na, const char* b, size_t nb) {
  return Compare<AsciiUpperReader<char>>(a, na, b, nb);
}
int text_cmp_fold(const char* a, const char* b) {
  return Compare<Utf8FoldReader>(a, kUntilNul, b, kUntilNul);
}
int text_cmp_fold_n(const char* a, size_t na, const char* b, size_t nb) {
  return Compare<Utf8FoldReader>(a, na, b, nb);
}

int wtext_cmp(const char16_t* a, const char16_t* b) {
  return Compare<Utf16Reader>(a, kUntilNul, b, kUntilNul);
}
int wtext_cmp_n(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
  return Compare<Utf16Reader>(a, na, b, nb);
}
int wtext_cmp_ascii_i(const char16_t* a, const char16_t* b) {
  return Compare<AsciiUpperReader<char16_t>>(a, kUntilNul, b, kUntilNul);
}
int wtext_cmp_ascii_i_n(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
  return Compare<AsciiUpperReader<char16_t>>(a, na, b, nb);
}
int wtext_cmp_fold(const char16_t* a, const char16_t* b) {
  return Compare<Utf16FoldReader>(a, kUntilNul, b, kUntilNul);
}
int wtext_cmp_fold_n(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
  return Compare<Utf16FoldReader>(a, na, b, nb);
}

bool wtext_starts_with_ascii_i(const char16_t* text, size_t count, const char16_t* prefix,
                               size_t prefix_count) {
  size_t n = NLen(prefix, prefix_count);
  return Compare<AsciiUpperReader<char16_t>>(text, count < n ? count : n, prefix, n) == 0;
}

const char* text_find(const char* text, size_t count, char ch) {
  // The character is taken as signed, as a plain char literal is; only ASCII can match.
  uint32_t sought = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
  size_t pos = 0;
  for (;;) {
    size_t at = pos;
    uint32_t cp = utf8_next(text, count, &pos);
    if (cp == 0) return nullptr;
    if (cp == sought) return text + at;
  }
}

const char16_t* wtext_find(const char16_t* text, size_t count, char16_t ch) {
  size_t pos = 0;
  for (;;) {
    size_t at = pos;
    uint32_t cp = utf16_next(text, count, &pos);
    if (cp == 0) return nullptr;
    if (cp == ch) return text + at;
  }
}

const char16_t* wtext_find_last(const char16_t* text, size_t count, char16_t unit) {
  if (text == nullptr) return nullptr;
  const char16_t* found = nullptr;
  for (size_t i = 0; i < count && text[i] != 0; ++i) {
    if (text[i] == unit) found = text + i;
  }
  return found;
}

bool wtext_glob(const char16_t* pattern, size_t pattern_count, const char16_t* text,
                size_t text_count) {
  return Glob<Utf16Reader>(pattern, pattern_count, text, text_count);
}

bool wtext_glob_ascii_i(const char16_t* pattern, size_t pattern_count, const char16_t* text,
                        size_t text_count) {
  return Glob<AsciiUpperReader<char16_t>>(pattern, pattern_count, text, text_count);
}

size_t wtext_wipe(char16_t* text) {
  if (text == nullptr) return 0;
  // Volatile stores, so that wiping a buffer about to be freed is not optimised away.
  volatile char16_t* p = text;
  size_t n = 0;
  while (p[n] != 0) p[n++] = 0;
  return n;
}
