// The scheduler's threads: workers that run actors slice by slice, the
// supervisor that watches them, and the starting of both on demand.
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/actors/core.hpp"
#include "runtime/block_pool.hpp"
#include "runtime/os.hpp"

namespace vorlu::actors {

namespace {

/// How often the supervisor looks for actors stuck behind a long slice.
constexpr auto kWatchInterval = std::chrono::milliseconds(1);

// -- workers ------------------------------------------------------------------

/// One slice of an actor. An exception escaping the VM is turned into that
/// actor's runtime error, so a defect ends one actor and never a worker.
SlotOutcome run_slice(VM& vm) {
  try {
    return vm.run_to_yield();
  } catch (...) {
    return SlotOutcome{SlotOutcome::Kind::Failed, internal_error(std::current_exception())};
  }
}

/// The lines the driver wants after a failed actor's error line; none when
/// it asked for none or they cannot be made.
std::string failure_context(const SchedulerCore& core, const VM& vm) noexcept {
  if (!core.failure_context) return {};
  try {
    return core.failure_context(vm.active_sites());
  } catch (...) {
    return {};
  }
}

/// Runs an actor until it parks, waits in a system call, or ends.
void run_actor(SchedulerCore& core, Worker& w, Actor* a) {
  w.slice_started.store(now_ns(), std::memory_order_relaxed);
  w.running.store(a->pid, std::memory_order_relaxed);
  a->wait_reason.store(Actor::WaitReason::None, std::memory_order_relaxed);
  for (;;) {
    SlotOutcome outcome = run_slice(a->vm);
    if (outcome.kind == SlotOutcome::Kind::Blocked) {
      if (park(core, a)) break;
      continue;
    }
    if (outcome.kind == SlotOutcome::Kind::Waiting) {
      // From here on the waiter may queue the actor and another worker run it.
      // Only time.sleep waits for a time alone.
      bool sleeps = a->vm.pending_wait().kind == WaitFor::Kind::Time;
      a->wait_reason.store(sleeps ? Actor::WaitReason::Sleep : Actor::WaitReason::SystemCall,
                           std::memory_order_relaxed);
      core.waiter->wait(a, a->vm.pending_wait());
      break;
    }
    if (outcome.kind == SlotOutcome::Kind::Failed && !outcome.jettisoned)
      report_runtime_error(a->pid, outcome.error, failure_context(core, a->vm));
    end_actor(core, a, true);
    break;
  }
  w.running.store(0, std::memory_order_relaxed);
  w.slice_started.store(Worker::kIdle, std::memory_order_relaxed);
}

/// A worker's thread. It was started to take work that is waiting, as a
/// sleeper is woken for it, so it first looks as a spinner does.
void worker_loop(std::shared_ptr<SchedulerCore> core, size_t index) {
  Worker& w = core->workers[index];
  set_current_worker(core.get(), &w);
  core->spinning.fetch_add(1);
  core->starting.fetch_sub(1);
  core->waking.store(false);
  for (bool spinner = true; Actor* a = find_work(*core, w, spinner); spinner = false) run_actor(*core, w, a);
  set_current_worker(nullptr, nullptr);
}

// -- supervisor ---------------------------------------------------------------

/// Whether a worker has been inside one slice for a while with actors waiting
/// behind it (scheduling is cooperative: it will not come back to them soon).
bool stuck_with_work(Worker& w, int64_t now) {
  int64_t started = w.slice_started.load(std::memory_order_relaxed);
  if (started == Worker::kIdle || now - started < kNextStealAfterNs) return false;
  return w.queued.load(std::memory_order_relaxed) != 0;
}

/// Memory of ended actors: given back to the system once many have ended and
/// the block pools have been quiet for two looks (no blocks taken or freed
/// in numbers in between: a wave of actors is over). While actors are made
/// and end, freed blocks are reused at once and nothing is given back.
class IdleMemory {
 public:
  void look(int64_t now) {
    if (now - last_look_ < kLookEveryNs) return;
    last_look_ = now;
    size_t idle = block_pool::idle_bytes();
    uint64_t moves = block_pool::moves();
    quiet_looks_ = moves == moves_before_ ? quiet_looks_ + 1 : 0;
    moves_before_ = moves;
    kept_ = std::min(kept_, idle);
    if (quiet_looks_ < kQuietLooks || idle < kept_ + kGiveBackAbove) return;
    try {
      block_pool::give_back();
    } catch (const std::bad_alloc&) {
      return;  // the pass needs a table; without one it is tried again later
    }
    // The actors' other parts (frames, mailboxes, registry tables) were
    // freed to the heap's per-thread arenas; their free pages go too.
    malloc_trim(0);
    // What is left idle lies in regions still partly in use: no next pass
    // for it alone.
    kept_ = block_pool::idle_bytes();
    moves_before_ = block_pool::moves();
    quiet_looks_ = 0;
  }

