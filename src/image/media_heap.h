// Heap memory of the image readers, block codecs and hashers.
//
// Every block these objects take (the objects themselves, their tables, caches and scratch
// buffers, the codec libraries' state) comes from MediaAlloc, so that a failed allocation anywhere
// surfaces as 14 and a test can make the n-th request fail on purpose to walk every such path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "base/owned.h"

// A zero-filled heap block of `size` bytes (at least one byte is taken for 0), or null.
void* MediaAlloc(size_t size);
// Releases a block of MediaAlloc; null does nothing. It is the C runtime's free(), so a HeapPtr
// (base/owned.h) owns a block of MediaAlloc.
void MediaFree(void* block);

// A NUL-terminated copy of `text` on MediaAlloc, or null.
HeapPtr<char16_t[]> MediaCopyText(const char16_t* text);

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

// An array of `T` on MediaAlloc that owns its elements: it grows on request and destroys them with
// itself. A failed growth leaves it as it was.
template <class T>
class MediaArray {
 public:
  MediaArray() = default;
  ~MediaArray() {
    for (uint32_t i = 0; i < size_; ++i) items_[i].~T();
    MediaFree(items_);
  }
  MediaArray(const MediaArray&) = delete;
  MediaArray& operator=(const MediaArray&) = delete;

  uint32_t size() const { return size_; }
  T& operator[](uint32_t index) { return items_[index]; }
  const T& operator[](uint32_t index) const { return items_[index]; }

  // Grows to exactly `count` elements, the new ones value-initialised; false without memory.
  [[nodiscard]] bool Resize(uint32_t count) {
    if (count <= size_) return true;
    if (count > capacity_ && !Reserve(count)) return false;
    for (uint32_t i = size_; i < count; ++i) new (&items_[i]) T();
    size_ = count;
    return true;
  }
  // Appends one element, growing by a quarter and three at a time; false without memory.
  [[nodiscard]] bool Append(T value) {
    if (size_ == capacity_ && !Reserve(capacity_ + capacity_ / 4 + 3)) return false;
    new (&items_[size_]) T(std::move(value));
    ++size_;
    return true;
  }

 private:
  bool Reserve(uint32_t capacity) {
    if (capacity > SIZE_MAX / sizeof(T)) return false;
    T* grown = static_cast<T*>(MediaAlloc(sizeof(T) * size_t{capacity}));
    if (grown == nullptr) return false;
    for (uint32_t i = 0; i < size_; ++i) {
      new (&grown[i]) T(std::move(items_[i]));
      items_[i].~T();
    }
    MediaFree(items_);
    items_ = grown;
    capacity_ = capacity;
    return true;
  }

  T* items_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};
