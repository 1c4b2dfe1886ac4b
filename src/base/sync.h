// Threads, locks and signals: the one concurrency layer the whole system synchronises through.
//
//   - `zrsync_lock_t`: a small lock that hands ownership to its waiters in arrival order;
//   - `zrsync_waiter_t`: a one-shot wake-up for one waiting thread, parked on a pooled event;
//   - `pin_i` / `zrsync_pin_c`: one-shot conditions to which callbacks can be attached;
//   - `zrsync_sem_t`: a counting semaphore with first-come-first-served waiters;
//   - `zrsync_signal`: twelve process-wide pins (console interrupt, shutdown, process exit, ...);
//   - `zr_worker_run`: a pool of reusable worker threads;
//   - `zr_thread_start` / `zr_threads_shutdown`: the threads this layer started, joined at the end;
//   - `zr_at_exit`: callbacks run newest first when the process exits normally;
//   - the clocks: `zr_time_now`, `zr_tick_ms`, `zr_sleep_ms`.
//
// All records are zero when idle and need no set-up: a `zrsync_lock_t`, `zrsync_sem_t` or
// `zrsync_pin_c` may live in static storage, on the stack or inside any object. Nothing here
// allocates on the fast paths; waiter and worker records live on their threads' stacks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A timeout of this many milliseconds or more never expires.
constexpr uint32_t kZrsyncInfinite = 0x7FFFFFFFu;

// ---------------------------------------------------------------------------------------------
// The lock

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

// ---------------------------------------------------------------------------------------------
// Waiters and events

// A pooled native event (manual reset). Opaque; see zrsync_event_acquire.
struct zrsync_event_t;

// A one-shot wake-up for one thread. `count` is 0 idle, -1 while a thread waits, 1 or more once
// woken before the wait. Start from a zeroed record for every wait.
struct zrsync_waiter_t {
  std::atomic<int32_t> count{0};
  uint32_t bucket = 0;              // event pool bucket the event came from
  zrsync_event_t* event = nullptr;  // the event the wait parks on; null until needed
};

// Waits until `waiter` is woken or `timeout_ms` passed: 1 woken, 0 timed out. A wake that came
// first makes it return 1 at once, without an event. An alertable wait lets the system deliver
// queued asynchronous calls meanwhile (Windows) and then goes on waiting. Afterwards the caller
// hands `waiter->event` back with zrsync_event_release. When no event can be had at all, the
// wait still works by re-checking in slices of at most 20 ms.
int zrsync_wait(zrsync_waiter_t* waiter, uint32_t timeout_ms, bool alertable);

// Wakes `waiter`. One wake per wait: callers that may race several wakes guard them themselves.
void zrsync_wake(zrsync_waiter_t* waiter);

// Takes an event node from the calling thread's pool bucket, creating one when the bucket is
// empty; null when none can be had. The event is not signalled.
zrsync_event_t* zrsync_event_acquire();
// Clears the event and returns it to the calling thread's bucket. Null is ignored.
void zrsync_event_release(zrsync_event_t* event);
// The native object, for waits on several objects at once: a Windows event handle; on POSIX an
// eventfd descriptor (cast to void*) that polls readable while the event is signalled.
void* zrsync_event_handle(zrsync_event_t* event);

// ---------------------------------------------------------------------------------------------
// Pins

struct pin_callback_t;
using pin_callback_fn = void (*)(pin_callback_t* node);

// A callback node, owned by whoever attaches it. The pin clears `backlink` before it calls
// `callback`; the callback must set `callback` to null as its very last action, which tells an
// owner whose remove_callback failed that the call is over and the node may be reused.
struct pin_callback_t {
  std::atomic<pin_callback_fn> callback{nullptr};
  pin_callback_t** backlink = nullptr;  // the pointer that points here; null when not attached
  pin_callback_t* next = nullptr;
};

struct pin_i;

