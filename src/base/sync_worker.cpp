// The worker pool: reusable threads that wait for the next function, closed by signal 5.
#include "base/sync_internal.h"

using namespace zrsync_detail;

namespace {

constexpr uint32_t kWorkerStack = 131072;

// A worker, on its own thread's stack (and the starter's hand-over record, on the starter's).
struct WorkerRecord {
  zr_thread_fn fn = nullptr;
  void* arg = nullptr;
  zrsync_sem_t sem;
  WorkerRecord* next = nullptr;
};

zrsync_lock_t g_pool_lock;
WorkerRecord* g_idle_workers = nullptr;  // under the pool lock
bool g_pool_closing = false;             // under the pool lock
std::atomic<int> g_pool_started{0};
pin_callback_t g_pool_close_node;

void ClosePool(pin_callback_t* node) {
  zrsync_lock(&g_pool_lock);
  WorkerRecord* idle = g_idle_workers;
  g_idle_workers = nullptr;
  g_pool_closing = true;
  zrsync_unlock(&g_pool_lock);
  while (idle != nullptr) {
    WorkerRecord* next = idle->next;  // the worker ends once posted
    zrsync_sem_post(&idle->sem);
    idle = next;
  }
  node->callback.store(nullptr, std::memory_order_release);
}

void WorkerLoop(void* arg) {
  WorkerRecord self;
  auto* start = static_cast<WorkerRecord*>(arg);
  self.fn = start->fn;
  self.arg = start->arg;
  zrsync_sem_post(&start->sem);
  for (;;) {
    self.fn(self.arg);
    self.fn = nullptr;
    zrsync_lock(&g_pool_lock);
    const bool closing = g_pool_closing;
    if (!closing) {
      self.next = g_idle_workers;
      g_idle_workers = &self;
    }
    zrsync_unlock(&g_pool_lock);
    if (closing) zrsync_sem_post(&self.sem);
    zrsync_sem_wait(&self.sem, nullptr, kZrsyncInfinite);
    if (self.fn == nullptr) return;
  }
}

}  // namespace

bool zr_worker_run(zr_thread_fn fn, void* arg) {
  zrsync_lock(&g_pool_lock);
  WorkerRecord* worker = g_idle_workers;
  if (worker != nullptr) g_idle_workers = worker->next;
  zrsync_unlock(&g_pool_lock);
  if (worker != nullptr) {
    worker->fn = fn;
    worker->arg = arg;
    zrsync_sem_post(&worker->sem);
    return true;
  }
  int started = 0;
  if (g_pool_started.compare_exchange_strong(started, 1, std::memory_order_acq_rel)) {
    g_pool_close_node.callback.store(ClosePool, std::memory_order_relaxed);
    AttachOrRun(zrsync_signal(kSignalShutdownBegins), &g_pool_close_node);
  }
  WorkerRecord start;
  start.fn = fn;
  start.arg = arg;
  if (!zr_thread_start(WorkerLoop, &start, nullptr, nullptr, kWorkerStack)) return false;
  // The record lives on this stack: wait until the worker has taken fn and arg from it.
  zrsync_sem_wait(&start.sem, nullptr, kZrsyncInfinite);
  return true;
}

size_t zr_worker_idle_count() {
  size_t count = 0;
  zrsync_lock(&g_pool_lock);
  for (WorkerRecord* w = g_idle_workers; w != nullptr; w = w->next) ++count;
  zrsync_unlock(&g_pool_lock);
  return count;
}
