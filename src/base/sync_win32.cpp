/*
 * Implements the layer's events, sections, threads, page blocks, clocks and sleeps on Windows
 * calls. Millisecond limits pass through RelativeTimeout, and EventWait reduces the native status
 * to signalled, timed out or interrupted. A new thread goes through ThreadProc into
 * zrsync_thread_entry, while its creator keeps the handle for ThreadWait and ThreadClose. TickMs
 * shares two globals between threads: the cached address of GetTickCount64 and the state that
 * extends the 32-bit counter where that function is absent.
 */
#include "base/sync.h"
#include "base/win32_support.h"

namespace {

constexpr NTSTATUS kStatusWait0 = 0x00000000;
constexpr NTSTATUS kStatusAlerted = 0x00000101;
constexpr NTSTATUS kStatusTimeout = 0x00000102;
constexpr NTSTATUS kStatusUserApc = 0x000000C0;

// A relative native timeout: negative, in 100 ns units.
LARGE_INTEGER RelativeTimeout(uint32_t ms) {
  // The value is widened before the multiplication, so large limits do not wrap in 32 bits. 50 ms
  // becomes -500000, and 0 stays 0, which makes a wait return at once.
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  return timeout;
}

DWORD WINAPI ThreadProc(LPVOID record) {
  zrsync_thread_entry(record);
  return 0;
}

// GetTickCount64 exists from Vista on; XP has only the 32-bit counter, extended here.
using TickCount64Fn = ULONGLONG(WINAPI*)();
// These two values share one variable with the function's address, which can be neither 0 nor 1.
constexpr uintptr_t kTickUnknown = 0;
constexpr uintptr_t kTickAbsent = 1;
std::atomic<uintptr_t> g_tick_count64{kTickUnknown};
zrsync_tick_ext_t g_tick_ext;

uint32_t ReadTickCount() {
  return GetTickCount();
}

CRITICAL_SECTION* AsCriticalSection(zrsync_os::Section* section) {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(section->storage), "section storage too small");
  return reinterpret_cast<CRITICAL_SECTION*>(section->storage);
}

}  // namespace

namespace zrsync_os {

// A notification event stays set until EventClear, so one EventSet releases all its waiters and
// later waits pass too. It starts unset.
bool EventCreate(native_t* event) {
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, nt::kNotificationEvent, FALSE);
  if (!NT_SUCCESS(status)) return false;
  *event = handle;
  return true;
}

void EventClose(native_t event) {
  CloseHandle(event);
}
void EventSet(native_t event) {
  NtSetEvent(event, nullptr);
}
void EventClear(native_t event) {
  NtClearEvent(event);
}

// A limit of kZrsyncInfinite or more passes no timeout at all and waits without end. An
// interrupted result means neither that the event was set nor that the time ran out.
int EventWait(native_t event, uint32_t ms, bool alertable) {
  LARGE_INTEGER timeout = RelativeTimeout(ms);
  const NTSTATUS status = NtWaitForSingleObject(event, alertable ? TRUE : FALSE,
                                                ms >= kZrsyncInfinite ? nullptr : &timeout);
  switch (status) {
    case kStatusWait0: return kWaitSignalled;
    case kStatusTimeout: return kWaitTimedOut;
    case kStatusUserApc:
    case kStatusAlerted: return kWaitInterrupted;
    default:
      // A wait that fails outright is not retried at full speed.
      Sleep(1, false);
      return kWaitInterrupted;
  }
}

// Thread ids are multiples of 4, so the low bit is free to tell them from record addresses.
uintptr_t SelfId() {
  return static_cast<uintptr_t>(GetCurrentThreadId()) | 1u;
}

void CpuRelax() {
  YieldProcessor();
}

void SectionInit(Section* section) {
  InitializeCriticalSection(AsCriticalSection(section));
}
void SectionEnter(Section* section) {
  EnterCriticalSection(AsCriticalSection(section));
}
void SectionLeave(Section* section) {
  LeaveCriticalSection(AsCriticalSection(section));
}
void SectionDelete(Section* section) {
  DeleteCriticalSection(AsCriticalSection(section));
}

bool ThreadCreate(void* record, uint32_t stack_size, native_t* thread) {
  // The flag makes the size a reservation; otherwise it would be the initial commit.
  const DWORD flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE handle = CreateThread(nullptr, stack_size, ThreadProc, record, flags, nullptr);
  if (handle == nullptr) return false;
  *thread = handle;
  return true;
}

bool ThreadWait(native_t thread, uint32_t ms) {
  LARGE_INTEGER timeout = RelativeTimeout(ms);
  return NtWaitForSingleObject(thread, FALSE, &timeout) == kStatusWait0;
}

void ThreadClose(native_t thread) {
  CloseHandle(thread);
}

void RaiseOwnPriority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}

void* PagesAlloc(size_t size) {
  PVOID base = nullptr;
  SIZE_T region = size;
  // The null base lets the system choose the address. The call writes the page-rounded size back,
  // hence the local copy in `region`.
  const NTSTATUS status = NtAllocateVirtualMemory(GetCurrentProcess(), &base, 0, &region,
                                                  MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  return NT_SUCCESS(status) ? base : nullptr;
}

// MEM_RELEASE frees the whole reservation and requires a size of 0 and the exact address
// PagesAlloc returned, so the caller's size is ignored.
void PagesFree(void* block, size_t) {
  PVOID base = block;
  SIZE_T region = 0;
  NtFreeVirtualMemory(GetCurrentProcess(), &base, &region, MEM_RELEASE);
}

// Counts 100 ns units since 1601 in UTC. It follows the system clock, so it can jump when that is
// set.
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
    // The lookup happens at run time because a direct import would keep the program from loading
    // on XP.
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
    // One day is 86,400 s of 10,000,000 units each. The loop also resumes after an alertable delay
    // is cut short, so a negative `ms` never returns.
    day.QuadPart = -864000000000LL;
    for (;;) NtDelayExecution(alertable ? TRUE : FALSE, &day);
  }
  // An alertable delay may end early when an APC runs, and the remaining time is not slept.
  LARGE_INTEGER interval = RelativeTimeout(static_cast<uint32_t>(ms));
  NtDelayExecution(alertable ? TRUE : FALSE, &interval);
}

}  // namespace zrsync_os
