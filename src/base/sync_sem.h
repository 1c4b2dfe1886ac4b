// The counting semaphore with first-come-first-served waiters.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/sync_lock.h"
#include "base/sync_pin.h"

struct zrsync_sem_waiter_t;

// A counting semaphore; waiters are served in arrival order. `count` is the number of units, or
// minus the number of waiters. Zero-initialised it holds no unit.
struct zrsync_sem_t {
  zrsync_lock_t lock;
  zrsync_sem_waiter_t* oldest = nullptr;
  zrsync_sem_waiter_t* newest = nullptr;
  std::atomic<int32_t> count{0};
};

// Adds one unit, or hands it to the oldest waiter.
void zrsync_sem_post(zrsync_sem_t* sem);
// Takes one unit, waiting up to `timeout_ms` or until the optional `cancel` pin is set; true when
// a unit was taken.
bool zrsync_sem_wait(zrsync_sem_t* sem, pin_i* cancel, uint32_t timeout_ms);
