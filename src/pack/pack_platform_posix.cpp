#include "pack/pack_platform.h"

#include <errno.h>
#include <sys/random.h>

#include "base/error.h"
#include "base/posix_support.h"

Status PackRandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // getrandom hands out at most 32 MiB per call and may be interrupted before the pool is ready.
    ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(ErrorFromErrno(errno), "the system's random source failed");
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return Status();
}

bool PackSamePath(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
