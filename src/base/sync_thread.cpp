// The thread registry: the threads this layer started, joined by zr_threads_shutdown.
#include "base/sync_internal.h"

using namespace zrsync_detail;

namespace zrsync_detail {
std::atomic<uintptr_t> g_exiting_thread{0};
}  // namespace zrsync_detail

namespace {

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

// Puts `record` on the registry; when many registered threads have ended, takes theirs off and
// returns them, for the caller to reap outside the section.
ThreadRecord* RegisterRecord(SyncState* state, ThreadRecord* record) {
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
  return reap;
}

// Stores the outcome of the thread creation; a record without a thread counts as ended.
void RecordCreation(SyncState* state, ThreadRecord* record, bool created, native_t handle) {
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
}

}  // namespace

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

  ThreadRecord* reap = RegisterRecord(state, record);
  native_t handle = nullptr;
  const bool created = zrsync_os::ThreadCreate(record, stack_size, &handle);
  RecordCreation(state, record, created, handle);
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
