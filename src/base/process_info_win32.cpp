// Process information from kernel32 and advapi32.
#include "base/pool.h"
#include "base/process_info.h"
#include "base/text_util.h"
#include "base/win32_support.h"

namespace {

// In UTF-16 units with the terminator, so the longest module path or computer name accepted has
// 299.
constexpr DWORD kBufferUnits = 300;

uint64_t CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

process_stamp_t OwnProcessStamp() {
  return {GetCurrentProcessId(), CreationTime(GetCurrentProcess())};
}

process_stamp_t ProcessStampOf(uint32_t pid) {
  process_stamp_t stamp{pid, 0};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return stamp;
  stamp.start_time = CreationTime(process);
  CloseHandle(process);
  return stamp;
}

bool ProcessRuns(const process_stamp_t& stamp) {
  if (stamp.start_time == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, stamp.pid);
  if (process == nullptr) {
    // 87: no process has that id. Any other refusal (another user's process) may be the one.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  const uint64_t created = CreationTime(process);
  // A process that ended stays an object while anyone holds a handle to it: it is signalled.
  const bool runs = (created == 0 || created == stamp.start_time) &&
                    WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

char16_t* process_detail::QueryModulePath(malloc_i* heap) {
  wchar_t buf[kBufferUnits];
  const DWORD n = GetModuleFileNameW(nullptr, buf, kBufferUnits);
  // An answer that fills the buffer may have been cut.
  if (n == 0 || n >= kBufferUnits) return nullptr;
  return wtext_dup_alloc(heap, U(buf), n);
}

char16_t* process_detail::QueryComputerName(malloc_i* heap) {
  wchar_t buf[kBufferUnits];
  DWORD n = kBufferUnits;
  if (!GetComputerNameW(buf, &n) || n >= kBufferUnits) return nullptr;
  return wtext_dup_alloc(heap, U(buf), n);
}

char16_t* process_detail::QueryUserName(malloc_i* heap) {
  wchar_t buf[kBufferUnits];
  DWORD n = kBufferUnits;
  if (!GetUserNameW(buf, &n) || buf[0] == 0) return nullptr;
  buf[kBufferUnits - 1] = 0;
  // GetUserNameW counts the terminator in `n`, unlike GetComputerNameW, so the length is taken
  // from the text itself.
  return wtext_dup_alloc(heap, U(buf));
}

char16_t** process_detail::QueryEnvironment(malloc_i* heap) {
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return nullptr;
  size_t count = 0;
  size_t units = 0;
  // The strings lie back to back and an empty one ends them. "A=1" and "B=2" give count = 2 and
  // units = 8, terminators included.
  for (const wchar_t* p = strings; *p != 0;) {
    const size_t n = wtext_len(U(p)) + 1;
    ++count;
    units += n;
    p += n;
  }
  char16_t** out = nullptr;
  const uint64_t size = (uint64_t{count} + 1) * sizeof(char16_t*) + uint64_t{units} * 2;
  if (size <= 0x7FFFFFFF) out = static_cast<char16_t**>(heap->alloc(static_cast<uint32_t>(size)));
  if (out != nullptr) {
    auto* text = reinterpret_cast<char16_t*>(out + count + 1);
    // One move copies all the texts with their terminators; the loop then only has to find where
    // each begins.
    wtext_move(text, U(strings), units);
    size_t i = 0;
    for (char16_t* p = text; i < count; ++i) {
      out[i] = p;
      p += wtext_len(p) + 1;
    }
    out[count] = nullptr;
  }
  // Reached with or without a block, so the system's copy is released either way.
  FreeEnvironmentStringsW(strings);
  return out;
}

uint32_t ProcessorCount() {
  // Within one processor group, which is what a 32-bit process (and any process that never asks
  // for more) sees.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    uint32_t n = 0;
    // Each step clears the lowest set bit, so the loop runs once per processor: 1011, 1010, 1000,
    // 0 gives 3.
    for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}
