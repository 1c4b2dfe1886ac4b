// Callbacks run newest first at normal process exit, drained by one C runtime termination routine.
#include <cstdlib>

#include "base/owned.h"
#include "base/sync_internal.h"

using namespace zrsync_detail;

namespace {

struct ExitNode {
  void (*fn)();
  ExitNode* next;
};

zrsync_lock_t g_exit_lock;
ExitNode* g_exit_head = nullptr;  // under the exit lock
bool g_exit_hooked = false;       // under the exit lock

void RunExitCallbacks() {
  g_exiting_thread.store(zrsync_os::SelfId(), std::memory_order_release);
  for (;;) {
    zrsync_lock(&g_exit_lock);
    HeapPtr<ExitNode> node(g_exit_head);
    if (node != nullptr) g_exit_head = node->next;
    zrsync_unlock(&g_exit_lock);
    if (node == nullptr) return;
    node->fn();
  }
}

}  // namespace

int zr_at_exit(void (*fn)()) {
  auto* node = static_cast<ExitNode*>(std::malloc(sizeof(ExitNode)));
  if (node == nullptr) return -1;
  node->fn = fn;
  zrsync_lock(&g_exit_lock);
  if (!g_exit_hooked) {
    // One C runtime termination routine drains the whole list.
    g_exit_hooked = true;
    std::atexit(RunExitCallbacks);
  }
  node->next = g_exit_head;
  g_exit_head = node;
  zrsync_unlock(&g_exit_lock);
  return 0;
}
