#include "base/text_codec.h"

#include <cstring>

#include "base/pool.h"

namespace {

struct FoldPair16 {
  uint16_t code;
  uint16_t folded;
};

struct FoldPair32 {
  uint32_t code;
  uint32_t folded;
};

#include "base/casefold_tables.inc"

constexpr bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Writes the units of one encoded form, each only when its index lies below the capacity, and
// advances the position by the whole form either way.
template <class Unit>
void PutUnits(Unit* buf, size_t capacity, size_t* pos, const Unit* units, size_t count) {
  size_t p = *pos;
  if (buf != nullptr && p < capacity) {
    size_t room = capacity - p;
    for (size_t i = 0; i < count && i < room; ++i) buf[p + i] = units[i];
  }
  *pos = p + count;
}

// The common shape of every bulk conversion: `next` decodes one character of the source
// (false at its end) and `put` encodes it into the output. The terminator goes after the last
// character that ended below the capacity, so a cut never leaves half a character.
template <class Unit, class Next, class Put>
size_t Convert(Unit* buf, size_t capacity, Next next, Put put) {
  if (buf == nullptr) capacity = 0;
  size_t in = 0;
  size_t out = 0;
  size_t last_fit = 0;
  uint32_t cp;
  while (next(&in, &cp)) {
    put(buf, capacity, &out, cp);
    if (out < capacity) last_fit = out;
  }
  if (capacity != 0) buf[last_fit] = 0;
  return out;
}

// The `next` of Convert for a Unicode form, whose decoder gives 0 at the end.
template <class Unit>
auto Decoder(const Unit* text, size_t length, uint32_t (*decode)(const Unit*, size_t, size_t*)) {
  return [=](size_t* in, uint32_t* cp) {
    *cp = decode(text, length, in);
    return *cp != 0;
  };
}

// Takes (size + 1) units from the allocator, refusing sizes the allocator's 32-bit request cannot
// express by asking for one that certainly fails (so that a pool counts the failure).
char16_t* AllocUnits(malloc_i* alloc, size_t size) {
  if (alloc == nullptr) return nullptr;
  uint32_t bytes =
      size < 0x7FFFFFFEu ? static_cast<uint32_t>((size + 1) * sizeof(char16_t)) : kAllocFailSize;
  return static_cast<char16_t*>(alloc->alloc(bytes));
}

// Converts into a small local buffer first, so that the common short text costs one conversion;
// a longer one is converted again straight into its block.
template <class Conv>
char16_t* ConvertAlloc(malloc_i* alloc, Conv conv) {
  char16_t local[100];
  size_t size = conv(local, 100);
  char16_t* block = AllocUnits(alloc, size);
  if (block == nullptr) return nullptr;
  if (size < 100) {
    std::memcpy(block, local, (size + 1) * sizeof(char16_t));
  } else {
    conv(block, size + 1);
  }
  return block;
}

// One character of ANSI input as a UTF-16 unit (U+FFFF when it does not convert); false at the
// end. A lead byte whose trail byte is missing is one unconvertible character.
bool NextAnsiUnit(const char* text, size_t length, size_t* in, uint32_t* unit) {
  size_t p = *in;
  if (text == nullptr || p >= length || text[p] == 0) return false;
  unsigned char b = static_cast<unsigned char>(text[p]);
  if (b < 0x80) {
    *unit = b;
    *in = p + 1;
    return true;
  }
  if (ansi_is_lead_byte(b)) {
    if (p + 1 >= length || text[p + 1] == 0) {
      *unit = 0xFFFF;
      *in = p + 1;
      return true;
    }
    uint32_t u = ansi_bytes_to_unit(text + p, 2);
    if (u != kInvalidCodePoint) {
      *unit = u;
      *in = p + 2;
      return true;
    }
    *unit = 0xFFFF;
    *in = p + 1;
    return true;
  }
  uint32_t u = ansi_bytes_to_unit(text + p, 1);
  *unit = u != kInvalidCodePoint ? u : 0xFFFF;
  *in = p + 1;
  return true;
}

// Appends one character's bytes only when they fit with room for the terminator; the count grows
// by their number either way.
void PutAnsiBytes(char* buf, size_t capacity, size_t* out, const char* bytes, size_t n) {
  size_t p = *out;
  if (p < capacity && n < capacity - p) std::memcpy(buf + p, bytes, n);
  *out = p + n;
}

}  // namespace

