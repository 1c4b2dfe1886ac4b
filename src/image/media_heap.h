// Heap memory of the image readers, block codecs and hashers.
//
// Every block these objects take (the objects themselves, their tables, caches and scratch
// buffers, the codec libraries' state) comes from MediaAlloc, so that a failed allocation anywhere
// surfaces as 14 and a test can make the n-th request fail on purpose to walk every such path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// A zero-filled heap block of `size` bytes (at least one byte is taken for 0), or null.
void* MediaAlloc(size_t size);
// Releases a block of MediaAlloc; null does nothing.
void MediaFree(void* block);

// Fault injection for tests: after `countdown` more successful requests, every request fails
// until this is called again; a negative countdown (the default) never fails. Not thread-safe
// against concurrent readers; tests call it from the thread that uses the readers.
void SetMediaAllocFailure(int64_t countdown);

// Base for the concrete classes of this library that are created with `new (std::nothrow)`: their
// memory comes from MediaAlloc, so creation failure is a null result. Plain `new` does not compile
// on purpose.
struct MediaHeapObject {
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return MediaAlloc(size);
  }
  static void operator delete(void* p) noexcept { MediaFree(p); }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { MediaFree(p); }
};
