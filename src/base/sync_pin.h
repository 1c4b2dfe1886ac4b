// Pins: one-shot conditions to which callbacks can be attached.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/sync_event.h"
#include "base/sync_lock.h"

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

// The operations of `pin_i`; the declaration order is the slot order.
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
