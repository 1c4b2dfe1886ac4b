// The clocks, and the extension of a wrapping 32-bit millisecond counter to 64 bits.
#include "base/sync_internal.h"

uint64_t zr_time_now() {
  return zrsync_os::TimeNow();
}
uint64_t zr_tick_ms() {
  return zrsync_os::TickMs();
}
void zr_sleep_ms(int32_t ms, bool alertable) {
  zrsync_os::Sleep(ms, alertable);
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
