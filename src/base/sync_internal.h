// What the sync files share among themselves and nobody else uses: the layer's memory, its
// shared state (event pool buckets, thread registry) and the pin helpers. Included only by
// src/base/sync_*.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "base/sync.h"
#include "base/sync_os.h"

// A pooled event node. The bind callback node comes first so that the callback finds its node.
struct zrsync_event_t {
  pin_callback_t bind_node;
  zrsync_event_t* link = nullptr;  // next free node in its bucket
  zrsync_os::native_t handle = nullptr;
  std::atomic<uint8_t> bound{0};
  std::atomic<uint8_t> fired{0};
};
static_assert(std::is_standard_layout<zrsync_event_t>::value, "bind_node must be at offset 0");

namespace zrsync_detail {

using zrsync_os::native_t;

// ---- Memory (sync_state.cpp) --------------------------------------------------------------------
// Blocks of a page or more come from the system's page allocator, smaller ones from the C heap.
// Both hand out zeroed memory.

void* SyncAlloc(size_t size);
void SyncFree(void* block, size_t size);

template <typename T>
T* SyncNew() {
  void* block = SyncAlloc(sizeof(T));
  return block != nullptr ? new (block) T() : nullptr;
}

template <typename T>
void SyncDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  SyncFree(object, sizeof(T));
}

// Thomas Wang's 32-bit integer hash.
inline uint32_t WangHash(uint32_t x) {
  x = x * 32767u - 1u;
  x ^= x >> 12;
  x *= 5u;
  x ^= x >> 4;
  x *= 2057u;
  x ^= x >> 16;
  return x;
}

// ---- Shared state (sync_state.cpp) ------------------------------------------------------------

constexpr uint32_t kBucketCount = 32;

// One event pool bucket, a cache line of its own (the state starts on a 64-byte boundary). The
// ticket word holds the next ticket in bits 20-30 and the ticket being served in bits 8-18, each
// wrapping within its 11 bits.
struct BucketFields {
  std::atomic<uintptr_t> owner{0};
  std::atomic<uint32_t> ticket{0};
  zrsync_event_t* free = nullptr;
};
struct Bucket : BucketFields {
  unsigned char padding[64 - sizeof(BucketFields)];
};
static_assert(sizeof(Bucket) == 64, "buckets are 64 bytes apart");

enum : uint8_t { kCreating = 0, kHasThread = 1, kNoThread = 2 };

struct ThreadRecord {
  ThreadRecord* next = nullptr;
  zr_thread_fn fn = nullptr;
  void* arg = nullptr;
  zr_thread_fn exit_fn = nullptr;
  void* exit_arg = nullptr;
  native_t handle = nullptr;
  uint8_t creation = kCreating;              // under the registry section
  std::atomic<uint32_t> exit_generation{0};  // 0 while the function runs
};

struct SyncState {
  Bucket buckets[kBucketCount];
  void* base = nullptr;  // the allocation, to release it
  size_t size = 0;
  uint32_t registered = 0;  // under the section
  uint32_t exited = 0;      // under the section
  std::atomic<uint32_t> generation{1};
  ThreadRecord* head = nullptr;  // under the section
  zrsync_os::Section section;
};

extern std::atomic<SyncState*> g_state;

// The state, made on first use; null when it cannot be had (no memory, or taken down at exit).
SyncState* EnsureState();

// ---- Event pool (sync_event.cpp) --------------------------------------------------------------

void BucketLock(Bucket* bucket);
void BucketUnlock(Bucket* bucket);
void DestroyEvent(zrsync_event_t* event);

// ---- Waits woken by racing callbacks -----------------------------------------------------------

// A waiter that several callbacks may race to wake: whoever comes first wakes it, once.
struct OnceWaiter {
  zrsync_waiter_t waiter;
  std::atomic<int32_t> woken{0};
};

inline void WakeOnce(OnceWaiter* once) {
  if (once->woken.exchange(1, std::memory_order_acq_rel) == 0) zrsync_wake(&once->waiter);
}

// ---- Pin helpers (sync_pin.cpp) ---------------------------------------------------------------

// Attaches `node` to `pin`, or runs its callback at once when the pin is set already.
void AttachOrRun(pin_i* pin, pin_callback_t* node);
// Detaches `node`, or waits until its callback, which could not be stopped, is done with it.
void Detach(pin_i* pin, pin_callback_t* node);

// ---- Thread registry (sync_thread.cpp) --------------------------------------------------------

// Process exit has begun: the id of the thread running the exit callbacks, 0 before.
extern std::atomic<uintptr_t> g_exiting_thread;

}  // namespace zrsync_detail
