// Waiters and the pool of native events they park on.
#include "base/sync_internal.h"

using namespace zrsync_detail;

namespace zrsync_detail {

// Takes the next ticket and spins until it is served, so threads enter in arrival order. The owner
// is recorded only once the bucket is held.
void BucketLock(Bucket* bucket) {
  // A ticket of 2047 is followed by 0: the add carries into bit 31, which the 11-bit mask drops.
  const uint32_t word = bucket->ticket.fetch_add(1u << 20, std::memory_order_relaxed);
  const uint32_t mine = (word >> 20) & 0x7FFu;
  while (((bucket->ticket.load(std::memory_order_acquire) >> 8) & 0x7FFu) != mine) {
    zrsync_os::CpuRelax();
  }
  bucket->owner.store(zrsync_os::SelfId(), std::memory_order_relaxed);
}

void BucketUnlock(Bucket* bucket) {
  bucket->owner.store(0, std::memory_order_relaxed);
  // Other threads may add tickets to the same word meanwhile, so only the serving field is
  // replaced, by compare-and-swap. Masking turns 2047 + 1 into 0 and keeps the carry out of the
  // neighbouring bits.
  uint32_t word = bucket->ticket.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t serving = ((word >> 8) + 1u) & 0x7FFu;
    const uint32_t next = (word & ~(0x7FFu << 8)) | (serving << 8);
    if (bucket->ticket.compare_exchange_weak(word, next, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      return;
    }
  }
}

void DestroyEvent(zrsync_event_t* event) {
  zrsync_os::EventClose(event->handle);
  SyncDelete(event);
}

}  // namespace zrsync_detail

namespace {

// The mask works as a modulo because the bucket count is a power of two.
uint32_t OwnBucket() {
  return WangHash(static_cast<uint32_t>(zrsync_os::SelfId())) & (kBucketCount - 1);
}

zrsync_event_t* AcquireEvent(uint32_t* bucket_index) {
  SyncState* state = EnsureState();
  if (state == nullptr) return nullptr;
  const uint32_t index = OwnBucket();
  Bucket* bucket = &state->buckets[index];
  BucketLock(bucket);
  zrsync_event_t* event = bucket->free;
  if (event != nullptr) bucket->free = event->link;
  BucketUnlock(bucket);
  // A new event is created after the bucket is unlocked, so threads spinning on it don't wait for
  // a system call.
  if (event == nullptr) {
    event = SyncNew<zrsync_event_t>();
    if (event == nullptr) return nullptr;
    if (!zrsync_os::EventCreate(&event->handle)) {
      SyncDelete(event);
      return nullptr;
    }
  }
  event->link = nullptr;
  if (bucket_index != nullptr) *bucket_index = index;
  return event;
}

}  // namespace

int zrsync_wait(zrsync_waiter_t* waiter, uint32_t timeout_ms, bool alertable) {
  // The event must be in place before the count becomes -1, because a waker that sees -1 reads it
  // at once.
  if (waiter->count.load(std::memory_order_acquire) == 0 && waiter->event == nullptr) {
    waiter->event = AcquireEvent(&waiter->bucket);
  }
  int32_t count = 0;
  if (!waiter->count.compare_exchange_strong(count, -1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    return 1;  // woken before the wait
  }
  bool unlimited = timeout_ms >= kZrsyncInfinite;
  const uint64_t deadline = unlimited ? 0 : zr_tick_ms() + timeout_ms;
  for (;;) {
    uint32_t slice = kZrsyncInfinite;
    if (!unlimited) {
      // The time left is recomputed on every pass, so an interrupted wait doesn't extend the
      // deadline.
      const uint64_t now = zr_tick_ms();
      slice = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    }
    if (waiter->event != nullptr) {
      if (zrsync_os::EventWait(waiter->event->handle, slice, alertable) ==
          zrsync_os::kWaitSignalled) {
        waiter->count.load(std::memory_order_acquire);  // pairs with the waker's increment
        return 1;
      }
    } else {
      // No event: the waker marks the end of its wake by a second increment (see zrsync_wake).
      if (waiter->count.load(std::memory_order_acquire) > 0) return 1;
      zrsync_os::Sleep(static_cast<int32_t>(slice < 20 ? slice : 20), alertable);
      if (waiter->count.load(std::memory_order_acquire) > 0) return 1;
    }
    if (!unlimited && zr_tick_ms() >= deadline) {
      // Moving -1 back to 0 withdraws the wait. If it fails, a waker has already changed the count
      // and may still be using this record, so returning now would be too early.
      count = -1;
      if (waiter->count.compare_exchange_strong(count, 0, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        return 0;
      }
      unlimited = true;  // a wake is under way: it will come
    }
  }
}

void zrsync_wake(zrsync_waiter_t* waiter) {
  // From 0 the count becomes 1 and the later wait returns at once; from -1 it becomes 0 and the
  // parked thread still has to be signalled.
  if (waiter->count.fetch_add(1, std::memory_order_acq_rel) != -1) return;
  zrsync_event_t* event = waiter->event;
  if (event != nullptr) {
    zrsync_os::EventSet(event->handle);
  } else {
    // A polling waiter may leave (and its record go) as soon as it sees this; nothing of the
    // record is touched after it.
    waiter->count.fetch_add(1, std::memory_order_release);
  }
}

zrsync_event_t* zrsync_event_acquire() {
  return AcquireEvent(nullptr);
}

void zrsync_event_release(zrsync_event_t* event) {
  if (event == nullptr) return;
  // The event is manual reset and would stay signalled, ending its next user's wait at once.
  zrsync_os::EventClear(event->handle);
  event->bound.store(0, std::memory_order_relaxed);
  event->fired.store(0, std::memory_order_relaxed);
  event->bind_node.callback.store(nullptr, std::memory_order_relaxed);
  SyncState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) {
    DestroyEvent(event);  // the pool is gone (process exit)
    return;
  }
  // The event joins the bucket of the releasing thread, which need not be the one it was taken
  // from.
  Bucket* bucket = &state->buckets[OwnBucket()];
  BucketLock(bucket);
  event->link = bucket->free;
  bucket->free = event;
  BucketUnlock(bucket);
}

void* zrsync_event_handle(zrsync_event_t* event) {
  return event->handle;
}