 private:
  static constexpr int64_t kLookEveryNs = 50'000'000;
  /// Looks in a row without a block taken or freed: a pause in a running
  /// wave is shorter.
  static constexpr unsigned kQuietLooks = 2;
  /// Idle memory up to this much more than a pass left is kept: a few
  /// thousand actors' worth, reused by the next spawns without page faults.
  static constexpr size_t kGiveBackAbove = size_t{4} << 20;
  int64_t last_look_ = 0;
  uint64_t moves_before_ = UINT64_MAX;
  size_t kept_ = 0;  // idle bytes the last pass left (lowered as they are reused)
  unsigned quiet_looks_ = 0;
};

/// Watches the workers: an actor queued behind a long slice (a computation,
/// a sleep, a blocking call) is handed to an idle worker, or to a new one;
/// memory of ended actors goes back to the system. watch_lock is held only
/// for the wait, so that a wake-up or a thread start is never made while
/// holding it.
void supervisor_loop(std::shared_ptr<SchedulerCore> core) {
  IdleMemory idle_memory;
  while (!over(*core)) {
    {
      std::unique_lock g(core->watch_lock);
      if (over(*core)) break;
      core->watch_cv.wait_for(g, kWatchInterval);
    }
    idle_memory.look(now_ns());
    core->waking.store(false);
    if (core->sleeping.load() == 0 && core->started.load() >= core->startable.load()) continue;
    int64_t now = now_ns();
    for (size_t i = 0, n = core->started.load(); i < n; ++i)
      if (stuck_with_work(core->workers[i], now)) notify_work(*core, true);
  }
}

// -- starting threads ---------------------------------------------------------

/// Linux keeps at most 15 bytes of a thread's name.
void set_os_thread_name(std::thread& t, const std::string& name) {
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(t.native_handle(), shortened.c_str());
}

/// How many workers may run: the capacity, lowered to a cgroup CPU quota when
/// the capacity came from the affinity mask. Called under threads_lock.
size_t worker_limit(SchedulerCore& core) {
  if (core.worker_limit == 0) {
    std::optional<size_t> quota;
    try {
      quota = os::cgroup_cpu_limit();
    } catch (...) {
    }
    core.worker_limit = std::clamp<size_t>(quota.value_or(core.worker_capacity), 1, core.worker_capacity);
    core.startable.store(core.worker_limit);
  }
  return core.worker_limit;
}

/// Starts the next worker unless every allowed one runs or the scheduler
/// stops. The first worker must start, or nothing could ever run; a later one
/// that the platform refuses is not asked for again, and the running workers
/// carry on.
bool start_next_worker(SchedulerCore& core) {
  std::lock_guard g(core.threads_lock);
  size_t index = core.started.load();
  if (core.stopping.load() || (index > 0 && index >= worker_limit(core))) return false;
  // Counted first: the new thread's steals and spin limit see itself.
  core.started.store(index + 1);
  core.starting.fetch_add(1);
  try {
    core.worker_threads.emplace_back(worker_loop, core.shared_from_this(), index);
  } catch (...) {
    core.starting.fetch_sub(1);
    core.started.store(index);
    if (index == 0) {
      print_line({"failed to spawn worker thread"});
      flush_transmit_output();
      std::_Exit(1);
    }
    core.worker_limit = index;
    core.startable.store(index);
    return false;
  }
  set_os_thread_name(core.worker_threads.back(), worker_name(index));
  return true;
}

}  // namespace

std::string worker_name(size_t index) { return "vorlu-worker-" + std::to_string(index); }

/// Starts one only if no worker is already looking (spinning, or a wake-up or
/// a start on its way) and not all run. A forced start (the supervisor's, for
/// work stuck behind a long slice) skips the wake-up check, which the
/// supervisor itself resets. A new thread costs far more than a wake-up, so
/// none starts on the mere chance of work.
void start_worker_for_work(SchedulerCore& core, bool force) {
  if (core.started.load() >= core.startable.load()) return;
  if (core.starting.load() != 0 || core.spinning.load() != 0) return;
  if (!force) {
    if (!work_waiting(core)) return;
    bool idle = false;
    if (!core.waking.compare_exchange_strong(idle, true)) return;
  }
  if (!start_next_worker(core) && !force) core.waking.store(false);
}

/// The supervisor watches for actors queued behind a long slice, which takes
/// more than one actor, so it starts with the first spawn. False when it is
/// not running (not allowed, or refused by the platform): spawns then fail at
/// once rather than risk a stall nobody would notice.
bool ensure_supervisor(SchedulerCore& core) {
  if (core.supervisor_running.load()) return true;
  std::lock_guard g(core.threads_lock);
  if (!core.supervisor_tried && core.supervisor_allowed && !core.stopping.load()) {
    core.supervisor_tried = true;
    try {
      core.supervisor.emplace(supervisor_loop, core.shared_from_this());
      set_os_thread_name(*core.supervisor, kSupervisorName);
      core.supervisor_running.store(true);
    } catch (...) {
      core.supervisor.reset();
    }
  }
  return core.supervisor_running.load();
}

}  // namespace vorlu::actors
