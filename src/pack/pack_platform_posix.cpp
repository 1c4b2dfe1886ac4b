#include "pack/pack_platform.h"

#include <errno.h>
#include <sys/random.h>

#include "base/error.h"
#include "base/posix_support.h"

uint32_t PackRandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // getrandom hands out at most 32 MiB per call and may be interrupted before the pool is ready.
    ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return kErrorSuccess;
}

bool PackSamePath(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
