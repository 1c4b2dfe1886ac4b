#include "pack/pack_platform.h"

#include "base/win32_support.h"

#include "base/error.h"

// RtlGenRandom, exported by advapi32 under this name since Windows XP.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

uint32_t PackRandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ULONG piece = length > 0x10000000u ? 0x10000000u : static_cast<ULONG>(length);
    if (!SystemFunction036(p, piece)) return kErrorGenFailure;
    p += piece;
    length -= piece;
  }
  return kErrorSuccess;
}

uint32_t PackProcessorCount() {
  // The process affinity mask counts the processors we may run on; within one processor group,
  // which is what a 32-bit process (and any process that never asks for more) sees.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    uint32_t n = 0;
    for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

bool PackSamePath(const char16_t* a, const char16_t* b) {
  auto fold = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
  while (*a != 0 && fold(*a) == fold(*b)) {
    ++a;
    ++b;
  }
  return fold(*a) == fold(*b);
}
