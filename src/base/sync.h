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

#include "base/sync_clock.h"
#include "base/sync_event.h"
#include "base/sync_exit.h"
#include "base/sync_lock.h"
#include "base/sync_pin.h"
#include "base/sync_sem.h"
#include "base/sync_signal.h"
#include "base/sync_thread.h"