// The operations of `pin_i`, in slot order.
struct pin_i_ops {
  // Latches the pin and runs every attached callback, in the order they were attached.
  void (*set)(pin_i* pin);
  // Clears the latch and runs every attached callback.
  void (*pulse)(pin_i* pin);
  // Attaches `node`; false, attaching nothing, when the pin is already set (the caller then runs
  // the callback itself).
  bool (*add_callback)(pin_i* pin, pin_callback_t* node);
  // Detaches `node`; true when it was still attached. False means its callback has run or runs now.
  bool (*remove_callback)(pin_i* pin, pin_callback_t* node);
  // The latch, 0 or 1.
  int (*is_set)(pin_i* pin);
};

// A one-shot condition with attached callbacks. Callbacks run on the thread that sets the pin,
// after the pin's own lock is released.
struct pin_i {
  const pin_i_ops* ops;
  void set() { ops->set(this); }
  void pulse() { ops->pulse(this); }
  bool add_callback(pin_callback_t* node) { return ops->add_callback(this, node); }
  bool remove_callback(pin_callback_t* node) { return ops->remove_callback(this, node); }
  int is_set() { return ops->is_set(this); }
};

// The pin. Constant-initialised, so a static one is usable before any constructor runs.
class zrsync_pin_c : public pin_i {
 public:
  constexpr zrsync_pin_c() : pin_i{&kOps} {}
  zrsync_pin_c(const zrsync_pin_c&) = delete;
  zrsync_pin_c& operator=(const zrsync_pin_c&) = delete;

  std::atomic<int32_t> latch{0};
  zrsync_lock_t lock;
  pin_callback_t* head = nullptr;  // attached nodes, newest first

  static const pin_i_ops kOps;
  // The table of a constant pin: its latch never moves, set and pulse do nothing.
  static const pin_i_ops kConstOps;
};

// Waits until `pin` or the optional `other` is set or `timeout_ms` passed; true when `pin` was
// set. The wait is alertable.
bool zrsync_wait_pin(pin_i* pin, pin_i* other, uint32_t timeout_ms);

// Makes `pin` signal `event` when it is set (at once when it is set already) / undoes that. After
// unbind the event is free to go back to the pool.
void zrsync_event_bind(zrsync_event_t* event, pin_i* pin);
void zrsync_event_unbind(zrsync_event_t* event, pin_i* pin);

// ---------------------------------------------------------------------------------------------
// The semaphore

struct zrsync_sem_waiter_t;

// A counting semaphore; waiters are served in arrival order. `count` is the number of units, or
// minus the number of waiters. Zero-initialised it holds no unit.
struct zrsync_sem_t {
  zrsync_lock_t lock;
  zrsync_sem_waiter_t* oldest = nullptr;
  zrsync_sem_waiter_t* newest = nullptr;
  std::atomic<int32_t> count{0};
};

// Adds one unit, or hands it to the oldest waiter.
void zrsync_sem_post(zrsync_sem_t* sem);
// Takes one unit, waiting up to `timeout_ms` or until the optional `cancel` pin is set; true when
// a unit was taken.
bool zrsync_sem_wait(zrsync_sem_t* sem, pin_i* cancel, uint32_t timeout_ms);

// ---------------------------------------------------------------------------------------------
// Signals

enum : uint32_t {
  kSignalNever = 0,             // constant, never set
  kSignalConsoleInterrupt = 1,  // the console control handler sets it
  kSignalStarted = 3,           // set as soon as the table exists
  kSignalShutdownBegins = 5,    // set by zr_threads_shutdown; closes the worker pool
  kSignalShutdownDone = 6,      // set at the end of zr_threads_shutdown
  kSignalProcessExit = 7,       // set at process exit, after the other exit callbacks
  kSignalAlways = 11,           // constant, always set
};

// The process-wide pin `index` (0 to 11; a larger index means 11). The table is created on
// first use.
pin_i* zrsync_signal(uint32_t index);

// ---------------------------------------------------------------------------------------------
// Threads

using zr_thread_fn = void (*)(void* arg);

// Runs fn(arg) on a pool worker, reusing an idle one when there is one; true when it was handed
// over. False means no thread could be started and fn was not run. Once signal 5 is set the
// pool closes: idle workers end and busy ones end after their function.
bool zr_worker_run(zr_thread_fn fn, void* arg);

