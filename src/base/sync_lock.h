// The lock: a small lock that hands ownership to its waiters in arrival order, and the keyed
// locks for one-time initialisations.
#pragma once

#include <atomic>
#include <cstdint>

// Zero is unlocked. `owner` is the holder's thread id, written once it holds the lock. `word` is
// 0 when free, the holder's thread id while nobody waits, and otherwise the address of the newest
// waiter record. Not recursive; whoever locks unlocks. An uncontended lock or unlock is one
// compare-and-swap.
struct zrsync_lock_t {
  std::atomic<uintptr_t> owner{0};
  std::atomic<uintptr_t> word{0};
};

void zrsync_lock(zrsync_lock_t* lock);
void zrsync_unlock(zrsync_lock_t* lock);

// One of 16 process-wide locks, picked by hashing the address: for one-time initialisations of
// objects that have no lock of their own.
void zrsync_keyed_lock(const void* address);
void zrsync_keyed_unlock(const void* address);
