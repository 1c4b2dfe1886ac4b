// The base library's own printf-style formatting, in two engines with one grammar: the narrow one
// writes UTF-8, the wide one UTF-16. Also the reverse direction: reading a number (or a yes/no
// word) from a UTF-16 text.
//
// Every engine call returns the length the whole output needs, in output units and without the
// terminator, whatever the buffer. A null buffer or a capacity of 0 only measures. Otherwise the
// output is written as far as it fits and a terminator is put at min(length, capacity - 1), so the
// buffer always holds a terminated prefix of the output (a prefix in code units: a multi-unit
// character may be cut at the end). A null format is the empty format. Nothing allocates, nothing
// fails.
//
// Grammar: %[flags][width][.precision][size]conversion
//   flags      ' ' (space before a non-negative signed number), '+' (plus sign instead), '#' (base
//              prefix), '-' (left-justify), '0' (zero fill); any number, any order
//   width      decimal digits, or '*': an int argument (a negative one means no width)
//   precision  '.' then digits or '*' (an int argument; a negative one means none); a '.' alone
//              leaves the precision unset
//   size       h (16-bit), l or L (32-bit), ll or Ll (64-bit), I8, I16, I32, I64; for characters
//              and strings h/I8 mean narrow and l/I16 wide, I32 on a character a 32-bit code
//              point. An 'I' that is followed by none of 8, 16, 32, 64 is the conversion instead.
//   conversion
//     d i        signed integer (32-bit unless sized)
//     u o x X    unsigned integer: decimal, octal, hex; '#' adds 0 (even before 0), 0x, 0X
//     p P        a 32-bit value whatever the size, printed as x / X (no digits of padding beyond
//                what width and precision ask for)
//     c w        character of the engine's width (8-bit narrow, 16-bit wide); C the other width;
//                width and flags do not apply; ll/I64 consume a 64-bit argument and print nothing
//     s          string of the engine's width (narrow strings are UTF-8 `const char*`, wide ones
//                UTF-16 `const char16_t*`); S the other width; null prints as empty; with a size
//                other than h/I8/l/I16 the pointer is consumed and nothing is printed
//     r R        `const void*` to a 16-byte GUID (a 32-bit and two 16-bit fields in native byte
//                order, then 8 bytes), as 8-4-4-4-12 hex digits, lower / upper case; null prints
//                as empty
//     t          Unix time in seconds: int64_t, or an int when sized 8, 16 or 32 bits
//     T          file time (int64_t, 100 ns units since 1601-01-01 UTC), with milliseconds
//     n          stores the count of output units so far through a pointer to an integer of the
//                selected size (int32_t unless sized); a null pointer is skipped
//     %          '%' (only as "%%")
//   Anything else after the '%' is dropped, and so is a '%' at the end of the format.
//
// Strings and the texts of r, R, t, T take width and precision: the width pads with spaces up to
// that many source code units, the precision limits the number of characters (pad spaces count
// towards it), and a width larger than the precision raises the limit to the width. Integers pad
// to the width with spaces, or with zeros after the sign and prefix under '0'; the precision is
// the minimum number of digits.
//
// Dates use the proleptic Gregorian calendar in UTC, "YYYY-MM-DD hh:mm:ss" (t) and
// "YYYY-MM-DD hh:mm:ss.mmm" (T), the year modulo 10000; times before 1601 are printed as such
// (1969-12-31 23:59:59 for a Unix time of -1, and so on).
//
// Arguments follow the C calling convention of the build: 8- and 16-bit integers are passed as
// int, 64-bit ones must be passed as int64_t/uint64_t (two slots on 32-bit x86), and 'l' means 32
// bits in every build, also where `long` is wider.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/pool.h"

// The narrow engine: UTF-8 format, UTF-8 output; capacity in bytes.
size_t text_format(char* buf, size_t capacity, const char* fmt, ...);
size_t text_vformat(char* buf, size_t capacity, const char* fmt, va_list args);

// The wide engine: UTF-16 format, UTF-16 output; capacity in UTF-16 units.
size_t wtext_format(char16_t* buf, size_t capacity, const char16_t* fmt, ...);
size_t wtext_vformat(char16_t* buf, size_t capacity, const char16_t* fmt, va_list args);

// The wide engine's output as a terminated text taken from `allocator`; null when the allocation
// fails (or the allocator is null). Short results are formatted once, longer ones twice.
char16_t* wtext_format_alloc(malloc_i* allocator, const char16_t* fmt, ...);
char16_t* wtext_vformat_alloc(malloc_i* allocator, const char16_t* fmt, va_list args);

// `value` in decimal ('-' and the magnitude when `is_signed` and negative; otherwise the value is
// taken as unsigned), copied into `buf` with a terminator as far as it fits. Returns the length
// of the whole number text.
size_t wtext_from_int(char16_t* buf, size_t capacity, int64_t value, bool is_signed);

// Reads an option value or a number from up to `count` units of `text` (or up to its NUL; a
// count with all bits set means up to the NUL). Leading and trailing blanks are ignored. The words
// y, yes..., t, true..., e, enable..., on... give 1 and n, no..., f, false..., off..., d... give 0
// (ASCII case ignored, the word only has to begin the text). Otherwise: an optional sign, then
// hexadecimal digits after "0x"/"0X" or decimal digits, read up to the first other character and
// accumulated modulo 2^64. No digits give 0.
int64_t wtext_to_number(const char16_t* text, size_t count);
