// Waiters and pooled events: one-shot wake-ups for one waiting thread.
#pragma once

#include <atomic>
#include <cstdint>

// A timeout of this many milliseconds or more never expires.
constexpr uint32_t kZrsyncInfinite = 0x7FFFFFFFu;

// A pooled native event (manual reset). Opaque; see zrsync_event_acquire.
struct zrsync_event_t;

// A one-shot wake-up for one thread. `count` is 0 idle, -1 while a thread waits, 1 or more once
// woken before the wait. Start from a zeroed record for every wait.
struct zrsync_waiter_t {
  std::atomic<int32_t> count{0};
  uint32_t bucket = 0;              // event pool bucket the event came from
  zrsync_event_t* event = nullptr;  // the event the wait parks on; null until needed
};

// Waits until `waiter` is woken or `timeout_ms` passed: 1 woken, 0 timed out. A wake that came
// first makes it return 1 at once, without an event. An alertable wait lets the system deliver
// queued asynchronous calls meanwhile (Windows) and then goes on waiting. Afterwards the caller
// hands `waiter->event` back with zrsync_event_release. When no event can be had at all, the
// wait still works by re-checking in slices of at most 20 ms.
int zrsync_wait(zrsync_waiter_t* waiter, uint32_t timeout_ms, bool alertable);

// Wakes `waiter`. One wake per wait: callers that may race several wakes guard them themselves.
void zrsync_wake(zrsync_waiter_t* waiter);

// Takes an event node from the calling thread's pool bucket, creating one when the bucket is
// empty; null when none can be had. The event is not signalled.
zrsync_event_t* zrsync_event_acquire();
// Clears the event and returns it to the calling thread's bucket. Null is ignored.
void zrsync_event_release(zrsync_event_t* event);
// The native object, for waits on several objects at once: a Windows event handle; on POSIX an
// eventfd descriptor (cast to void*) that polls readable while the event is signalled.
void* zrsync_event_handle(zrsync_event_t* event);
