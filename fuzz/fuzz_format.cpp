// Outside input as a format string for both engines, and as a text for the number reader.
//
// A format decides by itself what it reads from the argument list, so the list has to be valid for
// any conversion: every argument is the same pointer to a zeroed, aligned block. Read as a
// pointer it is an empty narrow or wide string, a GUID of zeros and a target for any count store;
// read as an integer, width or precision it is just some number. Each '%' reads at most three
// arguments (width, precision, value), at most four slots where a 64-bit value takes two, so the
// list carries four slots per '%' that the input may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/pool.h"

namespace {

constexpr size_t kMaxInput = 1024;
constexpr size_t kMaxPercents = 32;
constexpr size_t kOutput = 64;
// The allocator variant only for outputs of a sane size (huge widths are legal and cheap to
// measure, but not to allocate).
constexpr size_t kMaxAlloc = 1 << 16;

alignas(16) unsigned char g_block[256];

#define ARGS4 g_block, g_block, g_block, g_block
#define ARGS16 ARGS4, ARGS4, ARGS4, ARGS4
#define ARGS64 ARGS16, ARGS16, ARGS16, ARGS16
#define ARGS ARGS64, ARGS64, ARGS4  // 4 * kMaxPercents slots, and a few to spare

void Check(bool ok) {
  if (!ok) std::abort();
}

void Reset() {
  std::memset(g_block, 0, sizeof(g_block));
}

void FuzzNarrow(const char* fmt) {
  Reset();
  const size_t length = text_format(nullptr, 0, fmt, ARGS);
  char out[kOutput + 1];
  std::memset(out, 0x5A, sizeof(out));
  Reset();
  Check(text_format(out, kOutput, fmt, ARGS) == length);
  Check(out[length < kOutput ? length : kOutput - 1] == 0);
  Check(static_cast<unsigned char>(out[kOutput]) == 0x5A);
}

void FuzzWide(const char16_t* fmt) {
  Reset();
  const size_t length = wtext_format(nullptr, 0, fmt, ARGS);
  char16_t out[kOutput + 1];
  for (char16_t& u : out) u = 0x5A5A;
  Reset();
  Check(wtext_format(out, kOutput, fmt, ARGS) == length);
  Check(out[length < kOutput ? length : kOutput - 1] == 0);
  Check(out[kOutput] == 0x5A5A);

  if (length < kMaxAlloc) {
    zr_mp_c pool;
    Reset();
    const char16_t* text = wtext_format_alloc(&pool, fmt, ARGS);
    Check(text != nullptr && text[length] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  size_t percents = 0;
  for (size_t i = 0; i < size; ++i) percents += data[i] == '%';
  if (percents > kMaxPercents) return 0;

  char narrow[kMaxInput + 1];
  char16_t wide[kMaxInput + 1];
  for (size_t i = 0; i < size; ++i) {
    narrow[i] = static_cast<char>(data[i]);
    wide[i] = data[i];
  }
  narrow[size] = 0;
  wide[size] = 0;

  FuzzNarrow(narrow);
  FuzzWide(wide);
  (void)wtext_to_number(wide, size);
  return 0;
}
