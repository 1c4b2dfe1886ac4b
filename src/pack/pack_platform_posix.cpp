#include "pack/pack_platform.h"

#include <errno.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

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

uint32_t PackProcessorCount() {
  // The affinity mask is what the scheduler lets us use (containers and taskset narrow it);
  // the online count is the fallback when the mask cannot be read.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

bool PackSamePath(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
