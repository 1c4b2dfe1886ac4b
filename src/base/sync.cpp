#include "base/sync.h"

#include <cstdlib>
#include <new>
#include <type_traits>

using zrsync_os::native_t;

// A pooled event node. The bind callback node comes first so that the callback finds its node.
struct zrsync_event_t {
  pin_callback_t bind_node;
  zrsync_event_t* link = nullptr;  // next free node in its bucket
  native_t handle = nullptr;
  std::atomic<uint8_t> bound{0};
  std::atomic<uint8_t> fired{0};
};
static_assert(std::is_standard_layout<zrsync_event_t>::value, "bind_node must be at offset 0");

// A semaphore waiter, on the waiting thread's stack.
struct zrsync_sem_waiter_t {
  zrsync_sem_waiter_t* older = nullptr;
  zrsync_sem_waiter_t* newer = nullptr;
  zrsync_waiter_t waiter;
  std::atomic<int32_t> woken{0};  // whoever flips it first wakes the waiter
  bool granted = false;           // under the semaphore's lock
};

namespace {

// ---------------------------------------------------------------------------------------------
// Memory: blocks of a page or more come from the system's page allocator, smaller ones from the
// C heap. Both hand out zeroed memory.

constexpr size_t kPageBlock = 4096;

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
uint32_t WangHash(uint32_t x) {
  x = x * 32767u - 1u;
  x ^= x >> 12;
  x *= 5u;
  x ^= x >> 4;
  x *= 2057u;
  x ^= x >> 16;
  return x;
}

// ---------------------------------------------------------------------------------------------
// Shared state

constexpr size_t kStateBlockSize = 2228;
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
static_assert(sizeof(SyncState) + 63 <= kStateBlockSize, "the state fits its block");

std::atomic<SyncState*> g_state{nullptr};
// Set when the state was taken down at exit: from then on it is not made again, and waits fall
// back on polling.
std::atomic<bool> g_state_gone{false};

void TearDownState();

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
  zr_at_exit(TearDownState);
  return state;
}

// The state exists from static initialisation on.
[[maybe_unused]] const bool g_state_at_start = EnsureState() != nullptr;

// ---------------------------------------------------------------------------------------------
// Event pool

void BucketLock(Bucket* bucket) {
  const uint32_t word = bucket->ticket.fetch_add(1u << 20, std::memory_order_relaxed);
  const uint32_t mine = (word >> 20) & 0x7FFu;
  while (((bucket->ticket.load(std::memory_order_acquire) >> 8) & 0x7FFu) != mine) {
    zrsync_os::CpuRelax();
  }
  bucket->owner.store(zrsync_os::SelfId(), std::memory_order_relaxed);
}

void BucketUnlock(Bucket* bucket) {
  bucket->owner.store(0, std::memory_order_relaxed);
  uint32_t word = bucket->ticket.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t serving = ((word >> 8) + 1u) & 0x7FFu;
    const uint32_t next = (word & ~(0x7FFu << 8)) | (serving << 8);
    if (bucket->ticket.compare_exchange_weak(word, next, std::memory_order_release,
                                             std::memory_order_relaxed)) {
      return;
    }
  }
}

uint32_t OwnBucket() {
  return WangHash(static_cast<uint32_t>(zrsync_os::SelfId())) & (kBucketCount - 1);
}

zrsync_event_t* AcquireEvent(uint32_t* bucket_index) {
  SyncState* state = EnsureState();
  if (state == nullptr) return nullptr;
  const uint32_t index = OwnBucket();
  Bucket* bucket = &state->buckets[index];
  BucketLock(bucket);
  zrsync_event_t* event = bucket->free;
  if (event != nullptr) bucket->free = event->link;
  BucketUnlock(bucket);
  if (event == nullptr) {
    event = SyncNew<zrsync_event_t>();
    if (event == nullptr) return nullptr;
    if (!zrsync_os::EventCreate(&event->handle)) {
      SyncDelete(event);
      return nullptr;
    }
  }
  event->link = nullptr;
  if (bucket_index != nullptr) *bucket_index = index;
  return event;
}

