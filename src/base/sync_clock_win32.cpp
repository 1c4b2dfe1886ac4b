// The clocks on Windows: the system time as FILETIME, GetTickCount64 where the system has it.
#include "base/sync.h"
#include "base/sync_os.h"
#include "base/win32_support.h"

namespace {

// GetTickCount64 exists from Vista on; XP has only the 32-bit counter, extended here.
using TickCount64Fn = ULONGLONG(WINAPI*)();
constexpr uintptr_t kTickUnknown = 0;
constexpr uintptr_t kTickAbsent = 1;
std::atomic<uintptr_t> g_tick_count64{kTickUnknown};
zrsync_tick_ext_t g_tick_ext;

uint32_t ReadTickCount() {
  return GetTickCount();
}

}  // namespace

namespace zrsync_os {

uint64_t TimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

uint64_t TickMs() {
  uintptr_t fn = g_tick_count64.load(std::memory_order_acquire);
  if (fn == kTickUnknown) {
    // Two threads that race look the function up twice and store the same answer.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    FARPROC proc = kernel32 != nullptr ? GetProcAddress(kernel32, "GetTickCount64") : nullptr;
    fn = proc != nullptr ? reinterpret_cast<uintptr_t>(proc) : kTickAbsent;
    g_tick_count64.store(fn, std::memory_order_release);
  }
  if (fn != kTickAbsent) return reinterpret_cast<TickCount64Fn>(fn)();
  return zrsync_tick_extend(&g_tick_ext, ReadTickCount);
}

void Sleep(int32_t ms, bool alertable) {
  if (ms < 0) {
    // One day at a time, for ever.
    LARGE_INTEGER day;
    day.QuadPart = -864000000000LL;
    for (;;) NtDelayExecution(alertable ? TRUE : FALSE, &day);
  }
  LARGE_INTEGER interval = nt::RelativeTimeout(static_cast<uint32_t>(ms));
  NtDelayExecution(alertable ? TRUE : FALSE, &interval);
}

}  // namespace zrsync_os
