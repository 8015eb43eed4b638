// Run queues: where runnable actors wait, how a worker takes its next one
// (its "run next" slot, its queue, the shared queue, or another worker's
// queue by stealing), and how idle workers spin, sleep and are woken.
#include <algorithm>
#include <mutex>

#include "runtime/actors/core.hpp"

namespace vorlu::actors {

namespace {

/// Consecutive turns the "run next" slot may take while the worker's queue
/// holds other actors; then the queue's head gets a turn. Keeps a message
/// exchange on one core without starving the actors queued behind it.
constexpr unsigned kNextStreakLimit = 16;
/// How often (in taken actors) a worker looks at the shared queue first, so
/// actors queued there are not starved by a worker that always has local work.
constexpr unsigned kGlobalCheckInterval = 61;
/// Rounds of stealing attempts before an idle worker goes to sleep.
constexpr int kSpinRounds = 32;
/// Most actors a thief moves in one steal (half the victim's queue at most).
constexpr size_t kStealBatch = 32;

thread_local Worker* tls_worker = nullptr;
thread_local SchedulerCore* tls_core = nullptr;

/// The calling thread's worker when it is one of this core's workers.
Worker* current_worker(SchedulerCore& core) { return tls_core == &core ? tls_worker : nullptr; }

/// An actor that could not be queued (no memory for a longer queue) ends with
/// an internal error instead of being lost, which would keep the program alive
/// for ever.
void queue_failed(SchedulerCore& core, Actor* a) noexcept {
  report_runtime_error(a->pid, internal_error(std::current_exception()));
  end_actor(core, a, true);
}

}  // namespace

void set_current_worker(SchedulerCore* core, Worker* w) {
  tls_core = core;
  tls_worker = w;
}

// -- waking -------------------------------------------------------------------

void notify_work(SchedulerCore& core, bool force) {
  // Pairs with the fence in find_work before a worker's last look.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (core.sleeping.load() == 0) return start_worker_for_work(core, force);
  if (!force) {
    if (core.spinning.load() != 0) return;
    bool idle = false;
    if (!core.waking.compare_exchange_strong(idle, true)) return;
  }
  bool sent;
  {
    // Under the lock `sleeping` is exact: a worker counted here will see the
    // new epoch, in its wait or on leaving the sleep with work of its own,
    // and clear `waking`. When the one seen above has left already, nobody
    // would: the wake-up is not sent, and workers are started or not as when
    // none slept.
    std::lock_guard g(core.idle_lock);
    sent = core.sleeping.load() != 0;
    if (sent) ++core.idle_epoch;
  }
  if (sent) return core.idle_cv.notify_one();
  if (!force) core.waking.store(false);
  start_worker_for_work(core, force);
}

/// Wakes every sleeping worker to look at the scheduler's state.
void wake_all_sleepers(SchedulerCore& core) {
  {
    std::lock_guard g(core.idle_lock);
    ++core.idle_epoch;
  }
  core.idle_cv.notify_all();
}

// -- queueing -----------------------------------------------------------------

void push_global(SchedulerCore& core, Actor* a) {
  try {
    std::lock_guard g(core.global_lock);
    core.global.push_back(std::move(a));
    core.global_size.fetch_add(1);
  } catch (...) {
    return queue_failed(core, a);
  }
  notify_work(core);
}

/// Queues a runnable actor at the back of the calling worker's queue (or the
/// shared one) and makes sure somebody will run it.
void push_runnable(SchedulerCore& core, Actor* a) {
  Worker* w = current_worker(core);
  if (!w) return push_global(core, a);
  try {
    std::lock_guard g(w->lock);
    w->queue.push_back(std::move(a));
    w->count_queued();
  } catch (...) {
    return queue_failed(core, a);
  }
  notify_work(core);
}

/// Hands an actor that a send just woke to the sender's worker to run next:
/// the sender is about to block or finish, so the exchange stays on this core
/// and no other thread is woken. An actor already waiting in the slot moves
/// to the queue, where idle workers may steal it.
void push_woken(SchedulerCore& core, Actor* a) {
  Worker* w = current_worker(core);
  if (!w) return push_global(core, a);
  Actor* displaced;
  try {
    std::lock_guard g(w->lock);
    displaced = w->next;
    if (displaced) w->queue.push_back(std::move(displaced));
    w->next = a;
    w->next_seen = 0;
    w->count_queued();
  } catch (...) {
    return queue_failed(core, a);
  }
  if (displaced) notify_work(core);
}

bool work_waiting(SchedulerCore& core) {
  if (core.global_size.load() != 0) return true;
  for (size_t i = 0, n = core.started.load(); i < n; ++i)
    if (core.workers[i].queued.load(std::memory_order_relaxed) != 0) return true;
  return false;
}

// -- taking work --------------------------------------------------------------

namespace {

Actor* take_global(SchedulerCore& core) {
  if (core.global_size.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard g(core.global_lock);
  if (core.global.empty()) return nullptr;
  Actor* a = core.global.front();
  core.global.pop_front();
  core.global_size.fetch_sub(1);
  return a;
}

/// The owner's next actor: the "run next" slot first, but not more than
/// kNextStreakLimit times in a row while the queue has others waiting.
Actor* take_local(Worker& w) {
  if (w.queued.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard g(w.lock);
  Actor* a = nullptr;
  if (w.next && (w.next_streak < kNextStreakLimit || w.queue.empty())) {
    a = w.next;
    w.next = nullptr;
    ++w.next_streak;
  } else {
    w.next_streak = 0;
    if (w.queue.empty()) return nullptr;
    a = w.queue.front();
    w.queue.pop_front();
  }
  w.count_queued();
  return a;
}

/// Takes up to half of the victim's queue (one to run, the rest into the
/// thief's own queue), or its "run next" actor when the victim has been stuck
/// in one slice for a while.
Actor* steal_from(Worker& thief, Worker& victim) {
  if (victim.queued.load(std::memory_order_relaxed) == 0) return nullptr;
  Actor* batch[kStealBatch];
  size_t n = 0;
  {
    // A victim busy with its own queue is passed over rather than waited for.
    std::unique_lock g(victim.lock, std::try_to_lock);
    if (!g.owns_lock()) return nullptr;
    size_t available = victim.queue.size();
    if (available > 0) {
      n = std::min(kStealBatch, (available + 1) / 2);
      for (size_t i = 0; i < n; ++i) {
        batch[i] = victim.queue.front();
        victim.queue.pop_front();
      }
    } else if (victim.next && victim.slice_started.load(std::memory_order_relaxed) != Worker::kIdle) {
      int64_t now = now_ns();
      if (victim.next_seen == 0) {
        victim.next_seen = now;
      } else if (now - victim.next_seen > kNextStealAfterNs) {
        batch[n++] = victim.next;
        victim.next = nullptr;
      }
    }
    victim.count_queued();
  }
  if (n == 0) return nullptr;
  if (n > 1) {
    // The victim's lock is released first: a thread holds one worker lock at a time.
    std::lock_guard g(thief.lock);
    for (size_t i = 1; i < n; ++i) thief.queue.push_back(std::move(batch[i]));
    thief.count_queued();
  }
  return batch[0];
}

Actor* steal(SchedulerCore& core, Worker& w) {
  size_t n = core.started.load();
  if (n < 2) return nullptr;
  w.rng = w.rng * 6364136223846793005ULL + 1442695040888963407ULL;
  size_t start = static_cast<size_t>(w.rng >> 33) % n;
  for (size_t i = 0; i < n; ++i) {
    size_t v = (start + i) % n;
    if (v == w.index) continue;
    if (Actor* a = steal_from(w, core.workers[v])) return a;
  }
  return nullptr;
}

Actor* try_take(SchedulerCore& core, Worker& w) {
  if (++w.takes % kGlobalCheckInterval == 0)
    if (Actor* a = take_global(core)) return a;
  if (Actor* a = take_local(w)) return a;
  if (Actor* a = take_global(core)) return a;
  return steal(core, w);
}

/// Gives up a spinning slot after finding work. The last spinner to find
/// work wakes a successor, so a burst of runnable actors spreads over the idle
/// workers one wake-up at a time.
void stop_spinning_with_work(SchedulerCore& core) {
  if (core.spinning.fetch_sub(1) == 1) notify_work(core);
}

}  // namespace

bool over(SchedulerCore& core) { return core.stopping.load() || core.finished.load(); }

Actor* find_work(SchedulerCore& core, Worker& w, bool spinner) {
  // spinner: this worker holds one count of core.spinning.
  for (;;) {
    if (over(core)) {
      if (spinner) core.spinning.fetch_sub(1);
      return nullptr;
    }
    if (Actor* a = try_take(core, w)) {
      if (spinner) stop_spinning_with_work(core);
      return a;
    }

    // Spin a little: in a busy program work often turns up within
    // microseconds, and sleeping and waking cost more than that. A few
    // workers at most spin at a time.
    if (!spinner && core.spinning.load() * 4 < core.started.load()) {
      core.spinning.fetch_add(1);
      spinner = true;
    }
    if (spinner) {
      for (int round = 0; round < kSpinRounds && !over(core); ++round) {
        for (int i = 0; i < 32; ++i) cpu_relax();
        if (Actor* a = try_take(core, w)) {
          stop_spinning_with_work(core);
          return a;
        }
      }
      core.spinning.fetch_sub(1);
      spinner = false;
    }

    // Sleep. Announce it first, then look once more, so that work queued
    // before the announcement is seen here and work queued after it wakes us
    // (the fence pairs with the one in notify_work).
    uint64_t epoch;
    {
      std::lock_guard g(core.idle_lock);
      epoch = core.idle_epoch;
      core.sleeping.fetch_add(1);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Actor* a = try_take(core, w)) {
      bool wake_sent;
      {
        std::lock_guard g(core.idle_lock);
        core.sleeping.fetch_sub(1);
        wake_sent = core.idle_epoch != epoch;
      }
      if (wake_sent) {
        // A queuer counted this worker as asleep and sent a wake-up that no
        // sleeper may have received: `waking` would stay set, and every later
        // wake-up be skipped as already on its way. Take its place as the
        // woken worker does, and pass it on if other work waits.
        core.waking.store(false);
        if (work_waiting(core)) notify_work(core);
      }
      return a;
    }
    bool woken;
    {
      std::unique_lock g(core.idle_lock);
      core.idle_cv.wait(g, [&] { return core.idle_epoch != epoch || over(core); });
      woken = core.idle_epoch != epoch;
      core.sleeping.fetch_sub(1);
    }
    if (woken) {
      // Woken to look for work: count as spinning before the next wake-up may
      // be sent, so that one sleeper at a time is woken.
      core.spinning.fetch_add(1);
      spinner = true;
      core.waking.store(false);
    }
  }
}

}  // namespace vorlu::actors
