// The lock: ownership handed to waiters in arrival order, one compare-and-swap when uncontended.
#include "base/sync_internal.h"

using namespace zrsync_detail;

namespace {

zrsync_lock_t g_keyed_locks[16];

// A thread queued on a lock, on its own stack. `link` is the next older waiter's record, or for
// the oldest waiter the owner's thread id.
struct alignas(8) LockWaiter {
  uintptr_t tid = 0;
  std::atomic<uintptr_t> link{0};
  zrsync_waiter_t waiter;
};

zrsync_lock_t* KeyedLock(const void* address) {
  const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  return &g_keyed_locks[WangHash(key) & 15u];
}

}  // namespace

void zrsync_lock(zrsync_lock_t* lock) {
  EnsureState();
  const uintptr_t me = zrsync_os::SelfId();
  uintptr_t word = 0;
  if (lock->word.compare_exchange_strong(word, me, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    lock->owner.store(me, std::memory_order_relaxed);
    return;
  }
  LockWaiter record;
  record.tid = me;
  for (;;) {
    if (word == 0) {
      if (lock->word.compare_exchange_weak(word, me, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        lock->owner.store(me, std::memory_order_relaxed);
        return;
      }
      continue;
    }
    record.link.store(word, std::memory_order_relaxed);
    if (lock->word.compare_exchange_weak(word, reinterpret_cast<uintptr_t>(&record),
                                         std::memory_order_release, std::memory_order_relaxed)) {
      break;
    }
  }
  // The unlocking owner hands the lock over directly: once woken, it is ours.
  zrsync_wait(&record.waiter, kZrsyncInfinite, false);
  zrsync_event_release(record.waiter.event);
  lock->owner.store(me, std::memory_order_relaxed);
}

void zrsync_unlock(zrsync_lock_t* lock) {
  const uintptr_t me = lock->owner.load(std::memory_order_relaxed);
  lock->owner.store(0, std::memory_order_relaxed);
  uintptr_t word = me;
  if (lock->word.compare_exchange_strong(word, 0, std::memory_order_release,
                                         std::memory_order_acquire)) {
    return;
  }
  for (;;) {
    // Find the oldest waiter (the one whose link holds our id) and the pointer that points to it.
    std::atomic<uintptr_t>* ref = &lock->word;
    auto* oldest = reinterpret_cast<LockWaiter*>(word);
    for (uintptr_t link = oldest->link.load(std::memory_order_acquire); link != me;
         link = oldest->link.load(std::memory_order_acquire)) {
      ref = &oldest->link;
      oldest = reinterpret_cast<LockWaiter*>(link);
    }
    // It becomes the owner: its id takes its place, so it is now held with one waiter less.
    uintptr_t expected = reinterpret_cast<uintptr_t>(oldest);
    if (ref->compare_exchange_strong(expected, oldest->tid, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      zrsync_wake(&oldest->waiter);
      return;
    }
    // Only the word itself can change under us, when a newer waiter arrived.
    word = lock->word.load(std::memory_order_acquire);
  }
}

void zrsync_keyed_lock(const void* address) {
  zrsync_lock(KeyedLock(address));
}
void zrsync_keyed_unlock(const void* address) {
  zrsync_unlock(KeyedLock(address));
}
