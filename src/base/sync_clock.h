// The clocks: wall time, the monotonic tick and sleeps.
#pragma once

#include <atomic>
#include <cstdint>

// The current time as FILETIME (100 ns units since 1601-01-01 UTC).
uint64_t zr_time_now();
// Milliseconds since boot, monotonic.
uint64_t zr_tick_ms();
// Sleeps `ms` milliseconds, forever when negative. When alertable (on Windows) it may end early
// after queued asynchronous calls ran.
void zr_sleep_ms(int32_t ms, bool alertable = true);

// Extends a 32-bit millisecond counter to 64 bits, for systems whose only counter wraps every
// 49.7 days: correct as long as it is read at least once every 24.8 days. `state` starts zeroed;
// any number of threads may share it.
struct zrsync_tick_ext_t {
  std::atomic<uint64_t> pair{0};  // high 32 bits of the result times 2, plus the expected bit 31
};
uint64_t zrsync_tick_extend(zrsync_tick_ext_t* state, uint32_t (*read)());