// Number of workers waiting for a job.
size_t zr_worker_idle_count();

// Starts a thread running fn(arg), then exit_fn(exit_arg) when given, and registers it for
// zr_threads_shutdown. `stack_size` 0 is the system's default, otherwise the size reserved. False
// when no thread was created, also always once the process has begun to exit.
bool zr_thread_start(zr_thread_fn fn, void* arg, zr_thread_fn exit_fn, void* exit_arg,
                     uint32_t stack_size);

// Sets signal 5, waits until every thread zr_thread_start started has ended (pool workers
// included), then sets signal 6. Threads created some other way are not waited for.
void zr_threads_shutdown();

// Registers fn to run at normal process exit, after the entry function returned: callbacks run
// newest first, one registered by a callback runs too. 0, or -1 when no memory was left.
int zr_at_exit(void (*fn)());

// ---------------------------------------------------------------------------------------------
// Clocks

// The current time as FILETIME (100 ns units since 1601-01-01 UTC).
uint64_t zr_time_now();
// Milliseconds since boot, monotonic.
uint64_t zr_tick_ms();
// Sleeps `ms` milliseconds, forever when negative. Alertable on Windows: it may end early after
// queued asynchronous calls ran.
void zr_sleep_ms(int32_t ms);

// Extends a 32-bit millisecond counter to 64 bits, for systems whose only counter wraps every
// 49.7 days: correct as long as it is read at least once every 24.8 days. `state` starts zeroed;
// any number of threads may share it.
struct zrsync_tick_ext_t {
  std::atomic<uint64_t> pair{0};  // high 32 bits of the result times 2, plus the expected bit 31
};
uint64_t zrsync_tick_extend(zrsync_tick_ext_t* state, uint32_t (*read)());

// ---------------------------------------------------------------------------------------------
// The platform primitives under the portable algorithms (sync_win32.cpp, sync_posix.cpp). Only
// sync.cpp builds on them; they are declared here so that both sides share one contract.
namespace zrsync_os {

using native_t = void*;

// A manual-reset event, created not signalled.
bool EventCreate(native_t* event);
void EventClose(native_t event);
void EventSet(native_t event);
void EventClear(native_t event);
enum : int { kWaitTimedOut = 0, kWaitSignalled = 1, kWaitInterrupted = 2 };
// Waits up to `ms` (kZrsyncInfinite: no limit) for the event; an alertable wait may end early
// with kWaitInterrupted.
int EventWait(native_t event, uint32_t ms, bool alertable);

// The calling thread's id: never 0 and always odd, so that it cannot be taken for the address of
// a waiter record.
uintptr_t SelfId();
// A hint inside spin loops.
void CpuRelax();

// A plain mutual-exclusion section for short updates (a critical section on Windows).
struct Section {
  alignas(8) unsigned char storage[48];
};
void SectionInit(Section* section);
void SectionEnter(Section* section);
void SectionLeave(Section* section);
void SectionDelete(Section* section);

// Starts a thread that runs zrsync_thread_entry(record); `stack_size` 0 is the default.
bool ThreadCreate(void* record, uint32_t stack_size, native_t* thread);
// True once the thread has ended; waits up to `ms` (0: only looks).
bool ThreadWait(native_t thread, uint32_t ms);
// Lets go of the thread (it may still be finishing).
void ThreadClose(native_t thread);
// Raises the calling thread's priority so that it finishes quickly.
void RaiseOwnPriority();

// Whole pages, for the layer's blocks of 4096 bytes or more.
void* PagesAlloc(size_t size);
void PagesFree(void* block, size_t size);

uint64_t TimeNow();
uint64_t TickMs();
// Sleeps `ms` milliseconds, forever when negative. An alertable sleep lets queued asynchronous
// calls run (Windows) and may end early after them.
void Sleep(int32_t ms, bool alertable);

}  // namespace zrsync_os

// The body of every thread ThreadCreate starts (sync.cpp).
void zrsync_thread_entry(void* record);
