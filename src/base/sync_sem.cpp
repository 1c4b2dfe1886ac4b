// The counting semaphore: units handed to waiters in arrival order.
#include "base/sync_internal.h"

using namespace zrsync_detail;

// A semaphore waiter, on the waiting thread's stack.
struct zrsync_sem_waiter_t : OnceWaiter {
  zrsync_sem_waiter_t* older = nullptr;
  zrsync_sem_waiter_t* newer = nullptr;
  bool granted = false;  // under the semaphore's lock
};

namespace {

// A semaphore waiter's cancel callback.
struct SemCancelNode {
  pin_callback_t node;
  zrsync_sem_waiter_t* waiter;
};

void SemCancelled(pin_callback_t* node) {
  WakeOnce(reinterpret_cast<SemCancelNode*>(node)->waiter);
  node->callback.store(nullptr, std::memory_order_release);
}

void UnlinkSemWaiter(zrsync_sem_t* sem, zrsync_sem_waiter_t* waiter) {
  if (waiter->older != nullptr) {
    waiter->older->newer = waiter->newer;
  } else {
    sem->oldest = waiter->newer;
  }
  if (waiter->newer != nullptr) {
    waiter->newer->older = waiter->older;
  } else {
    sem->newest = waiter->older;
  }
  waiter->older = waiter->newer = nullptr;
}
}  // namespace

void zrsync_sem_post(zrsync_sem_t* sem) {
  int32_t count = sem->count.load(std::memory_order_relaxed);
  // A negative count means queued waiters, so the count is raised without the lock only while it
  // is zero or more.
  while (count >= 0) {
    if (sem->count.compare_exchange_weak(count, count + 1, std::memory_order_release,
                                         std::memory_order_relaxed)) {
      return;
    }
  }
  zrsync_lock(&sem->lock);
  // The old value decides: from -2 the count goes to -1 and the older of two waiters gets the
  // unit. If waiters gave up meanwhile and the count is back at 0, this just adds a unit.
  if (sem->count.fetch_add(1, std::memory_order_acq_rel) < 0) {
    zrsync_sem_waiter_t* waiter = sem->oldest;
    UnlinkSemWaiter(sem, waiter);
    waiter->granted = true;
    // The waiter has to take the lock before it returns, so waking it under the lock keeps its
    // stack record alive during this call.
    WakeOnce(waiter);
  }
  zrsync_unlock(&sem->lock);
}

bool zrsync_sem_wait(zrsync_sem_t* sem, pin_i* cancel, uint32_t timeout_ms) {
  int32_t count = sem->count.load(std::memory_order_relaxed);
  while (count >= 1) {
    if (sem->count.compare_exchange_weak(count, count - 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return true;
    }
  }
  zrsync_lock(&sem->lock);
  // Counting down and queueing share one hold of the lock, so a post that finds the count negative
  // also finds a waiter listed. An old value of 1 or more means a unit arrived after the loop
  // above gave up.
  if (sem->count.fetch_sub(1, std::memory_order_acq_rel) >= 1) {
    zrsync_unlock(&sem->lock);
    return true;
  }
  zrsync_sem_waiter_t self;
  self.older = sem->newest;
  if (sem->newest != nullptr) {
    sem->newest->newer = &self;
  } else {
    sem->oldest = &self;
  }
  sem->newest = &self;
  zrsync_unlock(&sem->lock);

  SemCancelNode cancel_node{{}, &self};
  if (cancel != nullptr) {
    cancel_node.node.callback.store(SemCancelled, std::memory_order_relaxed);
    AttachOrRun(cancel, &cancel_node.node);
  }
  zrsync_wait(&self.waiter, timeout_ms, false);
  if (cancel != nullptr) Detach(cancel, &cancel_node.node);

  zrsync_lock(&sem->lock);
  const bool granted = self.granted;
  // `granted` decides, not the reason the wait ended: a unit handed over just after a timeout or
  // cancel is kept. Otherwise the waiter unlinks itself and takes back its decrement, for example
  // from -1 to 0.
  if (!granted) {
    UnlinkSemWaiter(sem, &self);
    sem->count.fetch_add(1, std::memory_order_acq_rel);
  }
  zrsync_unlock(&sem->lock);
  zrsync_event_release(self.waiter.event);
  return granted;
}
