// Ownership as a type. A block of the heap allocator (`zr_heap_ma_c`, malloc) is owned by a
// `HeapPtr`; a reference-counted object (one with a `Release` operation: the media, the process
// launcher) by a `RefPtr`; an object made with new by a plain `std::unique_ptr`. Whatever leaves
// a function early, the owner releases it exactly once. Pool blocks have no owner of their own:
// the pool releases them together.
#pragma once

#include <cstdlib>
#include <memory>

struct FreeHeapBlock {
  void operator()(void* p) const { std::free(p); }
};
// A block from the C runtime heap, released with free().
template <class T>
using HeapPtr = std::unique_ptr<T, FreeHeapBlock>;

struct ReleaseRef {
  template <class T>
  void operator()(T* p) const {
    p->Release();
  }
};
// One reference to a reference-counted object, dropped with Release().
template <class T>
using RefPtr = std::unique_ptr<T, ReleaseRef>;
