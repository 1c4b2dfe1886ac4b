// Pins: one-shot conditions with attached callbacks, waits on them, and events bound to them.
#include "base/sync_internal.h"

using namespace zrsync_detail;

namespace {

// Storing the latch and taking the list share one hold of the lock, so a node added concurrently
// is either on the list taken here or, with latch 1, refused by PinAddCallback.
void PinFire(pin_i* self, int32_t latch) {
  auto* pin = static_cast<zrsync_pin_c*>(self);
  zrsync_lock(&pin->lock);
  pin->latch.store(latch, std::memory_order_release);
  // Detaching reverses the newest-first list into attachment order.
  pin_callback_t* run = nullptr;
  for (pin_callback_t* node = pin->head; node != nullptr;) {
    pin_callback_t* next = node->next;
    // A null backlink makes PinRemoveCallback return false from here on, even for a node whose
    // callback has not started yet.
    node->backlink = nullptr;
    node->next = run;
    run = node;
    node = next;
  }
  pin->head = nullptr;
  // The lock is not recursive, so a callback that attaches to or detaches from this pin would wait
  // for itself if it ran before this release.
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
  // Unlinking needs no walk. With C, B, A attached, newest first, B's backlink is &C.next: that
  // field receives A, and A's backlink becomes &C.next. For the newest node the same write goes to
  // pin->head.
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

struct PinWait : OnceWaiter {
  std::atomic<bool> first_set{false};
};

struct PinWaitNode {
  pin_callback_t node;
  PinWait* wait;
};

// Clearing the callback comes last because the node and the PinWait live on the stack of
// zrsync_wait_pin, which may return as soon as Detach sees the null.
void FirstPinFired(pin_callback_t* node) {
  PinWait* wait = reinterpret_cast<PinWaitNode*>(node)->wait;
  wait->first_set.store(true, std::memory_order_release);
  WakeOnce(wait);
  node->callback.store(nullptr, std::memory_order_release);
}

void OtherPinFired(pin_callback_t* node) {
  WakeOnce(reinterpret_cast<PinWaitNode*>(node)->wait);
  node->callback.store(nullptr, std::memory_order_release);
}

// The cast needs bind_node to sit at the very start of the event. The handle is signalled before
// `fired` and the null callback are stored, so once unbind has seen both, this EventSet cannot
// land after its EventClear.
void BoundEventFired(pin_callback_t* node) {
  auto* event = reinterpret_cast<zrsync_event_t*>(node);
  zrsync_os::EventSet(event->handle);
  event->fired.store(1, std::memory_order_release);
  node->callback.store(nullptr, std::memory_order_release);
}

}  // namespace

namespace zrsync_detail {

void AttachOrRun(pin_i* pin, pin_callback_t* node) {
  if (!pin->add_callback(node)) node->callback.load(std::memory_order_relaxed)(node);
}

// Once this returns, the pin is done with the node. Calling it from the node's own callback would
// wait forever, since that callback clears itself only at its end.
void Detach(pin_i* pin, pin_callback_t* node) {
  if (!pin->remove_callback(node)) AwaitCallbackDone(node);
}

}  // namespace zrsync_detail

const pin_i_ops zrsync_pin_c::kOps = {PinSet, PinPulse, PinAddCallback, PinRemoveCallback,
                                      PinIsSet};
// A constant pin still takes part in attaching: with latch 0 a node stays listed until it is
// removed, with latch 1 it is refused.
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
  // Both nodes point into this frame, so they must be detached or finished before it ends, even
  // after a timeout. The flag is read after that, so a `pin` that fires between the timeout and
  // this call still counts as set.
  Detach(pin, &first.node);
  if (other != nullptr) Detach(other, &second.node);
  zrsync_event_release(wait.waiter.event);
  return wait.first_set.load(std::memory_order_acquire);
}

void zrsync_event_bind(zrsync_event_t* event, pin_i* pin) {
  // The flags and the callback are set before attaching, because a pin that is already set runs
  // BoundEventFired inside AttachOrRun.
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
  // With no binding in place there is no callback to wait for, and the loop below might never end.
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
