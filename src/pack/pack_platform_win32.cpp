#include "pack/pack_platform.h"

#include "base/win32_support.h"

#include "base/error.h"

// RtlGenRandom, exported by advapi32 under this name since Windows XP.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

Status PackRandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ULONG piece = length > 0x10000000u ? 0x10000000u : static_cast<ULONG>(length);
    if (!SystemFunction036(p, piece)) {
      return Status(kErrorGenFailure, "the system's random source failed");
    }
    p += piece;
    length -= piece;
  }
  return Status();
}

bool PackSamePath(const char16_t* a, const char16_t* b) {
  auto fold = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
  // A `b` that ends first differs here, so testing `a` suffices.
  while (*a != 0 && fold(*a) == fold(*b)) {
    ++a;
    ++b;
  }
  return fold(*a) == fold(*b);
}
