// The platform primitives under the portable algorithms, one group per concept, each implemented
// by the NAME_win32.cpp / NAME_posix.cpp pair named above it; declared here so that both sides
// share one contract. Only the sync files build on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sync_event.h"

namespace zrsync_os {

using native_t = void*;

// ---- Events (sync_event) ----------------------------------------------------------------------

// A manual-reset event, created not signalled.
bool EventCreate(native_t* event);
void EventClose(native_t event);
void EventSet(native_t event);
void EventClear(native_t event);
enum : int { kWaitTimedOut = 0, kWaitSignalled = 1, kWaitInterrupted = 2 };
// Waits up to `ms` (kZrsyncInfinite: no limit) for the event; an alertable wait may end early
// with kWaitInterrupted.
int EventWait(native_t event, uint32_t ms, bool alertable);

// ---- Thread identity (sync_lock) --------------------------------------------------------------

// The calling thread's id: never 0 and always odd, so that it cannot be taken for the address of
// a waiter record.
uintptr_t SelfId();
// A hint inside spin loops.
void CpuRelax();

// ---- Threads (sync_thread) --------------------------------------------------------------------

// A plain mutual-exclusion section for short updates (a critical section on Windows).
struct Section {
  alignas(8) unsigned char storage[48];
};
void SectionInit(Section* section);
void SectionEnter(Section* section);
void SectionLeave(Section* section);
void SectionDelete(Section* section);

// Starts a thread that runs zrsync_thread_entry(record); `stack_size` 0 is the default.
bool ThreadCreate(void* record, uint32_t stack_size, native_t* thread);
// True once the thread has ended; waits up to `ms` (0: only looks).
bool ThreadWait(native_t thread, uint32_t ms);
// Lets go of the thread (it may still be finishing).
void ThreadClose(native_t thread);
// Raises the calling thread's priority so that it finishes quickly.
void RaiseOwnPriority();

// ---- Memory (sync_state) ----------------------------------------------------------------------

// Whole pages, for the layer's blocks of 4096 bytes or more.
void* PagesAlloc(size_t size);
void PagesFree(void* block, size_t size);

// ---- Clocks (sync_clock) ----------------------------------------------------------------------

uint64_t TimeNow();
uint64_t TickMs();
// Sleeps `ms` milliseconds, forever when negative. An alertable sleep lets queued asynchronous
// calls run (Windows) and may end early after them.
void Sleep(int32_t ms, bool alertable);

}  // namespace zrsync_os

// The body of every thread ThreadCreate starts (sync_thread.cpp).
void zrsync_thread_entry(void* record);
