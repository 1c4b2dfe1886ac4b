#include "base/sync.h"
#include "base/sync_os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits for a condition that another thread brings about. The limit only keeps a broken build
// from hanging; nothing depends on timing.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Lock

TEST(SyncLock, UncontendedLeavesTheRecordZero) {
  zrsync_lock_t lock;
  zrsync_lock(&lock);
  EXPECT_NE(lock.word.load(), 0u);
  EXPECT_EQ(lock.owner.load(), lock.word.load());
  zrsync_unlock(&lock);
  EXPECT_EQ(lock.word.load(), 0u);
  EXPECT_EQ(lock.owner.load(), 0u);
}

TEST(SyncLock, BlockedThreadsGetTheLockInArrivalOrder) {
  zrsync_lock_t lock;
  std::string order;  // written only by the lock's holder
  zrsync_lock(&lock);
  std::vector<std::thread> threads;
  for (char name : std::string("ABC")) {
    const uintptr_t before = lock.word.load();
    threads.emplace_back([&lock, &order, name] {
      zrsync_lock(&lock);
      order += name;
      zrsync_unlock(&lock);
    });
    // The thread has queued itself once the word points at its waiter record.
    ASSERT_TRUE(WaitUntil([&] { return lock.word.load() != before; }));
  }
  order += '-';
  zrsync_unlock(&lock);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, "-ABC");
  EXPECT_EQ(lock.word.load(), 0u);
}

