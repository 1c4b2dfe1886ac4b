#include "base/format.h"

#include <climits>
#include <cstring>

#include "base/text_codec.h"
#include "base/text_util.h"

namespace {

// The bounded output of one engine run. `pos` counts every unit the output needs, written or not;
// units are stored only below the capacity.
template <typename Unit>
struct Sink {
  Unit* buf;
  size_t capacity;
  size_t pos;

  void Put(Unit unit) {
    if (pos < capacity) buf[pos] = unit;
    ++pos;
  }

  // Long runs of padding are counted without being walked once the buffer is full, so that a huge
  // width costs no more than the buffer it fills.
  void Repeat(Unit unit, uint64_t count) {
    const size_t room = pos < capacity ? capacity - pos : 0;
    const size_t stored = count < room ? static_cast<size_t>(count) : room;
    for (size_t i = 0; i < stored; ++i) buf[pos + i] = unit;
    pos += static_cast<size_t>(count);
  }

  void PutAscii(const char* text) {
    while (*text != 0) Put(static_cast<Unit>(*text++));
  }

  void PutCodePoint(uint32_t cp);
};

template <>
void Sink<char>::PutCodePoint(uint32_t cp) {
  utf8_put(buf, capacity, &pos, cp);
}

template <>
void Sink<char16_t>::PutCodePoint(uint32_t cp) {
  utf16_put(buf, capacity, &pos, cp);
}

// Decoding a source text of either width, for %s and %S.
inline size_t SourceLength(const char* text) {
  return text_len(text);
}
inline size_t SourceLength(const char16_t* text) {
  return wtext_len(text);
}
inline uint32_t SourceNext(const char* text, size_t length, size_t* pos) {
  return utf8_next(text, length, pos);
}
inline uint32_t SourceNext(const char16_t* text, size_t length, size_t* pos) {
  return utf16_next(text, length, pos);
}

// What the size letters selected.
enum class Size { kDefault, kH, kL, kLL, kI8, kI16, kI32, kI64 };

// The flags, width, precision and size letters of one conversion.
struct Field {
  bool space = false;
  bool alt = false;
  bool plus = false;
  bool left = false;
  bool zero = false;
  int width = 0;       // 0 or negative: none
  int precision = -1;  // negative: unset
  Size size = Size::kDefault;
};

int IntegerBits(Size size) {
  switch (size) {
    case Size::kI8: return 8;
    case Size::kH:
    case Size::kI16: return 16;
    case Size::kLL:
    case Size::kI64: return 64;
    default: return 32;
  }
}

// Character and string widths: 8 or 16 for the explicit narrow and wide sizes, 32 for I32, 64 for
// the 64-bit sizes (no character or string of that width exists), 0 for "unsized".
int TextBits(Size size) {
  switch (size) {
    case Size::kH:
    case Size::kI8: return 8;
    case Size::kL:
    case Size::kI16: return 16;
    case Size::kI32: return 32;
    case Size::kLL:
    case Size::kI64: return 64;
    default: return 0;
  }
}

template <typename Unit>
bool IsDigit(Unit c) {
  return c >= '0' && c <= '9';
}

// Decimal digits at fmt[*i], saturated at INT_MAX.
template <typename Unit>
int ReadDecimal(const Unit* fmt, size_t* i) {
  int value = 0;
  while (IsDigit(fmt[*i])) {
    const int digit = fmt[*i] - '0';
    value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    ++*i;
  }
  return value;
}

// Signed and unsigned integer arguments of the given size. 8- and 16-bit values arrive promoted
// to a full int slot; 64-bit ones have their own type (two slots on 32-bit x86).
int64_t ReadSigned(va_list* ap, int bits) {
  switch (bits) {
    case 8: return static_cast<int8_t>(va_arg(*ap, int));
    case 16: return static_cast<int16_t>(va_arg(*ap, int));
    case 64: return va_arg(*ap, int64_t);
    default: return va_arg(*ap, int);
  }
}

uint64_t ReadUnsigned(va_list* ap, int bits) {
  switch (bits) {
    case 8: return static_cast<uint8_t>(va_arg(*ap, unsigned));
    case 16: return static_cast<uint16_t>(va_arg(*ap, unsigned));
    case 64: return va_arg(*ap, uint64_t);
    default: return va_arg(*ap, unsigned);
  }
}

template <typename Unit>
void FormatInteger(Sink<Unit>* out, const Field& field, bool negative, uint64_t magnitude,
                   unsigned base, bool upper, bool is_signed) {
  const char* digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  int64_t count = 0;
  do {
    digits[count++] = digit_set[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);

  char sign = 0;
  if (is_signed) {
    if (negative) {
      sign = '-';
    } else if (field.plus) {
      sign = '+';
    } else if (field.space) {
      sign = ' ';
    }
  }
  const char* prefix = "";
  if (field.alt) {
    if (base == 8) prefix = "0";
    if (base == 16) prefix = upper ? "0X" : "0x";
  }
  const int64_t prefix_length = static_cast<int64_t>(std::strlen(prefix));
  const int64_t precision = field.precision > 0 ? field.precision : 0;

  int64_t zeros = precision - count;
  if (zeros < 0) zeros = 0;
  int64_t pad = int64_t{field.width} - (sign != 0 ? 1 : 0) -
                (count > precision ? count : precision) - prefix_length;
  if (pad < 0) pad = 0;
  // Zero fill takes the whole padding, so the field keeps its width also when a precision asked
  // for leading zeros of its own.
  if (field.zero) {
    zeros += pad;
    pad = 0;
  }

  if (!field.left) out->Repeat(' ', static_cast<uint64_t>(pad));
  if (sign != 0) out->Put(static_cast<Unit>(sign));
  out->PutAscii(prefix);
  out->Repeat('0', static_cast<uint64_t>(zeros));
  while (count > 0) out->Put(static_cast<Unit>(digits[--count]));
  if (field.left) out->Repeat(' ', static_cast<uint64_t>(pad));
}

// Width pads up to that many source units; the limit counts characters and pad spaces alike, and
// a width above the limit raises the limit to the width.
template <typename Unit, typename SourceUnit>
void FormatText(Sink<Unit>* out, const Field& field, const SourceUnit* text, size_t length) {
  const uint64_t width = field.width > 0 ? static_cast<uint64_t>(field.width) : 0;
  uint64_t limit = field.precision >= 0 ? static_cast<uint64_t>(field.precision) : length;
  if (width > 0 && limit < width) limit = width;
  const uint64_t pad = width > length ? width - length : 0;

  uint64_t produced = 0;
  if (!field.left) {
    produced = pad < limit ? pad : limit;
    out->Repeat(' ', produced);
  }
  size_t pos = 0;
  while (produced < limit) {
    const uint32_t cp = SourceNext(text, length, &pos);
    if (cp == 0) break;
    out->PutCodePoint(cp);
    ++produced;
  }
  if (field.left) {
    const uint64_t room = limit - produced;
    out->Repeat(' ', pad < room ? pad : room);
  }
}

template <typename Unit, typename SourceUnit>
void FormatString(Sink<Unit>* out, const Field& field, const SourceUnit* text) {
  FormatText(out, field, text, SourceLength(text));
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the 32-bit and the two 16-bit fields in native byte
// order, then the last eight bytes as stored.
void GuidText(char* out, const void* guid, bool upper) {
  const char* digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  unsigned char bytes[16];
  std::memcpy(bytes, guid, sizeof(bytes));
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  std::memcpy(&data1, bytes, 4);
  std::memcpy(&data2, bytes + 4, 2);
  std::memcpy(&data3, bytes + 6, 2);
  size_t n = 0;
  auto hex = [&](uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out[n++] = digit_set[(value >> shift) & 0xF];
    }
  };
  hex(data1, 8);
  out[n++] = '-';
  hex(data2, 4);
  out[n++] = '-';
  hex(data3, 4);
  out[n++] = '-';
  for (int i = 8; i < 16; ++i) {
    if (i == 10) out[n++] = '-';
    hex(bytes[i], 2);
  }
  out[n] = 0;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

void PutDigits(char* out, size_t* n, int64_t value, size_t digits) {
  for (size_t i = digits; i-- > 0;) {
    out[*n + i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  *n += digits;
}

// A count of 100 ns units since 1601-01-01 00:00 UTC as "YYYY-MM-DD hh:mm:ss[.mmm]" in the
// proleptic Gregorian calendar; negative counts are dates before 1601.
void DateText(char* out, int64_t ticks, bool with_ms) {
  const int64_t ms = FloorDiv(ticks, 10000);
  const int64_t day_ms = 86400000;
  const int64_t days = FloorDiv(ms, day_ms);
  const int64_t ms_of_day = ms - days * day_ms;

  // Civil date from a day number (days since 0000-03-01 in 400-year eras).
  const int64_t z = days - 134774 + 719468;  // 134774 days from 1601-01-01 to 1970-01-01
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  size_t n = 0;
  PutDigits(out, &n, (year % 10000 + 10000) % 10000, 4);
  out[n++] = '-';
  PutDigits(out, &n, month, 2);
  out[n++] = '-';
  PutDigits(out, &n, day, 2);
  out[n++] = ' ';
  PutDigits(out, &n, ms_of_day / 3600000, 2);
  out[n++] = ':';
  PutDigits(out, &n, ms_of_day / 60000 % 60, 2);
  out[n++] = ':';
  PutDigits(out, &n, ms_of_day / 1000 % 60, 2);
  if (with_ms) {
    out[n++] = '.';
    PutDigits(out, &n, ms_of_day % 1000, 3);
  }
  out[n] = 0;
}

void StoreCount(va_list* ap, int bits, size_t count) {
  void* target = va_arg(*ap, void*);
  if (target == nullptr) return;
  switch (bits) {
    case 8: *static_cast<int8_t*>(target) = static_cast<int8_t>(count); break;
    case 16: *static_cast<int16_t*>(target) = static_cast<int16_t>(count); break;
    case 64: *static_cast<int64_t*>(target) = static_cast<int64_t>(count); break;
    default: *static_cast<int32_t*>(target) = static_cast<int32_t>(count); break;
  }
}

// The size letters at fmt[*i]: h, l, ll, L, I8, I16, I32, I64.
template <typename Unit>
Size ReadSize(const Unit* fmt, size_t* index) {
  size_t& i = *index;
  const Unit s = fmt[i];
  if (s == 'h') {
    ++i;
    return Size::kH;
  }
  if (s == 'l' || s == 'L') {
    ++i;
    if (fmt[i] != 'l') return Size::kL;
    ++i;
    return Size::kLL;
  }
  if (s == 'I') {
    const Unit a = fmt[i + 1];
    const Unit b = a != 0 ? fmt[i + 2] : Unit{0};
    if (a == '8') {
      i += 2;
      return Size::kI8;
    }
    if (a == '1' && b == '6') {
      i += 3;
      return Size::kI16;
    }
    if (a == '3' && b == '2') {
      i += 3;
      return Size::kI32;
    }
    if (a == '6' && b == '4') {
      i += 3;
      return Size::kI64;
    }
    // Otherwise the 'I' is the conversion character (an unknown one).
  }
  return Size::kDefault;
}

// The flags, width, precision and size letters of one conversion, from fmt[*i] on; a `*` width
// or precision is taken from the arguments, in that order.
template <typename Unit>
Field ReadField(const Unit* fmt, size_t* index, va_list* ap) {
  Field field;
  size_t i = *index;
  for (;; ++i) {
    const Unit f = fmt[i];
    if (f == ' ') {
      field.space = true;
    } else if (f == '#') {
      field.alt = true;
    } else if (f == '+') {
      field.plus = true;
    } else if (f == '-') {
      field.left = true;
    } else if (f == '0') {
      field.zero = true;
    } else {
      break;
    }
  }

  if (fmt[i] == '*') {
    field.width = va_arg(*ap, int);
    ++i;
  } else {
    field.width = ReadDecimal(fmt, &i);
  }

  if (fmt[i] == '.') {
    ++i;
    if (fmt[i] == '*') {
      field.precision = va_arg(*ap, int);
      ++i;
    } else if (IsDigit(fmt[i])) {
      field.precision = ReadDecimal(fmt, &i);
    }
  }
  field.size = ReadSize(fmt, &i);
  *index = i;
  return field;
}

// The width of a character or string argument: the size letters', or else the output's own
// width for the native conversion letter and the other width for its opposite.
template <typename Unit>
int ArgumentTextBits(const Field& field, bool native) {
  const int bits = TextBits(field.size);
  if (bits != 0) return bits;
  return (sizeof(Unit) == 1) == native ? 8 : 16;
}

// %c, %w, %C: one character of the selected width.
template <typename Unit>
void FormatCharacter(Sink<Unit>* out, const Field& field, Unit conversion, va_list* ap) {
  const int bits = ArgumentTextBits<Unit>(field, conversion != 'C');
  if (bits == 64) {
    (void)va_arg(*ap, int64_t);
    return;
  }
  const unsigned value = va_arg(*ap, unsigned);
  out->PutCodePoint(bits == 8 ? (value & 0xFF) : bits == 16 ? (value & 0xFFFF) : value);
}

// %s, %S: a text of the selected width; texts of other widths print nothing.
template <typename Unit>
void FormatTextArgument(Sink<Unit>* out, const Field& field, Unit conversion, va_list* ap) {
  const void* text = va_arg(*ap, const void*);
  const int bits = ArgumentTextBits<Unit>(field, conversion == 's');
  if (bits == 8) {
    FormatString(out, field, static_cast<const char*>(text));
  } else if (bits == 16) {
    FormatString(out, field, static_cast<const char16_t*>(text));
  }
}

// %t (seconds since 1970) and %T (a file time) as a date.
template <typename Unit>
void FormatDate(Sink<Unit>* out, const Field& field, Unit conversion, va_list* ap) {
  int64_t ticks;
  if (conversion == 'T') {
    ticks = va_arg(*ap, int64_t);
  } else {
    // 64-bit unless a size of 8, 16 or 32 bits asks for an int.
    const bool narrow_value = field.size != Size::kDefault && IntegerBits(field.size) != 64;
    const int64_t seconds = narrow_value ? va_arg(*ap, int) : va_arg(*ap, int64_t);
    // Far outside the range of file times the product wraps; the date is then meaningless but
    // well defined.
    const uint64_t since_1601 = static_cast<uint64_t>(seconds) + 11644473600u;
    ticks = static_cast<int64_t>(since_1601 * 10000000u);
  }
  char text[32];
  DateText(text, ticks, conversion == 'T');
  FormatString(out, field, static_cast<const char*>(text));
}

// One conversion with its argument; unknown conversions vanish.
template <typename Unit>
void FormatConversion(Sink<Unit>* out, const Field& field, Unit conversion, va_list* ap) {
  switch (conversion) {
    case 'd':
    case 'i': {
      const int64_t value = ReadSigned(ap, IntegerBits(field.size));
      const uint64_t magnitude =
          value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      FormatInteger(out, field, value < 0, magnitude, 10, false, true);
      break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      const uint64_t value = ReadUnsigned(ap, IntegerBits(field.size));
      const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
      FormatInteger(out, field, false, value, base, conversion == 'X', false);
      break;
    }
    case 'p':
    case 'P': {
      const uint64_t value = va_arg(*ap, unsigned);
      FormatInteger(out, field, false, value, 16, conversion == 'P', false);
      break;
    }
    case 'c':
    case 'w':
    case 'C': FormatCharacter(out, field, conversion, ap); break;
    case 's':
    case 'S': FormatTextArgument(out, field, conversion, ap); break;
    case 'r':
    case 'R': {
      const void* guid = va_arg(*ap, const void*);
      char text[40] = {};
      if (guid != nullptr) GuidText(text, guid, conversion == 'R');
      FormatString(out, field, static_cast<const char*>(text));
      break;
    }
    case 't':
    case 'T': FormatDate(out, field, conversion, ap); break;
    case 'n': StoreCount(ap, IntegerBits(field.size), out->pos); break;
    default: break;
  }
}

template <typename Unit>
size_t Format(Unit* buf, size_t capacity, const Unit* fmt, va_list* ap) {
  static const Unit kEmpty[1] = {0};
  Sink<Unit> out{buf, buf != nullptr ? capacity : 0, 0};
  if (fmt == nullptr) fmt = kEmpty;

  size_t i = 0;
  while (fmt[i] != 0) {
    const Unit ch = fmt[i++];
    if (ch != '%') {
      out.Put(ch);
      continue;
    }
    if (fmt[i] == '%') {
      out.Put('%');
      ++i;
      continue;
    }
    const Field field = ReadField(fmt, &i, ap);
    const Unit conversion = fmt[i];
    if (conversion == 0) break;
    ++i;
    FormatConversion(&out, field, conversion, ap);
  }

  if (out.capacity > 0) {
    out.buf[out.pos < out.capacity ? out.pos : out.capacity - 1] = 0;
  }
  return out.pos;
}

// One engine run over a copy of `args`, so that the caller's list can be walked again.
template <typename Unit>
size_t FormatCopy(Unit* buf, size_t capacity, const Unit* fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  const size_t length = Format(buf, capacity, fmt, &ap);
  va_end(ap);
  return length;
}

}  // namespace

size_t text_vformat(char* buf, size_t capacity, const char* fmt, va_list args) {
  return FormatCopy(buf, capacity, fmt, args);
}

size_t text_format(char* buf, size_t capacity, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t length = text_vformat(buf, capacity, fmt, ap);
  va_end(ap);
  return length;
}

size_t wtext_vformat(char16_t* buf, size_t capacity, const char16_t* fmt, va_list args) {
  return FormatCopy(buf, capacity, fmt, args);
}

size_t wtext_format(char16_t* buf, size_t capacity, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t length = wtext_vformat(buf, capacity, fmt, ap);
  va_end(ap);
  return length;
}

char16_t* wtext_vformat_alloc(malloc_i* allocator, const char16_t* fmt, va_list args) {
  if (allocator == nullptr) return nullptr;
  constexpr size_t kLocal = 100;
  char16_t local[kLocal];
  const size_t length = wtext_vformat(local, kLocal, fmt, args);
  if (length > uint32_t{0xFFFFFFFF} / sizeof(char16_t) - 1) {
    // Too long for any block: let the allocator refuse (and count) it.
    return static_cast<char16_t*>(allocator->alloc(kAllocFailSize));
  }
  auto* text = static_cast<char16_t*>(
      allocator->alloc(static_cast<uint32_t>((length + 1) * sizeof(char16_t))));
  if (text == nullptr) return nullptr;
  if (length < kLocal) {
    std::memcpy(text, local, (length + 1) * sizeof(char16_t));
  } else {
    wtext_vformat(text, length + 1, fmt, args);
  }
  return text;
}

char16_t* wtext_format_alloc(malloc_i* allocator, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char16_t* text = wtext_vformat_alloc(allocator, fmt, ap);
  va_end(ap);
  return text;
}

size_t wtext_from_int(char16_t* buf, size_t capacity, int64_t value, bool is_signed) {
  const bool negative = is_signed && value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char16_t reversed[20];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char16_t text[22];
  size_t length = 0;
  if (negative) text[length++] = u'-';
  while (count > 0) text[length++] = reversed[--count];
  text[length] = 0;
  wtext_copy(buf, capacity, text, length);
  return length;
}

int64_t wtext_to_number(const char16_t* text, size_t count) {
  const size_t n = wtext_nlen(text, count);
  size_t begin = 0;
  while (begin < n && is_blank(text[begin])) ++begin;
  size_t end = n;
  while (end > begin && is_blank(text[end - 1])) --end;
  size_t k = end - begin;
  if (k == 0) return 0;
  const char16_t* s = text + begin;
  auto starts = [&](const char16_t* word) { return wtext_starts_with_ascii_i(s, k, word); };

  // Option words. Only the first letter decides which words are tried; a text that begins with
  // such a letter but none of its words is read as a number (and so gives 0).
  switch (ascii_lower(s[0])) {
    case 'y':
      if (k == 1 || starts(u"yes")) return 1;
      break;
    case 't':
      if (k == 1 || starts(u"true")) return 1;
      break;
    case 'e':
      if (k == 1 || starts(u"enable")) return 1;  // also "enabled"
      break;
    case 'o':
      if (starts(u"on")) return 1;
      if (starts(u"off")) return 0;
      break;
    case 'n':
      if (k == 1 || starts(u"no")) return 0;
      break;
    case 'f':
      if (k == 1 || starts(u"false")) return 0;
      break;
    case 'd': return 0;
    default: break;
  }

  bool negative = false;
  if (s[0] == u'+' || s[0] == u'-') {
    negative = s[0] == u'-';
    ++s;
    --k;
  }
  uint64_t value = 0;
  if (k >= 3 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X') && is_hex_digit(s[2])) {
    for (size_t i = 2; i < k && is_hex_digit(s[i]); ++i) {
      const uint32_t c = s[i];
      value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
  } else {
    for (size_t i = 0; i < k && s[i] >= u'0' && s[i] <= u'9'; ++i) {
      value = value * 10 + (s[i] - u'0');
    }
  }
  return static_cast<int64_t>(negative ? 0 - value : value);
}