uint32_t utf8_next(const char* text, size_t length, size_t* pos) {
  size_t p = *pos;
  if (text == nullptr || p >= length) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text) + p;
  uint32_t b = s[0];
  if (b < 0x80) {
    if (b != 0) *pos = p + 1;
    return b;
  }
  // Each following byte is read only after the one before it proved to be a continuation byte, so
  // a NUL stops the sequence before anything past it is touched.
  size_t avail = length - p;
  if (b >= 0xC0 && b < 0xE0) {
    if (avail >= 2 && IsContinuation(s[1])) {
      *pos = p + 2;
      return ((b & 0x1F) << 6) | (s[1] & 0x3Fu);
    }
  } else if (b >= 0xE0 && b < 0xF0) {
    if (avail >= 3 && IsContinuation(s[1]) && IsContinuation(s[2])) {
      *pos = p + 3;
      return ((b & 0x0F) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    }
  } else if (b >= 0xF0 && b < 0xF8) {
    if (avail >= 4 && IsContinuation(s[1]) && IsContinuation(s[2]) && IsContinuation(s[3])) {
      *pos = p + 4;
      return ((b & 0x07) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    }
  }
  *pos = p + 1;
  return kInvalidCodePoint;
}

void utf8_put(char* buf, size_t capacity, size_t* pos, uint32_t cp) {
  char units[6];
  size_t n;
  if (cp < 0x80) {
    units[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp >= 0x7FFFFFFF) {
    units[0] = static_cast<char>(0xFF);
    n = 1;
  } else {
    unsigned lead;
    if (cp < 0x800) {
      n = 2;
      lead = 0xC0;
    } else if (cp < 0x10000) {
      n = 3;
      lead = 0xE0;
    } else if (cp < 0x200000) {
      n = 4;
      lead = 0xF0;
    } else if (cp < 0x4000000) {
      n = 5;
      lead = 0xF8;
    } else {
      n = 6;
      lead = 0xFC;
    }
    for (size_t i = n - 1; i > 0; --i) {
      units[i] = static_cast<char>(0x80 | (cp & 0x3F));
      cp >>= 6;
    }
    units[0] = static_cast<char>(lead | cp);
  }
  PutUnits(buf, capacity, pos, units, n);
}

uint32_t utf16_next(const char16_t* text, size_t length, size_t* pos) {
  size_t p = *pos;
  if (text == nullptr || p >= length) return 0;
  uint32_t u = text[p];
  if (u == 0) return 0;
  if (u < 0xD800 || u > 0xDFFF) {
    *pos = p + 1;
    return u;
  }
  if (u <= 0xDBFF && p + 1 < length) {
    uint32_t low = text[p + 1];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      *pos = p + 2;
      return (((u & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
    }
  }
  *pos = p + 1;
  return kInvalidCodePoint;
}

void utf16_put(char16_t* buf, size_t capacity, size_t* pos, uint32_t cp) {
  char16_t units[2];
  size_t n = 1;
  if (cp <= 0xFFFF) {
    units[0] = static_cast<char16_t>(cp);
  } else if (cp <= 0x10FFFF) {
    // Both units are written as far as they fit, as for every other form: a caller that sized its
    // buffer exactly, without a terminator, gets the whole pair. Bulk conversions cut before the
    // pair anyway when the terminator would not fit after it.
    units[0] = static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    n = 2;
  } else {
    units[0] = 0xFFFF;
  }
  PutUnits(buf, capacity, pos, units, n);
}

size_t utf8_to_utf16(char16_t* buf, size_t capacity, const char* text, size_t length) {
  return Convert(buf, capacity, Decoder(text, length, utf8_next), utf16_put);
}

size_t utf16_to_utf8(char* buf, size_t capacity, const char16_t* text, size_t length) {
  return Convert(buf, capacity, Decoder(text, length, utf16_next), utf8_put);
}

char16_t* utf8_to_utf16_alloc(malloc_i* alloc, const char* text, size_t length) {
  return ConvertAlloc(alloc,
                      [&](char16_t* b, size_t cap) { return utf8_to_utf16(b, cap, text, length); });
}

size_t ansi_to_utf16(char16_t* buf, size_t capacity, const char* text, size_t length) {
  if (ansi_code_page_is_utf8()) return utf8_to_utf16(buf, capacity, text, length);
  return Convert(
      buf, capacity,
      [&](size_t* in, uint32_t* unit) { return NextAnsiUnit(text, length, in, unit); }, utf16_put);
}

size_t ansi_to_utf8(char* buf, size_t capacity, const char* text, size_t length) {
  bool utf8 = ansi_code_page_is_utf8();
  auto next = [&](size_t* in, uint32_t* cp) {
    if (!utf8) return NextAnsiUnit(text, length, in, cp);
    *cp = utf8_next(text, length, in);
    if (*cp == 0) return false;
    // The text claims to be in the code page, so a broken sequence is an unconvertible
    // character, not a broken UTF-8 text to be passed on.
    if (*cp == kInvalidCodePoint) *cp = 0xFFFF;
    return true;
  };
  return Convert(buf, capacity, next, utf8_put);
}

char16_t* ansi_to_utf16_alloc(malloc_i* alloc, const char* text, size_t length) {
  return ConvertAlloc(alloc,
                      [&](char16_t* b, size_t cap) { return ansi_to_utf16(b, cap, text, length); });
}

size_t utf16_to_ansi(char* buf, size_t capacity, const char16_t* text, size_t length) {
  bool utf8 = ansi_code_page_is_utf8();
  auto put = [utf8](char* b, size_t cap, size_t* out, uint32_t cp) {
    char bytes[6];
    size_t n = 0;
    if (cp < 0x80) {
      // Every ANSI code page keeps ASCII as it is.
      bytes[0] = static_cast<char>(cp);
      n = 1;
    } else if (utf8) {
      // Every character has a UTF-8 form; only an unpaired surrogate does not.
      if (cp != kInvalidCodePoint) utf8_put(bytes, sizeof bytes, &n, cp);
    } else if (cp <= 0xFFFF) {
      // Supplementary characters are refused: the code pages this path serves have none.
      n = ansi_bytes_from_unit(static_cast<char16_t>(cp), bytes);
    }
    if (n == 0) {
      bytes[0] = 0x7F;
      n = 1;
    }
    PutAnsiBytes(b, cap, out, bytes, n);
  };
  return Convert(buf, capacity, Decoder(text, length, utf16_next), put);
}

uint32_t unicode_fold(uint32_t cp) {
  if (cp < 0x800) {
    uint32_t d = kFoldDirect[cp];
    if (d != 255) return cp + d - 32;
  }
  if (cp <= 0xFFFF) {
    // Entry 0 sorts below every code point and the padding above, so the halving needs no bounds.
    size_t i = 0;
    for (size_t step = size_t{1} << (kFoldBmpSteps - 1); step != 0; step >>= 1) {
      if (kFoldBmp[i + step].code <= cp) i += step;
    }
    return kFoldBmp[i].code == cp ? kFoldBmp[i].folded : cp;
  }
  size_t i = 0;
  for (size_t step = size_t{1} << (kFoldSuppSteps - 1); step != 0; step >>= 1) {
    if (kFoldSupp[i + step].code <= cp) i += step;
  }
  return kFoldSupp[i].code == cp ? kFoldSupp[i].folded : cp;
}

uint32_t utf8_next_folded(const char* text, size_t length, size_t* pos) {
  return unicode_fold(utf8_next(text, length, pos));
}

uint32_t utf16_next_folded(const char16_t* text, size_t length, size_t* pos) {
  return unicode_fold(utf16_next(text, length, pos));
}
