// The twelve process-wide signals, created on first use.
#include "base/sync_internal.h"

namespace {

zrsync_pin_c g_signals[12];
std::atomic<bool> g_signals_created{false};

void SetProcessExitSignal() {
  g_signals[kSignalProcessExit].set();
}

void CreateSignals() {
  zrsync_keyed_lock(g_signals);
  // The check is repeated because another thread may have built the table, or zrsync_keyed_lock
  // itself did: its EnsureState can call zrsync_signal before the lock is taken.
  if (!g_signals_created.load(std::memory_order_relaxed)) {
    for (zrsync_pin_c& pin : g_signals) pin.ops = &zrsync_pin_c::kOps;
    g_signals[kSignalNever].ops = &zrsync_pin_c::kConstOps;
    g_signals[kSignalAlways].ops = &zrsync_pin_c::kConstOps;
    // The latch is written directly because set() does nothing once the pin uses kConstOps.
    g_signals[kSignalAlways].latch.store(1, std::memory_order_relaxed);
    g_signals[kSignalStarted].set();
    g_signals_created.store(true, std::memory_order_release);
    (void)zr_at_exit(SetProcessExitSignal);
  }
  zrsync_keyed_unlock(g_signals);
}

}  // namespace

pin_i* zrsync_signal(uint32_t index) {
  if (index > kSignalAlways) index = kSignalAlways;
  if (!g_signals_created.load(std::memory_order_acquire)) CreateSignals();
  return &g_signals[index];
}