TEST(SyncLock, KeyedLockExcludesOtherThreads) {
  static int guarded;
  guarded = 0;
  constexpr int kRounds = 2000;
  std::thread other([] {
    for (int i = 0; i < kRounds; ++i) {
      zrsync_keyed_lock(&guarded);
      ++guarded;
      zrsync_keyed_unlock(&guarded);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    zrsync_keyed_lock(&guarded);
    ++guarded;
    zrsync_keyed_unlock(&guarded);
  }
  other.join();
  EXPECT_EQ(guarded, 2 * kRounds);
}

// ---------------------------------------------------------------------------------------------
// Waiters

TEST(SyncWaiter, WakeBeforeWaitReturnsAtOnceWithoutAnEvent) {
  zrsync_waiter_t waiter;
  zrsync_wake(&waiter);
  EXPECT_EQ(zrsync_wait(&waiter, kZrsyncInfinite, false), 1);
  EXPECT_EQ(waiter.event, nullptr);
}

TEST(SyncWaiter, ZeroTimeoutOnAnIdleWaiterTimesOut) {
  zrsync_waiter_t waiter;
  EXPECT_EQ(zrsync_wait(&waiter, 0, false), 0);
  EXPECT_EQ(waiter.count.load(), 0);
  // A wake after the timeout does not reach the event any more.
  zrsync_wake(&waiter);
  EXPECT_EQ(waiter.count.load(), 1);
  zrsync_event_release(waiter.event);
}

TEST(SyncWaiter, WakeFromAnotherThreadEndsAnUnlimitedWait) {
  for (bool alertable : {false, true}) {
    zrsync_waiter_t waiter;
    std::thread waker([&] {
      ASSERT_TRUE(WaitUntil([&] { return waiter.count.load() == -1; }));
      zrsync_wake(&waiter);
    });
    EXPECT_EQ(zrsync_wait(&waiter, kZrsyncInfinite, alertable), 1);
    waker.join();
    EXPECT_NE(waiter.event, nullptr);
    zrsync_event_release(waiter.event);
  }
}

TEST(SyncEvent, ReleasedEventsAreReusedAndComeBackCleared) {
  zrsync_event_t* event = zrsync_event_acquire();
  ASSERT_NE(event, nullptr);
  zrsync_os::EventSet(zrsync_event_handle(event));
  EXPECT_EQ(zrsync_os::EventWait(zrsync_event_handle(event), 0, false), zrsync_os::kWaitSignalled);
  zrsync_event_release(event);
  zrsync_event_t* again = zrsync_event_acquire();
  EXPECT_EQ(again, event);  // the same thread's bucket hands the node back
  EXPECT_EQ(zrsync_os::EventWait(zrsync_event_handle(again), 0, false), zrsync_os::kWaitTimedOut);
  zrsync_event_release(again);
}

// ---------------------------------------------------------------------------------------------
// Pins

// A callback node that logs its name when it runs.
struct LogNode {
  pin_callback_t node;
  char name;
  std::string* log;
  bool backlink_cleared = false;

  LogNode(char n, std::string* l) : name(n), log(l) { node.callback = Run; }
  static void Run(pin_callback_t* node) {
    auto* self = reinterpret_cast<LogNode*>(node);
    self->backlink_cleared = node->backlink == nullptr;
    *self->log += self->name;
    node->callback = nullptr;
  }
  void Rearm() { node.callback = Run; }
};

TEST(SyncPin, CallbacksRunInAttachmentOrderAndOnlyOnce) {
  zrsync_pin_c pin;
  std::string log;
  LogNode a('a', &log), b('b', &log), c('c', &log);
  EXPECT_TRUE(pin.add_callback(&a.node));
  EXPECT_TRUE(pin.add_callback(&b.node));
  EXPECT_TRUE(pin.add_callback(&c.node));
  EXPECT_EQ(pin.is_set(), 0);
  pin.set();
  EXPECT_EQ(log, "abc");
  EXPECT_TRUE(a.backlink_cleared && b.backlink_cleared && c.backlink_cleared);
  EXPECT_EQ(pin.is_set(), 1);
  EXPECT_EQ(pin.head, nullptr);
  pin.set();
  EXPECT_EQ(log, "abc");
  // After the run the nodes are no longer attached.
  EXPECT_FALSE(pin.remove_callback(&a.node));
}

TEST(SyncPin, AddOnASetPinAttachesNothing) {
  zrsync_pin_c pin;
  pin.set();
  std::string log;
  LogNode a('a', &log);
  EXPECT_FALSE(pin.add_callback(&a.node));
  EXPECT_EQ(pin.head, nullptr);
  EXPECT_EQ(a.node.backlink, nullptr);
  EXPECT_EQ(log, "");
}

TEST(SyncPin, RemovedCallbackDoesNotRun) {
  zrsync_pin_c pin;
  std::string log;
  LogNode a('a', &log), b('b', &log), c('c', &log);
  pin.add_callback(&a.node);
  pin.add_callback(&b.node);
  pin.add_callback(&c.node);
  EXPECT_TRUE(pin.remove_callback(&b.node));
  EXPECT_FALSE(pin.remove_callback(&b.node));
  EXPECT_TRUE(pin.remove_callback(&c.node));  // the newest, at the head
  EXPECT_TRUE(pin.add_callback(&b.node));
  pin.set();
  EXPECT_EQ(log, "ab");
}

TEST(SyncPin, PulseRunsCallbacksAndLeavesThePinClear) {
  zrsync_pin_c pin;
  std::string log;
  LogNode a('a', &log);
  pin.set();
  pin.pulse();
  EXPECT_EQ(pin.is_set(), 0);
  EXPECT_TRUE(pin.add_callback(&a.node));
  pin.pulse();
  EXPECT_EQ(log, "a");
  EXPECT_EQ(pin.is_set(), 0);
  a.Rearm();
  EXPECT_TRUE(pin.add_callback(&a.node));
  pin.set();
  EXPECT_EQ(log, "aa");
}

TEST(SyncSignal, TableHasItsFixedPins) {
  struct Case {
    uint32_t index;
    uint32_t same_as;
    int set_after_set;    // is_set after set()
    int set_after_pulse;  // is_set after a following pulse()
  };
  // Only the constant pins are driven here: the others are process-wide and belong to the run.
  const Case cases[] = {
      {kSignalNever, kSignalNever, 0, 0},
      {kSignalAlways, kSignalAlways, 1, 1},
      {40, kSignalAlways, 1, 1},
      {0xFFFFFFFFu, kSignalAlways, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    pin_i* pin = zrsync_signal(c.index);
    EXPECT_EQ(pin, zrsync_signal(c.same_as));
    pin->set();
    EXPECT_EQ(pin->is_set(), c.set_after_set);
    pin->pulse();
    EXPECT_EQ(pin->is_set(), c.set_after_pulse);
  }
  EXPECT_EQ(zrsync_signal(kSignalStarted)->is_set(), 1);
  EXPECT_EQ(zrsync_signal(kSignalProcessExit)->is_set(), 0);
  std::string log;
  LogNode a('a', &log);
  EXPECT_FALSE(zrsync_signal(kSignalAlways)->add_callback(&a.node));
  EXPECT_TRUE(zrsync_signal(kSignalNever)->add_callback(&a.node));
  EXPECT_TRUE(zrsync_signal(kSignalNever)->remove_callback(&a.node));
  EXPECT_EQ(log, "");
}

TEST(SyncPin, WaitPinOutcomes) {
  struct Case {
    const char* name;
    bool first_set;
    bool other_set;
    bool give_other;
    bool expected;
  };
  const Case cases[] = {
      {"first already set", true, false, true, true},
      {"both already set", true, true, true, true},
      {"other already set", false, true, true, false},
      {"nothing set, times out", false, false, true, false},
      {"nothing set, no other pin", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrsync_pin_c first, other;
    if (c.first_set) first.set();
    if (c.other_set) other.set();
    EXPECT_EQ(zrsync_wait_pin(&first, c.give_other ? &other : nullptr, 0), c.expected);
    // Nothing stays attached after the wait.
    EXPECT_EQ(first.head, nullptr);
    EXPECT_EQ(other.head, nullptr);
  }
}

TEST(SyncPin, WaitPinWokenBySetFromAnotherThread) {
  for (int which = 0; which < 2; ++which) {
    zrsync_pin_c first, other;
    zrsync_pin_c& target = which == 0 ? first : other;
    std::thread setter([&] {
      ASSERT_TRUE(WaitUntil([&] {
        zrsync_lock(&target.lock);
        const bool attached = target.head != nullptr;
        zrsync_unlock(&target.lock);
        return attached;
      }));
      target.set();
    });
    EXPECT_EQ(zrsync_wait_pin(&first, &other, kZrsyncInfinite), which == 0);
    setter.join();
  }
}

TEST(SyncEvent, BoundEventFollowsItsPin) {
  zrsync_pin_c pin;
  zrsync_event_t* event = zrsync_event_acquire();
  ASSERT_NE(event, nullptr);
  void* handle = zrsync_event_handle(event);
  zrsync_event_bind(event, &pin);
  EXPECT_EQ(zrsync_os::EventWait(handle, 0, false), zrsync_os::kWaitTimedOut);
  pin.set();
  EXPECT_EQ(zrsync_os::EventWait(handle, 0, false), zrsync_os::kWaitSignalled);
  zrsync_event_unbind(event, &pin);
  EXPECT_EQ(zrsync_os::EventWait(handle, 0, false), zrsync_os::kWaitTimedOut);

  // Bound to a pin that is set already: signalled at once.
  zrsync_event_bind(event, &pin);
  EXPECT_EQ(zrsync_os::EventWait(handle, 0, false), zrsync_os::kWaitSignalled);
  zrsync_event_unbind(event, &pin);

  // Unbound before the pin is set: detached, never signalled.
  zrsync_pin_c later;
  zrsync_event_bind(event, &later);
  zrsync_event_unbind(event, &later);
  EXPECT_EQ(later.head, nullptr);
  later.set();
  EXPECT_EQ(zrsync_os::EventWait(handle, 0, false), zrsync_os::kWaitTimedOut);
  zrsync_event_release(event);
}

// ---------------------------------------------------------------------------------------------
// Semaphore

TEST(SyncSem, UnitsWithoutWaiting) {
  zrsync_sem_t sem;
  EXPECT_FALSE(zrsync_sem_wait(&sem, nullptr, 0));
  EXPECT_EQ(sem.count.load(), 0);
  zrsync_sem_post(&sem);
  zrsync_sem_post(&sem);
  EXPECT_EQ(sem.count.load(), 2);
  EXPECT_TRUE(zrsync_sem_wait(&sem, nullptr, 0));
  EXPECT_TRUE(zrsync_sem_wait(&sem, nullptr, kZrsyncInfinite));
  EXPECT_FALSE(zrsync_sem_wait(&sem, nullptr, 0));
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_EQ(sem.oldest, nullptr);
  EXPECT_EQ(sem.newest, nullptr);
}

TEST(SyncSem, SetCancelPinEndsTheWaitAndGivesTheUnitBack) {
  zrsync_sem_t sem;
  zrsync_pin_c cancel;
  cancel.set();
  EXPECT_FALSE(zrsync_sem_wait(&sem, &cancel, kZrsyncInfinite));
  EXPECT_EQ(sem.count.load(), 0);

  zrsync_pin_c later;
  std::thread canceller([&] {
    ASSERT_TRUE(WaitUntil([&] { return sem.count.load() == -1; }));
    later.set();
  });
  EXPECT_FALSE(zrsync_sem_wait(&sem, &later, kZrsyncInfinite));
  canceller.join();
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_EQ(sem.oldest, nullptr);
  // A unit posted afterwards is kept for the next waiter.
  zrsync_sem_post(&sem);
  EXPECT_TRUE(zrsync_sem_wait(&sem, nullptr, 0));
}

TEST(SyncSem, WaitersAreServedInArrivalOrder) {
  zrsync_sem_t sem;
  std::mutex mutex;
  std::string order;
  std::vector<std::thread> threads;
  const std::string names = "ABC";
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, name = names[i]] {
      EXPECT_TRUE(zrsync_sem_wait(&sem, nullptr, kZrsyncInfinite));
      std::lock_guard<std::mutex> hold(mutex);
      order += name;
    });
    const int32_t waiting = -static_cast<int32_t>(i) - 1;
    ASSERT_TRUE(WaitUntil([&] { return sem.count.load() == waiting; }));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    zrsync_sem_post(&sem);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> hold(mutex);
      return order.size() == i + 1;
    }));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, "ABC");
  EXPECT_EQ(sem.count.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Threads and the worker pool

struct Job {
  std::thread::id ran_on;
  zrsync_pin_c done;
  static void Run(void* arg) {
    auto* job = static_cast<Job*>(arg);
    job->ran_on = std::this_thread::get_id();
    job->done.set();
  }
};

TEST(SyncWorker, SecondRunReusesTheIdleWorker) {
  const size_t idle_before = zr_worker_idle_count();
  Job first, second;
  ASSERT_TRUE(zr_worker_run(Job::Run, &first));
  ASSERT_TRUE(zrsync_wait_pin(&first.done, nullptr, kZrsyncInfinite));
  // The worker that ran the job goes back on top of the idle stack.
  const size_t idle_after = idle_before > 0 ? idle_before : 1;
  ASSERT_TRUE(WaitUntil([&] { return zr_worker_idle_count() == idle_after; }));
  ASSERT_TRUE(zr_worker_run(Job::Run, &second));
  ASSERT_TRUE(zrsync_wait_pin(&second.done, nullptr, kZrsyncInfinite));
  EXPECT_EQ(first.ran_on, second.ran_on);
  EXPECT_NE(first.ran_on, std::this_thread::get_id());
}

TEST(SyncThread, ExitFunctionRunsAfterTheFunctionOnTheSameThread) {
  struct Record {
    std::string log;
    std::thread::id fn_thread, exit_thread;
    zrsync_pin_c done;
  } record;
  auto fn = [](void* arg) {
    auto* r = static_cast<Record*>(arg);
    r->log += "fn ";
    r->fn_thread = std::this_thread::get_id();
  };
  auto exit_fn = [](void* arg) {
    auto* r = static_cast<Record*>(arg);
    r->log += "exit";
    r->exit_thread = std::this_thread::get_id();
    r->done.set();
  };
  ASSERT_TRUE(zr_thread_start(fn, &record, exit_fn, &record, 0));
  ASSERT_TRUE(zrsync_wait_pin(&record.done, nullptr, kZrsyncInfinite));
  EXPECT_EQ(record.log, "fn exit");
  EXPECT_EQ(record.fn_thread, record.exit_thread);
}

TEST(SyncThread, ManyShortThreadsAreReapedAlongTheWay) {
  // More threads than the registry keeps around: later starts reap the finished ones.
  constexpr int kThreads = 40;
  static std::atomic<int> ran{0};
  ran = 0;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(zr_thread_start([](void*) { ran.fetch_add(1); }, nullptr, nullptr, nullptr, 65536));
  }
  EXPECT_TRUE(WaitUntil([] { return ran.load() == kThreads; }));
}