void DestroyEvent(zrsync_event_t* event) {
  zrsync_os::EventClose(event->handle);
  SyncDelete(event);
}

// ---------------------------------------------------------------------------------------------
// Lock

zrsync_lock_t g_keyed_locks[16];

// A thread queued on a lock, on its own stack. `link` is the next older waiter's record, or for
// the oldest waiter the owner's thread id.
struct alignas(8) LockWaiter {
  uintptr_t tid = 0;
  std::atomic<uintptr_t> link{0};
  zrsync_waiter_t waiter;
};

zrsync_lock_t* KeyedLock(const void* address) {
  const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  return &g_keyed_locks[WangHash(key) & 15u];
}

// ---------------------------------------------------------------------------------------------
// Pins

void PinFire(pin_i* self, int32_t latch) {
  auto* pin = static_cast<zrsync_pin_c*>(self);
  zrsync_lock(&pin->lock);
  pin->latch.store(latch, std::memory_order_release);
  // Detaching reverses the newest-first list into attachment order.
  pin_callback_t* run = nullptr;
  for (pin_callback_t* node = pin->head; node != nullptr;) {
    pin_callback_t* next = node->next;
    node->backlink = nullptr;
    node->next = run;
    run = node;
    node = next;
  }
  pin->head = nullptr;
  zrsync_unlock(&pin->lock);
  while (run != nullptr) {
    // The node belongs to its owner again once its callback has cleared itself.
    pin_callback_t* next = run->next;
    pin_callback_fn callback = run->callback.load(std::memory_order_acquire);
    if (callback != nullptr) callback(run);
    run = next;
  }
}

void PinSet(pin_i* self) {
  PinFire(self, 1);
}
void PinPulse(pin_i* self) {
  PinFire(self, 0);
}
void PinIgnore(pin_i*) {}

bool PinAddCallback(pin_i* self, pin_callback_t* node) {
  auto* pin = static_cast<zrsync_pin_c*>(self);
  zrsync_lock(&pin->lock);
  const bool attach = pin->latch.load(std::memory_order_relaxed) == 0;
  if (attach) {
    node->next = pin->head;
    if (pin->head != nullptr) pin->head->backlink = &node->next;
    pin->head = node;
    node->backlink = &pin->head;
  }
  zrsync_unlock(&pin->lock);
  return attach;
}

bool PinRemoveCallback(pin_i* self, pin_callback_t* node) {
  auto* pin = static_cast<zrsync_pin_c*>(self);
  zrsync_lock(&pin->lock);
  const bool attached = node->backlink != nullptr;
  if (attached) {
    *node->backlink = node->next;
    if (node->next != nullptr) node->next->backlink = node->backlink;
    node->backlink = nullptr;
    node->next = nullptr;
  }
  zrsync_unlock(&pin->lock);
  return attached;
}

