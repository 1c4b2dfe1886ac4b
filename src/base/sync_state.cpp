// The layer's memory and its shared state: the event pool buckets and the thread registry, made
// on first use (and at static initialisation) and taken down at process exit.
#include <cstdlib>
#include <new>

#include "base/sync_internal.h"

namespace zrsync_detail {

namespace {

constexpr size_t kPageBlock = 4096;
constexpr size_t kStateBlockSize = 2228;
static_assert(sizeof(SyncState) + 63 <= kStateBlockSize, "the state fits its block");

// Set when the state was taken down at exit: from then on it is not made again, and waits fall
// back on polling.
std::atomic<bool> g_state_gone{false};

// Hands every pooled event of `state` back to the system.
void DestroyPooledEvents(SyncState* state) {
  for (Bucket& bucket : state->buckets) {
    BucketLock(&bucket);
    zrsync_event_t* event = bucket.free;
    bucket.free = nullptr;
    BucketUnlock(&bucket);
    while (event != nullptr) {
      zrsync_event_t* next = event->link;
      DestroyEvent(event);
      event = next;
    }
  }
}

void TearDownState() {
  zr_threads_shutdown();
  SyncState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return;
  g_state_gone.store(true, std::memory_order_release);
  g_state.store(nullptr, std::memory_order_release);
  zrsync_os::SectionDelete(&state->section);
  DestroyPooledEvents(state);
  void* base = state->base;
  const size_t size = state->size;
  state->~SyncState();
  SyncFree(base, size);
}

}  // namespace

std::atomic<SyncState*> g_state{nullptr};

void* SyncAlloc(size_t size) {
  if (size >= kPageBlock) return zrsync_os::PagesAlloc(size);
  return std::calloc(1, size);
}

void SyncFree(void* block, size_t size) {
  if (block == nullptr) return;
  if (size >= kPageBlock) {
    zrsync_os::PagesFree(block, size);
  } else {
    std::free(block);
  }
}

SyncState* EnsureState() {
  SyncState* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr || g_state_gone.load(std::memory_order_acquire)) return state;
  void* base = SyncAlloc(kStateBlockSize);
  // Without the state nothing is pooled: locks and waits still work by polling, threads cannot
  // be registered, and the next use tries again.
  if (base == nullptr) return nullptr;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + 63) & ~uintptr_t{63};
  state = new (reinterpret_cast<void*>(aligned)) SyncState();
  state->base = base;
  state->size = kStateBlockSize;
  zrsync_os::SectionInit(&state->section);
  SyncState* winner = nullptr;
  if (!g_state.compare_exchange_strong(winner, state, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    zrsync_os::SectionDelete(&state->section);
    state->~SyncState();
    SyncFree(base, kStateBlockSize);
    return winner;
  }
  // The signal table registers its exit callback first, so the teardown registered next runs
  // just before the process-exit signal is set.
  zrsync_signal(kSignalNever);
  (void)zr_at_exit(TearDownState);
  return state;
}

namespace {
// The state exists from static initialisation on.
[[maybe_unused]] const bool g_state_at_start = EnsureState() != nullptr;
}  // namespace

}  // namespace zrsync_detail