// zr_threads_shutdown and the exit callbacks act on the whole process, so they run in a child
// process of their own.
class SyncProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::atomic<bool> g_busy_done{false};
std::atomic<bool> g_thread_exit_done{false};

void ShutdownScenario() {
  bool ok = true;
  // One worker left idle, one still busy until shutdown begins, one registered thread with an
  // exit function that also waits for shutdown to begin.
  Job quick;
  ok &= zr_worker_run(Job::Run, &quick);
  ok &= zrsync_wait_pin(&quick.done, nullptr, kZrsyncInfinite);
  ok &= WaitUntil([] { return zr_worker_idle_count() == 1; });
  auto busy = [](void*) {
    zrsync_wait_pin(zrsync_signal(kSignalShutdownBegins), nullptr, kZrsyncInfinite);
    // Still working for a moment after shutdown began: shutdown must wait for it.
    zr_sleep_ms(30);
    g_busy_done = true;
  };
  ok &= zr_worker_run(busy, nullptr);
  ok &= zr_thread_start(
      [](void*) {
        zrsync_wait_pin(zrsync_signal(kSignalShutdownBegins), nullptr, kZrsyncInfinite);
      },
      nullptr, [](void*) { g_thread_exit_done = true; }, nullptr, 0);
  ok &= zrsync_signal(kSignalShutdownBegins)->is_set() == 0;
  ok &= zrsync_signal(kSignalShutdownDone)->is_set() == 0;
  zr_threads_shutdown();
  ok &= g_busy_done.load() && g_thread_exit_done.load();
  ok &= zr_worker_idle_count() == 0;
  ok &= zrsync_signal(kSignalShutdownBegins)->is_set() == 1;
  ok &= zrsync_signal(kSignalShutdownDone)->is_set() == 1;
  // After shutdown a job still runs, on a worker that ends right after it.
  Job late;
  ok &= zr_worker_run(Job::Run, &late);
  ok &= zrsync_wait_pin(&late.done, nullptr, kZrsyncInfinite);
  ok &= WaitUntil([] { return zr_worker_idle_count() == 0; });
  std::exit(ok ? 0 : 1);
}

