// The process-wide signals: twelve pins for console interrupt, shutdown, process exit, ...
#pragma once

#include <cstdint>

#include "base/sync_pin.h"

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
