#include "base/pool.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Trailer {
  Trailer* next;
  void* base;
};

constexpr uint64_t kTrailerSize = sizeof(Trailer);

}  // namespace

const malloc_i_ops zr_mp_c::kOps = {&zr_mp_c::pool_alloc};
const malloc_i_ops zr_heap_ma_c::kOps = {&zr_heap_ma_c::heap_alloc};

zr_mp_c::zr_mp_c() : malloc_i{&kOps}, zr_mp_base_t{nullptr, 0} {}

zr_mp_c::~zr_mp_c() {
  free_all();
}

void* zr_mp_c::pool_alloc(malloc_i* self, uint32_t size) {
  zr_mp_c* pool = static_cast<zr_mp_c*>(self);
  const uint64_t rounded = (uint64_t{size} + sizeof(void*) - 1) & ~uint64_t{sizeof(void*) - 1};
  // The size type is 32 bits wide in every build: a block whose rounded size plus trailer does not
  // fit it is refused like an exhausted heap.
  if (rounded + kTrailerSize > 0xFFFFFFFFu) {
    ++pool->failures;
    return nullptr;
  }
  auto* block =
      static_cast<unsigned char*>(std::malloc(static_cast<size_t>(rounded + kTrailerSize)));
  if (block == nullptr) {
    ++pool->failures;
    return nullptr;
  }
  auto* trailer = reinterpret_cast<Trailer*>(block + rounded);
  trailer->base = block;
  void* expected = __atomic_load_n(&pool->head, __ATOMIC_ACQUIRE);
  do {
    trailer->next = static_cast<Trailer*>(expected);
  } while (!__atomic_compare_exchange_n(&pool->head, &expected, static_cast<void*>(trailer), true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  std::memset(block, 0, size);
  return block;
}

void zr_mp_c::free_all() {
  auto* trailer = static_cast<Trailer*>(head);
  head = nullptr;
  while (trailer != nullptr) {
    Trailer* next = trailer->next;
    std::free(trailer->base);
    trailer = next;
  }
}

zr_heap_ma_c::zr_heap_ma_c() : malloc_i{&kOps} {}

void* zr_heap_ma_c::heap_alloc(malloc_i*, uint32_t size) {
  // Same refusal rule as the pools, so that the failure pass-on size fails here too.
  if (uint64_t{size} + kTrailerSize > 0xFFFFFFFFu) return nullptr;
  return std::calloc(size == 0 ? 1 : size, 1);
}

void PassFailureOn(const zr_mp_c& scratch, malloc_i* caller) {
  if (scratch.failures != 0 && caller != nullptr) (void)caller->alloc(kAllocFailSize);
}
