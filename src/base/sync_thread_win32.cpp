// Threads are native threads, waited on through their handles; sections are critical sections.
#include "base/sync.h"
#include "base/sync_os.h"
#include "base/win32_support.h"

namespace {

DWORD WINAPI ThreadProc(LPVOID record) {
  zrsync_thread_entry(record);
  return 0;
}

CRITICAL_SECTION* AsCriticalSection(zrsync_os::Section* section) {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(section->storage), "section storage too small");
  return reinterpret_cast<CRITICAL_SECTION*>(section->storage);
}

}  // namespace

namespace zrsync_os {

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
  // Without this flag CreateThread takes the size as the amount to commit at once, not to reserve.
  // Size 0 leaves the default.
  const DWORD flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE handle = CreateThread(nullptr, stack_size, ThreadProc, record, flags, nullptr);
  if (handle == nullptr) return false;
  *thread = handle;
  return true;
}

// A thread handle stays signalled once the thread has ended, so repeated waits keep succeeding. A
// timeout and a failed wait both give false.
bool ThreadWait(native_t thread, uint32_t ms) {
  LARGE_INTEGER timeout = nt::RelativeTimeout(ms);
  return NtWaitForSingleObject(thread, FALSE, &timeout) == nt::kStatusWait0;
}

// Closing the handle does not stop the thread, so ReapRecord may do it while the thread is still
// on its way out.
void ThreadClose(native_t thread) {
  CloseHandle(thread);
}

// zrsync_thread_entry calls this after the thread's function has returned, so just the exit
// function and the exit record run at this priority.
void RaiseOwnPriority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}

}  // namespace zrsync_os
