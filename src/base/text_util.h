// The small text operations used throughout instead of the C runtime's string functions. Wide
// operations (wtext_*) work on UTF-16 texts, narrow ones (text_*) on UTF-8 texts.
//
// Common rules:
//   - A null text reads as the empty text.
//   - Counted forms take a count in code units; a NUL inside the count ends the text earlier;
//     `kUntilNul` (base/text_codec.h) means "up to the NUL". Uncounted forms are the counted ones
//     with that count.
//   - Texts the caller keeps come from a caller-supplied `malloc_i` or, where the name says heap,
//     from the C runtime heap (released with free()).
//   - Comparisons return -1, 0 or 1. The end of a text reads as 0, so a proper prefix sorts first.
//     Code points compare as unsigned numbers, so a broken sequence (`kInvalidCodePoint`) sorts
//     after every character. The counted forms are named *_n and take a count for each text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text_codec.h"

struct malloc_i;

// ---- Basics -----------------------------------------------------------------------------------

// Units up to the NUL; 0 for null.
size_t text_len(const char* text);
size_t wtext_len(const char16_t* text);

// Units before the first NUL within count; 0 for null.
size_t text_nlen(const char* text, size_t count);
size_t wtext_nlen(const char16_t* text, size_t count);

// True for null or a text that starts with NUL.
bool text_is_empty(const char* text);
bool wtext_is_empty(const char16_t* text);

// The text, or a constant empty text for null.
const char* text_or_empty(const char* text);
const char16_t* wtext_or_empty(const char16_t* text);

// Copies count units, correct for overlapping ranges. A null source fills count units with zeros;
// a null destination does nothing.
void text_move(char* dst, const char* src, size_t count);
void wtext_move(char16_t* dst, const char16_t* src, size_t count);

// Copies the source (at most count units, up to its NUL) as far as it fits with a terminator:
// n = length of the source within min(capacity, count); when n < capacity, n units and the
// terminator at n, else capacity - 1 units and the terminator there. A null destination or a
// capacity of 0 writes nothing. Returns the number of units copied (the terminator's index).
size_t text_copy(char* dst, size_t capacity, const char* src, size_t count = kUntilNul);
size_t wtext_copy(char16_t* dst, size_t capacity, const char16_t* src, size_t count = kUntilNul);

// Finds the destination's end within capacity - 1 units and copies the source there as wtext_copy
// does with the remaining capacity. Capacity 0 (or a null destination) writes nothing. Returns the
// destination's length afterwards (0 when nothing could be written).
size_t wtext_append(char16_t* dst, size_t capacity, const char16_t* src, size_t count = kUntilNul);

// A heap buffer of count units whose first and last units are 0; null for count 0 or on failure.
// Released with free().
char* text_buffer_heap(size_t count);
char16_t* wtext_buffer_heap(size_t count);

// ---- Duplicates -------------------------------------------------------------------------------

// A terminated copy of the text (at most count units) taken from `alloc`; null on failure. A null
// text gives an allocated empty text.
char* text_dup_alloc(malloc_i* alloc, const char* text, size_t count = kUntilNul);
char16_t* wtext_dup_alloc(malloc_i* alloc, const char16_t* text, size_t count = kUntilNul);

// A terminated copy on the C runtime heap (release with free()); null for a null text or on
// failure.
char16_t* wtext_dup_heap(const char16_t* text, size_t count = kUntilNul);

// ---- Comparisons ------------------------------------------------------------------------------

// By code points (UTF-8).
int text_cmp(const char* a, const char* b);
int text_cmp_n(const char* a, size_t na, const char* b, size_t nb);

// By bytes as unsigned values, after mapping a-z to A-Z.
int text_cmp_ascii_i(const char* a, const char* b);
int text_cmp_ascii_i_n(const char* a, size_t na, const char* b, size_t nb);

// By case-folded code points (UTF-8).
int text_cmp_fold(const char* a, const char* b);
int text_cmp_fold_n(const char* a, size_t na, const char* b, size_t nb);

// By code points (UTF-16; a surrogate pair is one code point).
int wtext_cmp(const char16_t* a, const char16_t* b);
int wtext_cmp_n(const char16_t* a, size_t na, const char16_t* b, size_t nb);

// By units, after mapping a-z to A-Z.
int wtext_cmp_ascii_i(const char16_t* a, const char16_t* b);
int wtext_cmp_ascii_i_n(const char16_t* a, size_t na, const char16_t* b, size_t nb);

// By case-folded code points (UTF-16).
int wtext_cmp_fold(const char16_t* a, const char16_t* b);
int wtext_cmp_fold_n(const char16_t* a, size_t na, const char16_t* b, size_t nb);

// ---- Searching and matching -------------------------------------------------------------------

// True when the text's first (prefix length) units equal the prefix, ignoring ASCII case. An empty
// prefix is a prefix of every text.
bool wtext_starts_with_ascii_i(const char16_t* text, size_t count, const char16_t* prefix,
                               size_t prefix_count = kUntilNul);

// The first character equal to ch, or null. The narrow form decodes UTF-8 and is meant for ASCII
// characters; the wide form decodes UTF-16 (a surrogate pair never equals a single unit).
const char* text_find(const char* text, size_t count, char ch);
const char16_t* wtext_find(const char16_t* text, size_t count, char16_t ch);

// The last unit equal to `unit`, or null.
const char16_t* wtext_find_last(const char16_t* text, size_t count, char16_t unit);

// Wildcard match of the whole text: '*' matches any run of characters (including none), '?'
// exactly one character, anything else itself (exact code points, or units ignoring ASCII case for
// the _ascii_i form). Backtracking is bounded: only the first 50 '*' of a pattern can absorb
// characters, a later '*' matches only the empty run. Time is at most pattern x text steps.
bool wtext_glob(const char16_t* pattern, size_t pattern_count, const char16_t* text,
                size_t text_count);
bool wtext_glob_ascii_i(const char16_t* pattern, size_t pattern_count, const char16_t* text,
                        size_t text_count);

// Overwrites every unit up to the NUL with 0 (in a way the compiler keeps) and returns how many;
// 0 for null. Used on secrets before they are released.
size_t wtext_wipe(char16_t* text);

// ---- Character classes ------------------------------------------------------------------------

// Take a character of any width (a byte as unsigned char, a UTF-16 unit or a code point).
constexpr bool is_ascii_alpha(uint32_t c) {
  return (c | 0x20) - 'a' < 26;
}
constexpr bool is_ascii_alnum(uint32_t c) {
  return is_ascii_alpha(c) || c - '0' < 10;
}
constexpr bool is_hex_digit(uint32_t c) {
  return c - '0' < 10 || (c | 0x20) - 'a' < 6;
}
// Tab, line feed, vertical tab, carriage return, space.
constexpr bool is_blank(uint32_t c) {
  return c == ' ' || c - '\t' < 3 || c == '\r';
}
// A-Z to a-z, everything else unchanged.
constexpr uint32_t ascii_lower(uint32_t c) {
  return c - 'A' < 26 ? c + 0x20 : c;
}