int PinIsSet(pin_i* self) {
  return static_cast<zrsync_pin_c*>(self)->latch.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

// Waits until a callback that could not be detached has finished with its node.
void AwaitCallbackDone(pin_callback_t* node) {
  while (node->callback.load(std::memory_order_acquire) != nullptr) zr_sleep_ms(10);
}

// ---------------------------------------------------------------------------------------------
// Signals

zrsync_pin_c g_signals[12];
std::atomic<bool> g_signals_created{false};

void SetProcessExitSignal() {
  g_signals[kSignalProcessExit].set();
}

void CreateSignals() {
  zrsync_keyed_lock(g_signals);
  if (!g_signals_created.load(std::memory_order_relaxed)) {
    for (zrsync_pin_c& pin : g_signals) pin.ops = &zrsync_pin_c::kOps;
    g_signals[kSignalNever].ops = &zrsync_pin_c::kConstOps;
    g_signals[kSignalAlways].ops = &zrsync_pin_c::kConstOps;
    g_signals[kSignalAlways].latch.store(1, std::memory_order_relaxed);
    g_signals[kSignalStarted].set();
    g_signals_created.store(true, std::memory_order_release);
    zr_at_exit(SetProcessExitSignal);
  }
  zrsync_keyed_unlock(g_signals);
}

// ---------------------------------------------------------------------------------------------
// Thread registry

// Process exit has begun: the id of the thread running the exit callbacks, 0 before.
std::atomic<uintptr_t> g_exiting_thread{0};

void RecordExit(SyncState* state, ThreadRecord* record) {
  zrsync_os::SectionEnter(&state->section);
  record->exit_generation.store(state->generation.load(std::memory_order_relaxed),
                                std::memory_order_release);
  ++state->exited;
  zrsync_os::SectionLeave(&state->section);
}

// Waits for the thread of a record that is off the registry, then frees the record.
void ReapRecord(SyncState* state, ThreadRecord* record) {
  // A record whose creator has not yet stored the outcome of the thread creation is not ours yet.
  uint8_t creation;
  for (;;) {
    zrsync_os::SectionEnter(&state->section);
    creation = record->creation;
    zrsync_os::SectionLeave(&state->section);
    if (creation != kCreating) break;
    zrsync_os::Sleep(1, false);
  }
  const bool has_thread = creation == kHasThread;
  bool ended = !has_thread || zrsync_os::ThreadWait(record->handle, 0);
  while (!ended && record->exit_generation.load(std::memory_order_acquire) == 0) {
    ended = zrsync_os::ThreadWait(record->handle, 50);
  }
  if (ended && record->exit_generation.load(std::memory_order_acquire) == 0) {
    // The thread ended without getting to its own bookkeeping.
    if (record->exit_fn != nullptr) record->exit_fn(record->exit_arg);
    RecordExit(state, record);
  }
  if (!ended) {
    // It has recorded its exit and is on its way out; give it a little time, but a thread held
    // up on its way out does not hold up the rest.
    const uint32_t exit_generation = record->exit_generation.load(std::memory_order_acquire);
    while (!zrsync_os::ThreadWait(record->handle, 10)) {
      const uint32_t now = state->generation.fetch_add(1, std::memory_order_relaxed) + 1;
      if (now - exit_generation >= 5) break;
    }
  }
  if (has_thread) zrsync_os::ThreadClose(record->handle);
  SyncDelete(record);
}

// ---------------------------------------------------------------------------------------------
// Worker pool

constexpr uint32_t kWorkerStack = 131072;

// A worker, on its own thread's stack (and the starter's hand-over record, on the starter's).
struct WorkerRecord {
  zr_thread_fn fn = nullptr;
  void* arg = nullptr;
  zrsync_sem_t sem;
  WorkerRecord* next = nullptr;
};

zrsync_lock_t g_pool_lock;
WorkerRecord* g_idle_workers = nullptr;  // under the pool lock
bool g_pool_closing = false;             // under the pool lock
std::atomic<int> g_pool_started{0};
pin_callback_t g_pool_close_node;

void ClosePool(pin_callback_t* node) {
  zrsync_lock(&g_pool_lock);
  WorkerRecord* idle = g_idle_workers;
  g_idle_workers = nullptr;
  g_pool_closing = true;
  zrsync_unlock(&g_pool_lock);
  while (idle != nullptr) {
    WorkerRecord* next = idle->next;  // the worker ends once posted
    zrsync_sem_post(&idle->sem);
    idle = next;
  }
  node->callback.store(nullptr, std::memory_order_release);
}

void WorkerLoop(void* arg) {
  WorkerRecord self;
  auto* start = static_cast<WorkerRecord*>(arg);
  self.fn = start->fn;
  self.arg = start->arg;
  zrsync_sem_post(&start->sem);
  for (;;) {
    self.fn(self.arg);
    self.fn = nullptr;
    zrsync_lock(&g_pool_lock);
    const bool closing = g_pool_closing;
    if (!closing) {
      self.next = g_idle_workers;
      g_idle_workers = &self;
    }
    zrsync_unlock(&g_pool_lock);
    if (closing) zrsync_sem_post(&self.sem);
    zrsync_sem_wait(&self.sem, nullptr, kZrsyncInfinite);
    if (self.fn == nullptr) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Exit callbacks

struct ExitNode {
  void (*fn)();
  ExitNode* next;
};

zrsync_lock_t g_exit_lock;
ExitNode* g_exit_head = nullptr;  // under the exit lock
bool g_exit_hooked = false;       // under the exit lock

void RunExitCallbacks() {
  g_exiting_thread.store(zrsync_os::SelfId(), std::memory_order_release);
  for (;;) {
    zrsync_lock(&g_exit_lock);
    ExitNode* node = g_exit_head;
    if (node != nullptr) g_exit_head = node->next;
    zrsync_unlock(&g_exit_lock);
    if (node == nullptr) return;
    node->fn();
    std::free(node);
  }
}

void TearDownState() {
  zr_threads_shutdown();
  SyncState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return;
  g_state_gone.store(true, std::memory_order_release);
  g_state.store(nullptr, std::memory_order_release);
  zrsync_os::SectionDelete(&state->section);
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
  void* base = state->base;
  const size_t size = state->size;
  state->~SyncState();
  SyncFree(base, size);
}

// ---------------------------------------------------------------------------------------------
// Waits on pins

struct PinWait {
  zrsync_waiter_t waiter;
  std::atomic<int32_t> woken{0};
  std::atomic<bool> first_set{false};
};

struct PinWaitNode {
  pin_callback_t node;
  PinWait* wait;
};

void WakePinWaitOnce(PinWait* wait) {
  if (wait->woken.exchange(1, std::memory_order_acq_rel) == 0) zrsync_wake(&wait->waiter);
}

void FirstPinFired(pin_callback_t* node) {
  PinWait* wait = reinterpret_cast<PinWaitNode*>(node)->wait;
  wait->first_set.store(true, std::memory_order_release);
  WakePinWaitOnce(wait);
  node->callback.store(nullptr, std::memory_order_release);
}

void OtherPinFired(pin_callback_t* node) {
  WakePinWaitOnce(reinterpret_cast<PinWaitNode*>(node)->wait);
  node->callback.store(nullptr, std::memory_order_release);
}

// Attaches `node` to `pin`, or runs its callback at once when the pin is set already.
void AttachOrRun(pin_i* pin, pin_callback_t* node) {
  if (!pin->add_callback(node)) node->callback.load(std::memory_order_relaxed)(node);
}

void Detach(pin_i* pin, pin_callback_t* node) {
  if (!pin->remove_callback(node)) AwaitCallbackDone(node);
}

// A semaphore waiter's cancel callback.
struct SemCancelNode {
  pin_callback_t node;
  zrsync_sem_waiter_t* waiter;
};

void WakeSemWaiterOnce(zrsync_sem_waiter_t* waiter) {
  if (waiter->woken.exchange(1, std::memory_order_acq_rel) == 0) zrsync_wake(&waiter->waiter);
}

void SemCancelled(pin_callback_t* node) {
  WakeSemWaiterOnce(reinterpret_cast<SemCancelNode*>(node)->waiter);
  node->callback.store(nullptr, std::memory_order_release);
}

void UnlinkSemWaiter(zrsync_sem_t* sem, zrsync_sem_waiter_t* waiter) {
  if (waiter->older != nullptr) {
    waiter->older->newer = waiter->newer;
  } else {
    sem->oldest = waiter->newer;
  }
  if (waiter->newer != nullptr) {
    waiter->newer->older = waiter->older;
  } else {
    sem->newest = waiter->older;
  }
  waiter->older = waiter->newer = nullptr;
}

void BoundEventFired(pin_callback_t* node) {
  auto* event = reinterpret_cast<zrsync_event_t*>(node);
  zrsync_os::EventSet(event->handle);
  event->fired.store(1, std::memory_order_release);
  node->callback.store(nullptr, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lock

void zrsync_lock(zrsync_lock_t* lock) {
  EnsureState();
  const uintptr_t me = zrsync_os::SelfId();
  uintptr_t word = 0;
  if (lock->word.compare_exchange_strong(word, me, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    lock->owner.store(me, std::memory_order_relaxed);
    return;
  }
  LockWaiter record;
  record.tid = me;
  for (;;) {
    if (word == 0) {
      if (lock->word.compare_exchange_weak(word, me, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        lock->owner.store(me, std::memory_order_relaxed);
        return;
      }
      continue;
    }
    record.link.store(word, std::memory_order_relaxed);
    if (lock->word.compare_exchange_weak(word, reinterpret_cast<uintptr_t>(&record),
                                         std::memory_order_release, std::memory_order_relaxed)) {
      break;
    }
  }
  // The unlocking owner hands the lock over directly: once woken, it is ours.
  zrsync_wait(&record.waiter, kZrsyncInfinite, false);
  zrsync_event_release(record.waiter.event);
  lock->owner.store(me, std::memory_order_relaxed);
}

void zrsync_unlock(zrsync_lock_t* lock) {
  const uintptr_t me = lock->owner.load(std::memory_order_relaxed);
  lock->owner.store(0, std::memory_order_relaxed);
  uintptr_t word = me;
  if (lock->word.compare_exchange_strong(word, 0, std::memory_order_release,
                                         std::memory_order_acquire)) {
    return;
  }
  for (;;) {
    // Find the oldest waiter (the one whose link holds our id) and the pointer that points to it.
    std::atomic<uintptr_t>* ref = &lock->word;
    auto* oldest = reinterpret_cast<LockWaiter*>(word);
    for (uintptr_t link = oldest->link.load(std::memory_order_acquire); link != me;
         link = oldest->link.load(std::memory_order_acquire)) {
      ref = &oldest->link;
      oldest = reinterpret_cast<LockWaiter*>(link);
    }
    // It becomes the owner: its id takes its place, so it is now held with one waiter less.
    uintptr_t expected = reinterpret_cast<uintptr_t>(oldest);
    if (ref->compare_exchange_strong(expected, oldest->tid, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      zrsync_wake(&oldest->waiter);
      return;
    }
    // Only the word itself can change under us, when a newer waiter arrived.
    word = lock->word.load(std::memory_order_acquire);
  }
}

void zrsync_keyed_lock(const void* address) {
  zrsync_lock(KeyedLock(address));
}
void zrsync_keyed_unlock(const void* address) {
  zrsync_unlock(KeyedLock(address));
}

// ---------------------------------------------------------------------------------------------
// Waiters and events

int zrsync_wait(zrsync_waiter_t* waiter, uint32_t timeout_ms, bool alertable) {
  if (waiter->count.load(std::memory_order_acquire) == 0 && waiter->event == nullptr) {
    waiter->event = AcquireEvent(&waiter->bucket);
  }
  int32_t count = 0;
  if (!waiter->count.compare_exchange_strong(count, -1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    return 1;  // woken before the wait
  }
  bool unlimited = timeout_ms >= kZrsyncInfinite;
  const uint64_t deadline = unlimited ? 0 : zr_tick_ms() + timeout_ms;
  for (;;) {
    uint32_t slice = kZrsyncInfinite;
    if (!unlimited) {
      const uint64_t now = zr_tick_ms();
      slice = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    }
    if (waiter->event != nullptr) {
      if (zrsync_os::EventWait(waiter->event->handle, slice, alertable) ==
          zrsync_os::kWaitSignalled) {
        waiter->count.load(std::memory_order_acquire);  // pairs with the waker's increment
        return 1;
      }
    } else {
      // No event: the waker marks the end of its wake by a second increment (see zrsync_wake).
      if (waiter->count.load(std::memory_order_acquire) > 0) return 1;
      zrsync_os::Sleep(static_cast<int32_t>(slice < 20 ? slice : 20), alertable);
      if (waiter->count.load(std::memory_order_acquire) > 0) return 1;
    }
    if (!unlimited && zr_tick_ms() >= deadline) {
      count = -1;
      if (waiter->count.compare_exchange_strong(count, 0, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        return 0;
      }
      unlimited = true;  // a wake is under way: it will come
    }
  }
}

void zrsync_wake(zrsync_waiter_t* waiter) {
  if (waiter->count.fetch_add(1, std::memory_order_acq_rel) != -1) return;
  zrsync_event_t* event = waiter->event;
  if (event != nullptr) {
    zrsync_os::EventSet(event->handle);
  } else {
    // A polling waiter may leave (and its record go) as soon as it sees this; nothing of the
    // record is touched after it.
    waiter->count.fetch_add(1, std::memory_order_release);
  }
}

zrsync_event_t* zrsync_event_acquire() {
  return AcquireEvent(nullptr);
}

void zrsync_event_release(zrsync_event_t* event) {
  if (event == nullptr) return;
  zrsync_os::EventClear(event->handle);
  event->bound.store(0, std::memory_order_relaxed);
  event->fired.store(0, std::memory_order_relaxed);
  event->bind_node.callback.store(nullptr, std::memory_order_relaxed);
  SyncState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) {
    DestroyEvent(event);  // the pool is gone (process exit)
    return;
  }
  Bucket* bucket = &state->buckets[OwnBucket()];
  BucketLock(bucket);
  event->link = bucket->free;
  bucket->free = event;
  BucketUnlock(bucket);
}

void* zrsync_event_handle(zrsync_event_t* event) {
  return event->handle;
}

void zrsync_event_bind(zrsync_event_t* event, pin_i* pin) {
  event->fired.store(0, std::memory_order_relaxed);
  event->bound.store(1, std::memory_order_release);
  event->bind_node.callback.store(BoundEventFired, std::memory_order_release);
  AttachOrRun(pin, &event->bind_node);
}

void zrsync_event_unbind(zrsync_event_t* event, pin_i* pin) {
  if (pin->remove_callback(&event->bind_node)) {
    event->bind_node.callback.store(nullptr, std::memory_order_relaxed);
    event->bound.store(0, std::memory_order_relaxed);
    return;
  }
  if (event->bound.load(std::memory_order_acquire) == 0) return;
  // The callback has run or runs now: wait until it is done with the node (which is after it
  // marked the event fired), then leave the event unsignalled.
  while (event->fired.load(std::memory_order_acquire) == 0 ||
         event->bind_node.callback.load(std::memory_order_acquire) != nullptr) {
    zr_sleep_ms(10);
  }
  zrsync_os::EventClear(event->handle);
  event->bound.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Pins

const pin_i_ops zrsync_pin_c::kOps = {PinSet, PinPulse, PinAddCallback, PinRemoveCallback,
                                      PinIsSet};
const pin_i_ops zrsync_pin_c::kConstOps = {PinIgnore, PinIgnore, PinAddCallback, PinRemoveCallback,
                                           PinIsSet};

bool zrsync_wait_pin(pin_i* pin, pin_i* other, uint32_t timeout_ms) {
  PinWait wait;
  PinWaitNode first{{}, &wait};
  PinWaitNode second{{}, &wait};
  first.node.callback.store(FirstPinFired, std::memory_order_relaxed);
  second.node.callback.store(OtherPinFired, std::memory_order_relaxed);
  AttachOrRun(pin, &first.node);
  if (other != nullptr) AttachOrRun(other, &second.node);
  zrsync_wait(&wait.waiter, timeout_ms, true);
  Detach(pin, &first.node);
  if (other != nullptr) Detach(other, &second.node);
  zrsync_event_release(wait.waiter.event);
  return wait.first_set.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Semaphore

void zrsync_sem_post(zrsync_sem_t* sem) {
  int32_t count = sem->count.load(std::memory_order_relaxed);
  while (count >= 0) {
    if (sem->count.compare_exchange_weak(count, count + 1, std::memory_order_release,
                                         std::memory_order_relaxed)) {
      return;
    }
  }
  zrsync_lock(&sem->lock);
  if (sem->count.fetch_add(1, std::memory_order_acq_rel) < 0) {
    zrsync_sem_waiter_t* waiter = sem->oldest;
    UnlinkSemWaiter(sem, waiter);
    waiter->granted = true;
    WakeSemWaiterOnce(waiter);
  }
  zrsync_unlock(&sem->lock);
}

bool zrsync_sem_wait(zrsync_sem_t* sem, pin_i* cancel, uint32_t timeout_ms) {
  int32_t count = sem->count.load(std::memory_order_relaxed);
  while (count >= 1) {
    if (sem->count.compare_exchange_weak(count, count - 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return true;
    }
  }
  zrsync_lock(&sem->lock);
  if (sem->count.fetch_sub(1, std::memory_order_acq_rel) >= 1) {
    zrsync_unlock(&sem->lock);
    return true;
  }
  zrsync_sem_waiter_t self;
  self.older = sem->newest;
  if (sem->newest != nullptr) {
    sem->newest->newer = &self;
  } else {
    sem->oldest = &self;
  }
  sem->newest = &self;
  zrsync_unlock(&sem->lock);

  SemCancelNode cancel_node{{}, &self};
  if (cancel != nullptr) {
    cancel_node.node.callback.store(SemCancelled, std::memory_order_relaxed);
    AttachOrRun(cancel, &cancel_node.node);
  }
  zrsync_wait(&self.waiter, timeout_ms, false);
  if (cancel != nullptr) Detach(cancel, &cancel_node.node);

  zrsync_lock(&sem->lock);
  const bool granted = self.granted;
  if (!granted) {
    UnlinkSemWaiter(sem, &self);
    sem->count.fetch_add(1, std::memory_order_acq_rel);
  }
  zrsync_unlock(&sem->lock);
  zrsync_event_release(self.waiter.event);
  return granted;
}

// ---------------------------------------------------------------------------------------------
// Signals

pin_i* zrsync_signal(uint32_t index) {
  if (index > kSignalAlways) index = kSignalAlways;
  if (!g_signals_created.load(std::memory_order_acquire)) CreateSignals();
  return &g_signals[index];
}

// ---------------------------------------------------------------------------------------------
// Threads

void zrsync_thread_entry(void* arg) {
  auto* record = static_cast<ThreadRecord*>(arg);
  record->fn(record->arg);
  zrsync_os::RaiseOwnPriority();
  if (record->exit_fn != nullptr) record->exit_fn(record->exit_arg);
  // The state outlives every registered thread: its teardown joins them first. The record may be
  // freed as soon as the exit is recorded.
  RecordExit(g_state.load(std::memory_order_acquire), record);
}

bool zr_thread_start(zr_thread_fn fn, void* arg, zr_thread_fn exit_fn, void* exit_arg,
                     uint32_t stack_size) {
  SyncState* state = EnsureState();
  if (state == nullptr || g_exiting_thread.load(std::memory_order_acquire) != 0) return false;
  ThreadRecord* record = SyncNew<ThreadRecord>();
  if (record == nullptr) return false;
  record->fn = fn;
  record->arg = arg;
  record->exit_fn = exit_fn;
  record->exit_arg = exit_arg;

  ThreadRecord* reap = nullptr;
  zrsync_os::SectionEnter(&state->section);
  record->next = state->head;
  state->head = record;
  ++state->registered;
  if (state->registered / 2 + 2 < state->exited) {
    for (ThreadRecord** link = &state->head; *link != nullptr;) {
      ThreadRecord* r = *link;
      if (r->creation == kHasThread && r->exit_generation.load(std::memory_order_relaxed) != 0) {
        *link = r->next;
        r->next = reap;
        reap = r;
        --state->registered;
        --state->exited;
      } else {
        link = &r->next;
      }
    }
  }
  zrsync_os::SectionLeave(&state->section);

  native_t handle = nullptr;
  const bool created = zrsync_os::ThreadCreate(record, stack_size, &handle);
  zrsync_os::SectionEnter(&state->section);
  if (created) {
    record->handle = handle;
    record->creation = kHasThread;
  } else {
    record->creation = kNoThread;
    record->exit_generation.store(state->generation.load(std::memory_order_relaxed),
                                  std::memory_order_release);
    ++state->exited;
  }
  zrsync_os::SectionLeave(&state->section);

  while (reap != nullptr) {
    ThreadRecord* next = reap->next;
    ReapRecord(state, reap);
    reap = next;
  }
  return created;
}

void zr_threads_shutdown() {
  zrsync_signal(kSignalShutdownBegins)->set();
  SyncState* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr) {
    for (;;) {
      zrsync_os::SectionEnter(&state->section);
      ThreadRecord* record = state->head;
      if (record != nullptr) {
        state->head = record->next;
        --state->registered;
      }
      zrsync_os::SectionLeave(&state->section);
      if (record == nullptr) break;
      ReapRecord(state, record);
      zrsync_os::SectionEnter(&state->section);
      --state->exited;
      zrsync_os::SectionLeave(&state->section);
    }
  }
  zrsync_signal(kSignalShutdownDone)->set();
}

bool zr_worker_run(zr_thread_fn fn, void* arg) {
  zrsync_lock(&g_pool_lock);
  WorkerRecord* worker = g_idle_workers;
  if (worker != nullptr) g_idle_workers = worker->next;
  zrsync_unlock(&g_pool_lock);
  if (worker != nullptr) {
    worker->fn = fn;
    worker->arg = arg;
    zrsync_sem_post(&worker->sem);
    return true;
  }
  int started = 0;
  if (g_pool_started.compare_exchange_strong(started, 1, std::memory_order_acq_rel)) {
    g_pool_close_node.callback.store(ClosePool, std::memory_order_relaxed);
    AttachOrRun(zrsync_signal(kSignalShutdownBegins), &g_pool_close_node);
  }
  WorkerRecord start;
  start.fn = fn;
  start.arg = arg;
  if (!zr_thread_start(WorkerLoop, &start, nullptr, nullptr, kWorkerStack)) return false;
  // The record lives on this stack: wait until the worker has taken fn and arg from it.
  zrsync_sem_wait(&start.sem, nullptr, kZrsyncInfinite);
  return true;
}

size_t zr_worker_idle_count() {
  size_t count = 0;
  zrsync_lock(&g_pool_lock);
  for (WorkerRecord* w = g_idle_workers; w != nullptr; w = w->next) ++count;
  zrsync_unlock(&g_pool_lock);
  return count;
}

int zr_at_exit(void (*fn)()) {
  auto* node = static_cast<ExitNode*>(std::malloc(sizeof(ExitNode)));
  if (node == nullptr) return -1;
  node->fn = fn;
  zrsync_lock(&g_exit_lock);
  if (!g_exit_hooked) {
    // One C runtime termination routine drains the whole list.
    g_exit_hooked = true;
    std::atexit(RunExitCallbacks);
  }
  node->next = g_exit_head;
  g_exit_head = node;
  zrsync_unlock(&g_exit_lock);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Clocks

uint64_t zr_time_now() {
  return zrsync_os::TimeNow();
}
uint64_t zr_tick_ms() {
  return zrsync_os::TickMs();
}
void zr_sleep_ms(int32_t ms) {
  zrsync_os::Sleep(ms, true);
}

uint64_t zrsync_tick_extend(zrsync_tick_ext_t* state, uint32_t (*read)()) {
  for (;;) {
    // The stored pair is read before the counter, so the reading is never older than the pair it
    // is compared with: a thread that was held up between the two cannot take a stale reading
    // for a wrap.
    uint64_t pair = state->pair.load(std::memory_order_acquire);
    const uint32_t reading = read();
    const uint64_t high = pair >> 1;
    const uint32_t bit = static_cast<uint32_t>(pair & 1);
    if ((reading >> 31) == bit) return (high << 32) | reading;
    // Bit 31 moved on: 0 -> 1 is the second half of the same period, 1 -> 0 a wrap.
    const uint64_t next = bit != 0 ? (high + 1) << 1 : (high << 1) | 1;
    state->pair.compare_exchange_strong(pair, next, std::memory_order_acq_rel,
                                        std::memory_order_acquire);
  }
}
