// Allocators. Every operation that hands back memory of a size known only at run time takes a
// `malloc_i` and allocates its result from it; the caller picks the lifetime by picking the
// allocator:
//   - `zr_mp_c` / `UtPool`: a pool, normally a local object; everything taken from it is released
//     together when the pool is destroyed (or on `free_all`), never one block at a time;
//   - `zr_heap_ma_c`: the C runtime heap; the owner releases each block with free().
// Every block reads as zero over the requested size. Allocation failure is a null result; pools
// count their failures.
#pragma once

#include <cstddef>
#include <cstdint>

struct malloc_i;

// The operations table of `malloc_i`; the declaration order is the slot order.
struct malloc_i_ops {
  void* (*alloc)(malloc_i* self, uint32_t size);
};

// The allocator interface: a C-compatible record whose first word points at its operations table,
// so that plain functions and classes share it.
struct malloc_i {
  const malloc_i_ops* ops;
  void* alloc(uint32_t size) { return ops->alloc(this, size); }
};

// A request that no allocator of either build can satisfy: rounded up and with the block trailer
// added it no longer fits the 32-bit size type, so pools and the heap allocator refuse it (and
// pools count it). Used to pass a failure on to a caller's allocator.
constexpr uint32_t kAllocFailSize = 0xFFFFFFFFu;

// The plain state of a pool.
struct zr_mp_base_t {
  void* head;         // trailer of the block allocated last; null when empty
  uint32_t failures;  // requests this pool could not satisfy since construction
};

// The pool. Each alloc is one heap block of R + T bytes (R = size rounded up to the pointer size,
// T = a trailer of two pointers: the previous trailer and the block's start). Linking a block is
// lock-free, so several threads may allocate from one pool at once; `free_all` and destruction
// must run when nobody allocates from it or uses its memory any more.
class zr_mp_c : public malloc_i, public zr_mp_base_t {
 public:
  zr_mp_c();
  ~zr_mp_c();
  zr_mp_c(const zr_mp_c&) = delete;
  zr_mp_c& operator=(const zr_mp_c&) = delete;

  // Releases every block; the pool can be used again. `failures` is kept.
  void free_all();
  uint32_t failure_count() const { return failures; }

  static void* pool_alloc(malloc_i* self, uint32_t size);
  static const malloc_i_ops kOps;
};

// The pool type in which the user-text operations return their texts.
class UtPool : public zr_mp_c {};

// The C runtime heap as a `malloc_i`: zero-filled blocks released by their owner with free().
// Stateless; make one on the stack where needed.
class zr_heap_ma_c : public malloc_i {
 public:
  zr_heap_ma_c();
  static void* heap_alloc(malloc_i* self, uint32_t size);
  static const malloc_i_ops kOps;
};

// Passes a failure recorded in a function's scratch pool on to the caller's allocator: when
// `scratch` counted any failure, `caller` is asked for an impossible size so that it counts one
// too. A null caller does nothing.
void PassFailureOn(const zr_mp_c& scratch, malloc_i* caller);