TEST_F(SyncProcessTest, ShutdownWaitsForEveryThreadAndSetsSignals5And6) {
  EXPECT_EXIT(ShutdownScenario(), ::testing::ExitedWithCode(0), "");
}

char g_exit_log[16];
pin_callback_t g_exit_signal_node;

void Log(char c) {
  g_exit_log[std::strlen(g_exit_log)] = c;
}

void ExitScenario() {
  zr_at_exit([] {
    Log('A');
    zr_at_exit([] { Log('D'); });  // registered during the exit: runs too
  });
  zr_at_exit([] {
    Log('B');
    Log(zr_thread_start([](void*) {}, nullptr, nullptr, nullptr, 0) ? '+' : '-');
  });
  zr_at_exit([] { Log('C'); });
  // The process-exit signal comes last, after the layer's own teardown joined its threads.
  g_exit_signal_node.callback = [](pin_callback_t*) {
    const bool ok =
        std::strcmp(g_exit_log, "CB-AD") == 0 && zrsync_signal(kSignalShutdownDone)->is_set() == 1;
    std::_Exit(ok ? 0 : 3);
  };
  if (!zrsync_signal(kSignalProcessExit)->add_callback(&g_exit_signal_node)) std::_Exit(2);
  std::exit(4);
}

TEST_F(SyncProcessTest, ExitCallbacksRunNewestFirstAndRefuseNewThreads) {
  EXPECT_EXIT(ExitScenario(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Clocks

uint32_t g_fake_ticks[16];
size_t g_fake_next = 0;
uint32_t ReadFakeTicks() {
  return g_fake_ticks[g_fake_next++];
}

TEST(SyncClock, TickExtensionKeepsCountingAcrossTheWrap) {
  struct Step {
    uint32_t reading;
    uint64_t expected;
  };
  const Step steps[] = {
      {0x80000005u, 0x080000005ull},  // booted more than 24.8 days ago
      {0xFFFFFFF0u, 0x0FFFFFFF0ull}, {0x00000010u, 0x100000010ull},  // the 32-bit counter wrapped
      {0x7FFFFFFFu, 0x17FFFFFFFull}, {0x80000000u, 0x180000000ull}, {0xFFFFFFFFu, 0x1FFFFFFFFull},
      {0x00000000u, 0x200000000ull}, {0x00000001u, 0x200000001ull},
  };
  zrsync_tick_ext_t ext;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reading);
    // The counter may be read more than once per call; it stands still meanwhile.
    std::fill(std::begin(g_fake_ticks), std::end(g_fake_ticks), step.reading);
    g_fake_next = 0;
    EXPECT_EQ(zrsync_tick_extend(&ext, ReadFakeTicks), step.expected);
  }
}

TEST(SyncClock, WallClockIsFiletime) {
  const uint64_t now = zr_time_now();
  const auto unix_100ns =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  const uint64_t expected = static_cast<uint64_t>(unix_100ns) + 116444736000000000ull;
  const uint64_t diff = now > expected ? now - expected : expected - now;
  EXPECT_LT(diff, 600000000ull);  // a minute apart at most: the same clock, not a timing check
}

TEST(SyncClock, TickCountNeverGoesBack) {
  uint64_t last = zr_tick_ms();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = zr_tick_ms();
    ASSERT_GE(now, last);
    last = now;
  }
}

