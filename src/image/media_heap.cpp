/*
 * Zero-filled allocation on the C runtime heap, with a process-wide countdown that can make
 * requests fail.
 */
#include "image/media_heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/text_util.h"

namespace {

// Requests left before failures start; negative: never fail.
std::atomic<int64_t> g_failCountdown{-1};

}  // namespace

void* MediaAlloc(size_t size) {
  int64_t left = g_failCountdown.load(std::memory_order_relaxed);
  // With a countdown of 2, two requests succeed; the count then stays at 0 and later ones fail.
  if (left >= 0) {
    if (left == 0) return nullptr;
    g_failCountdown.store(left - 1, std::memory_order_relaxed);
  }
  // A zero-size calloc may return null, which would look like a failed allocation.
  return std::calloc(size == 0 ? 1 : size, 1);
}

void MediaFree(void* block) {
  std::free(block);
}

HeapPtr<char16_t[]> MediaCopyText(const char16_t* text) {
  const size_t n = wtext_len(text);
  HeapPtr<char16_t[]> copy(static_cast<char16_t*>(MediaAlloc((n + 1) * sizeof(char16_t))));
  // The zero-filled block already supplies the terminator.
  if (copy != nullptr) std::memcpy(copy.get(), text, n * sizeof(char16_t));
  return copy;
}

void SetMediaAllocFailure(int64_t countdown) {
  g_failCountdown.store(countdown, std::memory_order_relaxed);
}
