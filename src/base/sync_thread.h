// The threads this layer starts, joined at the end, and the pool of reusable worker threads.
#pragma once

#include <cstddef>
#include <cstdint>

using zr_thread_fn = void (*)(void* arg);

// Runs fn(arg) on a pool worker, reusing an idle one when there is one; true when it was handed
// over. False means no thread could be started and fn was not run. Once signal 5 is set the
// pool closes: idle workers end and busy ones end after their function.
[[nodiscard]] bool zr_worker_run(zr_thread_fn fn, void* arg);

// Number of workers waiting for a job.
size_t zr_worker_idle_count();

// Starts a thread running fn(arg), then exit_fn(exit_arg) when given, and registers it for
// zr_threads_shutdown. `stack_size` 0 is the system's default, otherwise the size reserved. False
// when no thread was created, also always once the process has begun to exit.
[[nodiscard]] bool zr_thread_start(zr_thread_fn fn, void* arg, zr_thread_fn exit_fn, void* exit_arg,
                                   uint32_t stack_size);

// Sets signal 5, waits until every thread zr_thread_start started has ended (pool workers
// included), then sets signal 6. Threads created some other way are not waited for.
void zr_threads_shutdown();