// ---------------------------------------------------------------------------------------------
// Stress: many threads through the lock, the semaphore and the worker pool at once. Run under
// ThreadSanitizer as well as AddressSanitizer.

TEST(SyncStress, LockSemaphoreAndPoolUnderLoad) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  constexpr int kUnits = 600;  // per producer
  constexpr int kJobs = 150;   // per submitter

  zrsync_lock_t lock;
  long counter = 0;  // guarded by `lock`
  zrsync_sem_t sem;
  std::atomic<int> consumed{0};
  struct Pool {
    std::atomic<int> ran{0};
    zrsync_pin_c all_ran;
    int expected = 0;
  } pool;
  pool.expected = 2 * kJobs;
  auto job = [](void* arg) {
    // Only the last job may touch the record after counting itself: the test ends once it is
    // set.
    auto* p = static_cast<Pool*>(arg);
    const int expected = p->expected;
    if (p->ran.fetch_add(1) + 1 == expected) p->all_ran.set();
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        zrsync_lock(&lock);
        ++counter;
        zrsync_unlock(&lock);
      }
      // Half the threads produce, half consume the same number of units; some consumers give
      // up now and then with a zero timeout and try again.
      if (t % 2 == 0) {
        for (int i = 0; i < kUnits; ++i) zrsync_sem_post(&sem);
      } else {
        for (int i = 0; i < kUnits;) {
          const bool got = (i % 7 == 0) ? zrsync_sem_wait(&sem, nullptr, 0)
                                        : zrsync_sem_wait(&sem, nullptr, kZrsyncInfinite);
          if (got) {
            ++i;
            consumed.fetch_add(1);
          }
        }
      }
      if (t < 2) {
        for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(zr_worker_run(job, &pool));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(consumed.load(), kThreads / 2 * kUnits);
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_TRUE(zrsync_wait_pin(&pool.all_ran, nullptr, kZrsyncInfinite));
  EXPECT_EQ(pool.ran.load(), pool.expected);
}

}  // namespace
