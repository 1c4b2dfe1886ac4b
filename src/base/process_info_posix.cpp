// Process information on Linux: /proc/self/exe, gethostname, the password database and environ.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/text_codec.h"
#include "base/text_util.h"

extern char** environ;

namespace {

// The size of the Windows side's buffers: a text that needs them all is no answer.
constexpr size_t kMaxUnits = 300;

char16_t* Utf16Below(malloc_i* heap, const char* text, size_t limit) {
  const size_t units = utf8_to_utf16(nullptr, 0, text, kUntilNul);
  if (units == 0 || units >= limit) return nullptr;
  return utf8_to_utf16_alloc(heap, text, kUntilNul);
}

// What /proc/PID/stat says of a process.
enum class StatAnswer : uint8_t { kRuns, kEnded, kUnknown };

// The state and the start time (field 22) of process `pid`. The name (field 2) is in parentheses
// and may hold anything, spaces and parentheses included: the fields after it are counted from
// its last ')'.
StatAnswer ReadStat(uint32_t pid, uint64_t* start_time) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? StatAnswer::kEnded : StatAnswer::kUnknown;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return StatAnswer::kUnknown;
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return StatAnswer::kUnknown;
  const char state = p[2];
  // Field 3 is the state; 19 more fields to the start time.
  p += 2;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return StatAnswer::kUnknown;
    ++p;
  }
  char* end = nullptr;
  const unsigned long long start = std::strtoull(p, &end, 10);
  if (end == p) return StatAnswer::kUnknown;
  *start_time = start;
  // A zombie has ended; only its parent has yet to hear of it.
  return state == 'Z' || state == 'X' ? StatAnswer::kEnded : StatAnswer::kRuns;
}

}  // namespace

process_stamp_t OwnProcessStamp() {
  process_stamp_t stamp{static_cast<uint32_t>(getpid()), 0};
  if (ReadStat(stamp.pid, &stamp.start_time) != StatAnswer::kRuns) stamp.start_time = 0;
  return stamp;
}

process_stamp_t ProcessStampOf(uint32_t pid) {
  process_stamp_t stamp{pid, 0};
  if (pid == 0 || pid > 0x3FFFFFFF || ReadStat(pid, &stamp.start_time) != StatAnswer::kRuns)
    stamp.start_time = 0;
  return stamp;
}

bool ProcessRuns(const process_stamp_t& stamp) {
  if (stamp.start_time == 0) return false;
  // Ids beyond the kernel's range do not exist (and would be negative as a pid_t).
  if (stamp.pid == 0 || stamp.pid > 0x3FFFFFFF) return false;
  uint64_t start = 0;
  switch (ReadStat(stamp.pid, &start)) {
    case StatAnswer::kEnded: return false;
    case StatAnswer::kRuns: return start == stamp.start_time;
    case StatAnswer::kUnknown: break;
  }
  // Without /proc the id alone must do: a process that is there may be the one.
  return kill(static_cast<pid_t>(stamp.pid), 0) == 0 || errno != ESRCH;
}

char16_t* process_detail::QueryModulePath(malloc_i* heap) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return nullptr;
  buffer[n] = 0;
  zr_mp_c scratch;
  char16_t* path = FromPosixPath(&scratch, buffer);
  if (path == nullptr) return nullptr;
  const size_t units = wtext_len(path);
  if (units == 0 || units >= kMaxUnits) return nullptr;
  return wtext_dup_alloc(heap, path);
}

char16_t* process_detail::QueryComputerName(malloc_i* heap) {
  char buffer[1024];
  if (gethostname(buffer, sizeof(buffer)) != 0) return nullptr;
  buffer[sizeof(buffer) - 1] = 0;
  return Utf16Below(heap, buffer, kMaxUnits);
}

char16_t* process_detail::QueryUserName(malloc_i* heap) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return nullptr;
  struct passwd entry;
  struct passwd* found = nullptr;
  char16_t* name = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer, static_cast<size_t>(size), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    name = Utf16Below(heap, found->pw_name, kMaxUnits);
  }
  std::free(buffer);
  return name;
}

char16_t** process_detail::QueryEnvironment(malloc_i* heap) {
  return Utf16Array(heap, environ);
}

uint32_t ProcessorCount() {
  // The affinity mask is what the scheduler lets us use (containers and taskset narrow it); the
  // online count is the fallback when the mask cannot be read.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}
