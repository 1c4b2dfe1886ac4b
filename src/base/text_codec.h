// Character codecs and bulk conversions between UTF-8, UTF-16 and the system's ANSI code page,
// plus simple Unicode case folding.
//
// Common rules:
//   - Texts are counted: a length in code units (bytes or UTF-16 units); a NUL inside the count
//     ends the text earlier; `kUntilNul` means "up to the NUL". A null text is an empty text.
//   - Decoders return the code point at *pos and advance *pos past it. At the end of the text
//     (*pos at or beyond the length, or a NUL at *pos) they return 0 and leave *pos unchanged, so
//     *pos then is the length of the text. A broken sequence gives `kInvalidCodePoint` and
//     advances by one unit.
//   - Encoders write into a bounded buffer (buffer, capacity, running position) and always advance
//     the position by the full encoded length, whether or not the units fit, so that after a pass
//     the position is the size needed. Nothing is written at or beyond the capacity.
//   - Bulk conversions return the full size needed without the terminator; when a buffer is given
//     (and its capacity is not 0) the output is terminated after the last character that fitted
//     completely. No conversion fails: invalid input becomes U+FFFF in UTF-16 output, the byte
//     0xFF in UTF-8 output and the byte 0x7F in ANSI output.
//
// The system ANSI code page: on Windows the process's ANSI code page (CP_ACP). On POSIX systems the
// stand-in is UTF-8, the system code page of Linux itself: there ANSI->UTF-16 is UTF-8->UTF-16,
// ANSI->UTF-8 re-encodes each character (a broken sequence becomes U+FFFF, EF BF BF), and
// UTF-16->ANSI encodes every character as UTF-8 (an unpaired surrogate becomes 0x7F; there is no
// unrepresentable character). Windows running with UTF-8 as its ANSI code page behaves the same.
#pragma once

#include <cstddef>
#include <cstdint>

struct malloc_i;

// A length with all bits set: the text runs up to its NUL.
constexpr size_t kUntilNul = SIZE_MAX;

// The result of decoding a broken sequence. Sorts after every real code point.
constexpr uint32_t kInvalidCodePoint = 0xFFFFFFFF;

// ---- Character codecs -------------------------------------------------------------------------

// Decodes one UTF-8 character (1 to 4 bytes; overlong forms and encoded surrogates are accepted
// as they decode). Truncated or broken sequences, stray continuation bytes and 0xF8-0xFF give
// `kInvalidCodePoint` and advance one byte.
uint32_t utf8_next(const char* text, size_t length, size_t* pos);

// Encodes cp in the classic 1- to 6-byte UTF-8 forms; cp >= 0x7FFFFFFF (the invalid marker among
// them) becomes the single byte 0xFF. When the form does not fit, its leading bytes are written as
// far as the capacity allows. *pos advances by the full form length.
void utf8_put(char* buf, size_t capacity, size_t* pos, uint32_t cp);

// Decodes one UTF-16 character: a unit, or a surrogate pair (two units). An unpaired surrogate
// gives `kInvalidCodePoint` and advances one unit.
uint32_t utf16_next(const char16_t* text, size_t length, size_t* pos);

// Encodes cp as one unit (up to 0xFFFF) or a surrogate pair (0x10000-0x10FFFF); anything larger
// (the invalid marker among them) becomes the unit 0xFFFF. *pos advances by the form's length.
void utf16_put(char16_t* buf, size_t capacity, size_t* pos, uint32_t cp);

// ---- Bulk conversions -------------------------------------------------------------------------

// UTF-8 to UTF-16. buf may be null (size query). Returns the units needed, without terminator.
size_t utf8_to_utf16(char16_t* buf, size_t capacity, const char* text, size_t length);

// UTF-16 to UTF-8. buf may be null. Returns the bytes needed, without terminator.
size_t utf16_to_utf8(char* buf, size_t capacity, const char16_t* text, size_t length);

// UTF-8 to a terminated UTF-16 text taken from `alloc`. Null when the allocation fails.
char16_t* utf8_to_utf16_alloc(malloc_i* alloc, const char* text, size_t length);

// ANSI code page to UTF-16 / UTF-8. Returns the units needed, without terminator. A character the
// code page cannot convert, or a lead byte cut off by the length, becomes U+FFFF.
size_t ansi_to_utf16(char16_t* buf, size_t capacity, const char* text, size_t length);
size_t ansi_to_utf8(char* buf, size_t capacity, const char* text, size_t length);

// ANSI code page to a terminated UTF-16 text taken from `alloc`. Null when the allocation fails.
char16_t* ansi_to_utf16_alloc(malloc_i* alloc, const char* text, size_t length);

// UTF-16 to the ANSI code page. A character the code page cannot represent exactly (no best-fit
// substitutes) becomes the byte 0x7F; on Windows so does every supplementary character. Returns
// the bytes needed, without terminator.
size_t utf16_to_ansi(char* buf, size_t capacity, const char16_t* text, size_t length);

// True when `byte` starts a multi-byte character of the ANSI code page (a DBCS lead byte on
// Windows; on the UTF-8 stand-in a byte that starts a multi-byte sequence, 0xC0-0xF7).
bool ansi_is_lead_byte(unsigned char byte);

// True when the ANSI code page is UTF-8: always on POSIX, and on Windows when the system runs
// with UTF-8 as its ANSI code page. The ANSI conversions then follow the UTF-8 rules above.
bool ansi_code_page_is_utf8();

// ---- Case folding -----------------------------------------------------------------------------

// The simple case folding of cp (Unicode statuses C and S, towards lower case): U+0041 -> U+0061,
// U+00B5 -> U+03BC, U+0178 -> U+00FF, U+017F -> U+0073, U+10400 -> U+10428. A code point without
// a mapping, including `kInvalidCodePoint`, folds to itself.
uint32_t unicode_fold(uint32_t cp);

// As utf8_next / utf16_next, returning the folded code point (invalid stays invalid).
uint32_t utf8_next_folded(const char* text, size_t length, size_t* pos);
uint32_t utf16_next_folded(const char16_t* text, size_t length, size_t* pos);

// ---- Operating-system layer of the ANSI conversions -------------------------------------------
// Implemented per platform and used by the conversions above; other code calls those instead.

// Converts exactly `count` bytes (1, or 2 for a lead byte and its trail byte) of the ANSI code page
// to one UTF-16 unit; `kInvalidCodePoint` when the code page rejects them or they make no single
// unit.
uint32_t ansi_bytes_to_unit(const char* bytes, size_t count);

// Converts one UTF-16 unit to the ANSI code page without best-fit substitutes, writing at most 6
// bytes to `out`. Returns the number of bytes, or 0 when the code page cannot represent the unit
// exactly.
size_t ansi_bytes_from_unit(char16_t unit, char* out);
