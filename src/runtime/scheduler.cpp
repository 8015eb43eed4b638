// The actor scheduler: actors and their mailboxes, per-worker run queues with
// work stealing, parking, the deadlock rule, and running a program to
// completion.
#include "runtime/scheduler.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <thread>
#include <string_view>

#include "runtime/actor_port.hpp"
#include "runtime/block_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/os.hpp"
#include "runtime/pid_table.hpp"
#include "runtime/text.hpp"
#include "runtime/vm.hpp"

namespace vorlu {

namespace {

/// Consecutive turns the "run next" slot may take while the worker's queue
/// holds other actors; then the queue's head gets a turn. Keeps a message
/// exchange on one core without starving the actors queued behind it.
constexpr unsigned kNextStreakLimit = 16;
/// How often (in taken actors) a worker looks at the shared queue first, so
/// actors queued there are not starved by a worker that always has local work.
constexpr unsigned kGlobalCheckInterval = 61;
/// A thief takes another worker's "run next" actor only once it has sat there
/// this long (counted from when a thief first saw it) while that worker was
/// inside a slice: a message exchange between two actors then stays on its
/// core, an actor woken by a long computation still gets to run elsewhere,
/// and an actor fed by a stream of sends from a busy sender runs elsewhere in
/// batches (its messages pile up meanwhile) instead of meeting the sender on
/// its mailbox for every message.
constexpr int64_t kNextStealAfterNs = 200'000;
/// How often the supervisor looks for actors stuck behind a long slice.
constexpr auto kWatchInterval = std::chrono::milliseconds(1);
/// Rounds of stealing attempts before an idle worker goes to sleep.
constexpr int kSpinRounds = 32;
/// Registry shards: sends to different actors rarely meet on one lock.
constexpr size_t kShards = 64;
/// Largest mailbox buffer (in messages) a parked actor keeps.
constexpr size_t kKeptMailboxCapacity = 16;
/// Most actors a thief moves in one steal (half the victim's queue at most).
constexpr size_t kStealBatch = 32;

int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Writes one complete diagnostic line on standard error with a single call,
/// so lines of different threads never interleave. The parts are joined
/// here; should even that fail for want of memory, they go out piece by
/// piece rather than throwing out of a worker.
void print_line(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string out;
    for (auto p : parts) out += p;
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
  } catch (...) {
    for (auto p : parts) std::fwrite(p.data(), 1, p.size(), stderr);
    std::fputc('\n', stderr);
  }
}

/// A number in decimal without allocating.
struct Decimal {
  explicit Decimal(uint64_t v) noexcept { len = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf); }
  std::string_view view() const noexcept { return {buf, len}; }
  char buf[24];
  size_t len;
};

void report_runtime_error(uint64_t pid, std::string_view text, std::string_view context = {}) noexcept {
  if (context.ends_with('\n')) context.remove_suffix(1);
  if (context.empty()) print_line({"[Vorlu] actor ", Decimal(pid).view(), " runtime error: ", text});
  else print_line({"[Vorlu] actor ", Decimal(pid).view(), " runtime error: ", text, "\n", context});
}

/// Describes an exception that escaped the runtime's own code (a defect or an
/// exhausted resource, never a script error). Never throws: without memory
/// for the details the text is just "internal error", which needs none.
std::string internal_error(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::string("internal error: ") + x.what();
    }
  } catch (...) {
  }
  return "internal error";
}

/// A lock for critical sections of a few pointer moves: one byte where a
/// mutex takes forty, which counts with a million idle actors. A waiter spins
/// briefly, then yields its processor until the holder is done.
class TinyLock {
  /// Pauses before a waiter yields: long enough to outlast a queue of a few
  /// holders (many actors sending to one), since a yield is a system call.
  static constexpr int kSpinsBeforeYield = 2000;

 public:
  void lock() noexcept {
    for (int spins = 0;;) {
      if (!flag_.exchange(true, std::memory_order_acquire)) return;
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < kSpinsBeforeYield) cpu_relax();
        else std::this_thread::yield();
      }
    }
  }
  bool try_lock() noexcept { return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace

// -- records ------------------------------------------------------------------

struct Worker;

/// One live actor: its VM, its mailbox and its scheduling state. The record
/// is the VM's actor port. It exists from its creation until it ends; in
/// between it is in exactly one place: a run queue or "run next" slot, a
/// worker running it, or parked on its own mailbox.
struct Actor final : ActorPort {
  Actor(SchedulerCore& core, std::shared_ptr<const ProgramImage> program) : core(core), vm(std::move(program)) {
    vm.scheduler = this;
  }

  const FunctionTable& arities() const override;
  Result<uint64_t> spawn(const std::string& function, std::vector<MessagePayload> args) override;
  void send(uint64_t pid, MessagePayload message) override;
  Take receive(MessagePayload& out) override;

  /// Actor records come from a block pool (see block_pool.hpp).
  static void* operator new(size_t size);
  static void operator delete(void* p) noexcept;

  SchedulerCore& core;
  uint64_t pid = 0;
  VM vm;
  /// Senders append here, under lock.
  channel::RingQueue<MessagePayload> inbox;
  /// The actor's own: a receive takes the whole inbox in one swap and then
  /// reads from here without locking, so a sender and a receiver on two
  /// cores meet on the lock once per batch rather than once per message.
  channel::RingQueue<MessagePayload> taken;
  uint64_t parked_at = 0;  // the park clock when it last parked: the order of termination
  TinyLock lock;           // guards inbox, parked and parked_at
  bool parked = false;
};

static_assert(alignof(Actor) <= 16);
using ActorBlocks = BlockPool<(sizeof(Actor) + 15) / 16 * 16>;

void* Actor::operator new(size_t size) {
  if (size > sizeof(Actor)) throw std::bad_alloc();
  return ActorBlocks::allocate();
}

void Actor::operator delete(void* p) noexcept { ActorBlocks::release(p); }

/// pid -> actor for a slice of the pids.
struct alignas(64) RegistryShard {
  TinyLock lock;  // held for one lookup, insert or erase (and a send's push)
  PidTable<Actor*, kShards> actors;
};

/// One worker thread's run queue and "run next" slot. Its owner pushes and
/// takes at both; other workers steal under the same lock.
struct alignas(64) Worker {
  static constexpr int64_t kIdle = INT64_MAX;

  /// Guards queue and next; held for a few pointer moves at a time, so a
  /// spawning owner and a thief never put each other to sleep.
  TinyLock lock;
  channel::RingQueue<Actor*> queue;
  Actor* next = nullptr;
  /// When a thief first saw the present next actor (steady-clock ns), 0 if
  /// none has yet: the clock is read by idle thieves, not on the send path.
  int64_t next_seen = 0;
  /// queue.size() + (next ? 1 : 0), updated under the lock, so that thieves
  /// can pass over an empty worker without taking its lock.
  std::atomic<size_t> load{0};
  /// When the current slice began (steady-clock ns), or kIdle between slices.
  std::atomic<int64_t> slice_started{kIdle};

  // owner only
  size_t index = 0;
  unsigned next_streak = 0;
  unsigned taken = 0;
  uint64_t rng = 0;
};

struct SchedulerCore : std::enable_shared_from_this<SchedulerCore> {
  std::shared_ptr<const ProgramImage> program;
  FunctionTable functions, arities;
  /// Why the program could not be loaded, when program is null.
  std::string load_error;

  std::atomic<uint64_t> next_pid{1};
  /// Live actors: created and not yet ended. The program ends at 0.
  std::atomic<uint64_t> active{0};
  /// Actors that are not parked: queued, in a "run next" slot or running (a
  /// spawn is counted by its spawner's slice). At 0 nothing can ever send
  /// again, and every live actor is deadlocked.
  std::atomic<uint64_t> busy{0};
  std::atomic<uint64_t> park_clock{0};
  /// See SchedulerOptions::failure_context.
  std::function<std::string(const std::vector<uint64_t>&)> failure_context;

  RegistryShard shards[kShards];
  RegistryShard& shard(uint64_t pid) { return shards[pid % kShards]; }

  /// Every worker the scheduler may start; started ones are a prefix.
  std::unique_ptr<Worker[]> workers;
  size_t worker_capacity = 0;
  /// Workers started so far (workers[0 .. started)). Threads start on demand:
  /// the first when the main actor is queued, another only when work is
  /// queued and no worker is idle, so a program with one actor runs on one
  /// thread besides the driver's.
  std::atomic<size_t> started{0};
  /// Workers started whose thread has not begun to look for work yet.
  std::atomic<size_t> starting{0};

  // Guards the thread handles and every start of a thread, so that no thread
  // starts once the scheduler stops.
  std::mutex threads_lock;
  std::vector<std::thread> worker_threads;
  std::optional<std::thread> supervisor;
  /// How many workers may run; 0 until first needed, since reading the
  /// cgroup quota takes longer than a short program runs.
  size_t worker_limit = 0;
  /// worker_limit once known, the capacity before: read without the lock to
  /// skip asking for a worker that cannot be started.
  std::atomic<size_t> startable{0};
  bool supervisor_allowed = true;
  bool supervisor_tried = false;
  /// Set once the supervisor runs; spawns need it (see ensure_supervisor).
  std::atomic<bool> supervisor_running{false};

  // Actors queued by threads that are not workers (the main actor).
  std::mutex global_lock;
  channel::RingQueue<Actor*> global;
  std::atomic<size_t> global_size{0};

  // Idle workers sleep here; a notification bumps the epoch.
  std::mutex idle_lock;
  std::condition_variable idle_cv;
  uint64_t idle_epoch = 0;
  std::atomic<size_t> sleeping{0};
  std::atomic<size_t> spinning{0};
  /// A wake-up has been sent and its worker has not started looking yet.
  /// Cleared by that worker, or by the supervisor should it be lost.
  std::atomic<bool> waking{false};
  std::atomic<bool> stopping{false};

  /// Set when active reaches 0; the driver's thread serves the program's
  /// output until then.
  std::atomic<bool> finished{false};

  // The supervisor sleeps here between watches.
  std::mutex watch_lock;
  std::condition_variable watch_cv;
};

namespace {

thread_local Worker* tls_worker = nullptr;
thread_local SchedulerCore* tls_core = nullptr;

/// The calling thread's worker when it is one of this core's workers.
Worker* current_worker(SchedulerCore& core) { return tls_core == &core ? tls_worker : nullptr; }

// -- waking and queueing ------------------------------------------------------

void start_worker_for_work(SchedulerCore& core, bool force);

/// Wakes one sleeping worker if nobody is already looking for work and no
/// wake-up is on its way (or always, when forced).
void notify_work(SchedulerCore& core, bool force = false) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (core.sleeping.load() == 0) return start_worker_for_work(core, force);
  if (!force) {
    if (core.spinning.load() != 0) return;
    bool idle = false;
    if (!core.waking.compare_exchange_strong(idle, true)) return;
  }
  {
    std::lock_guard g(core.idle_lock);
    ++core.idle_epoch;
  }
  core.idle_cv.notify_one();
}

void end_actor(SchedulerCore& core, Actor* a, bool was_busy);

/// Wakes every sleeping worker to look at the scheduler's state.
void wake_all_sleepers(SchedulerCore& core) {
  {
    std::lock_guard g(core.idle_lock);
    ++core.idle_epoch;
  }
  core.idle_cv.notify_all();
}

/// An actor that could not be queued (no memory for a longer queue) ends with
/// an internal error instead of being lost, which would keep the program alive
/// for ever.
void queue_failed(SchedulerCore& core, Actor* a) noexcept {
  report_runtime_error(a->pid, internal_error(std::current_exception()));
  end_actor(core, a, true);
}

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
    w->load.store(w->queue.size() + (w->next ? 1 : 0), std::memory_order_relaxed);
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
    w->load.store(w->queue.size() + 1, std::memory_order_relaxed);
  } catch (...) {
    return queue_failed(core, a);
  }
  if (displaced) notify_work(core);
}

// -- taking work --------------------------------------------------------------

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
  if (w.load.load(std::memory_order_relaxed) == 0) return nullptr;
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
  w.load.store(w.queue.size() + (w.next ? 1 : 0), std::memory_order_relaxed);
  return a;
}

/// Takes up to half of the victim's queue (one to run, the rest into the
/// thief's own queue), or its "run next" actor when the victim has been stuck
/// in one slice for a while.
Actor* steal_from(Worker& thief, Worker& victim) {
  if (victim.load.load(std::memory_order_relaxed) == 0) return nullptr;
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
    victim.load.store(victim.queue.size() + (victim.next ? 1 : 0), std::memory_order_relaxed);
  }
  if (n == 0) return nullptr;
  if (n > 1) {
    std::lock_guard g(thief.lock);
    for (size_t i = 1; i < n; ++i) thief.queue.push_back(std::move(batch[i]));
    thief.load.store(thief.queue.size() + (thief.next ? 1 : 0), std::memory_order_relaxed);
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
  if (++w.taken % kGlobalCheckInterval == 0)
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

/// Whether the workers may leave: the scheduler stops, or no actor is left,
/// so that none can ever be queued again.
bool over(SchedulerCore& core) { return core.stopping.load() || core.finished.load(); }

/// The next actor for this worker, sleeping while there is none; null once
/// the scheduler stops or the program is over.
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
    // before the announcement is seen here and work queued after it wakes us.
    uint64_t epoch;
    {
      std::lock_guard g(core.idle_lock);
      epoch = core.idle_epoch;
      core.sleeping.fetch_add(1);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Actor* a = try_take(core, w)) {
      core.sleeping.fetch_sub(1);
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

// -- actors -------------------------------------------------------------------

void register_actor(SchedulerCore& core, Actor* a) {
  RegistryShard& s = core.shard(a->pid);
  std::lock_guard g(s.lock);
  s.actors.insert(a->pid, a);
}

void release_busy(SchedulerCore& core);

/// Ends an actor: it leaves the registry (so later messages to it disappear),
/// its VM and any unread messages are destroyed, and it stops counting as
/// live. The driver's thread is woken when the last actor ends.
void end_actor(SchedulerCore& core, Actor* a, bool was_busy) {
  {
    RegistryShard& s = core.shard(a->pid);
    std::lock_guard g(s.lock);
    s.actors.erase(a->pid);
  }
  // A send that found this actor in the registry may still hold its lock.
  { std::lock_guard l(a->lock); }
  delete a;
  if (core.active.fetch_sub(1) == 1) {
    // The program is over. The threads leave at once, while the driver's
    // thread wakes up to join them.
    core.finished.store(true);
    wake_transmit_output();
    wake_all_sleepers(core);
  }
  if (was_busy) release_busy(core);
}

/// Nothing is runnable or running, so no message can ever be sent again:
/// every live actor is parked for good. Terminates them one at a time in the
/// order in which they parked. Runs on the worker whose actor was the last to
/// stop; no other thread touches actors meanwhile.
void terminate_deadlocked(SchedulerCore& core) {
  std::vector<Actor*> stuck;
  for (auto& s : core.shards) {
    std::lock_guard g(s.lock);
    s.actors.for_each([&](uint64_t, Actor* a) { stuck.push_back(a); });
  }
  std::sort(stuck.begin(), stuck.end(), [](const Actor* x, const Actor* y) { return x->parked_at < y->parked_at; });
  for (Actor* a : stuck) {
    print_line({"[Vorlu] actor ", Decimal(a->pid).view(), " deadlocked: receive blocked with no system progress for ",
                Decimal(DEADLOCK_LIMIT).view(), " cycles. Terminating."});
    end_actor(core, a, false);
  }
}

void release_busy(SchedulerCore& core) {
  if (core.busy.fetch_sub(1) == 1 && core.active.load() > 0) terminate_deadlocked(core);
}

/// Parks an actor whose slice ended blocked in receive. False when a message
/// arrived in the meantime: the actor stays with the caller and runs again.
bool park(SchedulerCore& core, Actor* a) {
  {
    std::lock_guard g(a->lock);
    if (!a->inbox.empty()) return false;
    // A parked actor keeps small buffers only: a burst's worth of memory is
    // given back while it waits.
    if (a->inbox.capacity() > kKeptMailboxCapacity) a->inbox.release_buffer();
    if (a->taken.capacity() > kKeptMailboxCapacity) a->taken.release_buffer();
    a->parked = true;
    a->parked_at = core.park_clock.fetch_add(1);
  }
  // From here on a sender may wake the actor and another worker run it.
  release_busy(core);
  return true;
}

/// A new actor over the shared program, ready to run the function at entry with args.
Actor* make_actor(SchedulerCore& core, uint64_t entry, std::vector<MessagePayload> args) {
  auto a = std::make_unique<Actor>(core, core.program);
  std::vector<Value> values;
  values.reserve(args.size());
  for (auto& payload : args) values.push_back(value::from_payload(std::move(payload)));
  a->vm.prepare_for_spawn(entry, std::move(values));
  return a.release();
}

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

/// Runs an actor until it parks or ends.
void run_actor(SchedulerCore& core, Worker& w, Actor* a) {
  w.slice_started.store(now_ns(), std::memory_order_relaxed);
  for (;;) {
    SlotOutcome outcome = run_slice(a->vm);
    if (outcome.kind == SlotOutcome::Kind::Blocked) {
      if (park(core, a)) break;
      continue;
    }
    if (outcome.kind == SlotOutcome::Kind::Failed && !outcome.jettisoned)
      report_runtime_error(a->pid, outcome.error, failure_context(core, a->vm));
    end_actor(core, a, true);
    break;
  }
  w.slice_started.store(Worker::kIdle, std::memory_order_relaxed);
}

/// A worker's thread. It was started to take work that is waiting, as a
/// sleeper is woken for it, so it first looks as a spinner does.
void worker_loop(std::shared_ptr<SchedulerCore> core, size_t index) {
  Worker& w = core->workers[index];
  tls_worker = &w;
  tls_core = core.get();
  core->spinning.fetch_add(1);
  core->starting.fetch_sub(1);
  core->waking.store(false);
  for (bool spinner = true; Actor* a = find_work(*core, w, spinner); spinner = false) run_actor(*core, w, a);
  tls_worker = nullptr;
  tls_core = nullptr;
}

// -- supervisor ---------------------------------------------------------------

/// Whether a worker has been inside one slice for a while with actors waiting
/// behind it (scheduling is cooperative: it will not come back to them soon).
bool stuck_with_work(Worker& w, int64_t now) {
  int64_t started = w.slice_started.load(std::memory_order_relaxed);
  if (started == Worker::kIdle || now - started < kNextStealAfterNs) return false;
  return w.load.load(std::memory_order_relaxed) != 0;
}

/// Watches the workers: an actor queued behind a long slice (a computation,
/// a sleep, a blocking call) is handed to an idle worker, or to a new one.
void supervisor_loop(std::shared_ptr<SchedulerCore> core) {
  std::unique_lock g(core->watch_lock);
  while (!over(*core)) {
    core->watch_cv.wait_for(g, kWatchInterval);
    core->waking.store(false);
    if (core->sleeping.load() == 0 && core->started.load() >= core->startable.load()) continue;
    int64_t now = now_ns();
    for (size_t i = 0, n = core->started.load(); i < n; ++i)
      if (stuck_with_work(core->workers[i], now)) notify_work(*core, true);
  }
}

// -- starting threads ---------------------------------------------------------

std::optional<size_t> cgroup_limit();

constexpr const char* kSupervisorName = "vorlu-supervisor";

std::string worker_name(size_t index) { return "vorlu-worker-" + std::to_string(index); }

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
      quota = cgroup_limit();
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

/// Whether an actor waits in a queue or a "run next" slot.
bool work_waiting(SchedulerCore& core) {
  if (core.global_size.load() != 0) return true;
  for (size_t i = 0, n = core.started.load(); i < n; ++i)
    if (core.workers[i].load.load(std::memory_order_relaxed) != 0) return true;
  return false;
}

/// No worker sleeps: start one more if work is waiting, unless a worker is
/// already looking (spinning, or a wake-up or a start on its way) or all run.
/// A forced start (the supervisor's, for work stuck behind a long slice)
/// skips the wake-up check, which the supervisor itself resets. A new thread
/// costs far more than a wake-up, so none starts on the mere chance of work.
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

/// Starts the supervisor on the first spawn: it watches for actors queued
/// behind a long slice, which takes more than one actor. False when it is
/// not running (not allowed, or refused by the platform): spawns then fail
/// at once rather than risk a stall nobody would notice.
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

}  // namespace

// -- the actor port -----------------------------------------------------------

const FunctionTable& Actor::arities() const { return core.arities; }

Result<uint64_t> Actor::spawn(const std::string& function, std::vector<MessagePayload> args) {
  if (!ensure_supervisor(core)) return std::unexpected("spawn: scheduler queue closed: " + std::string(channel::kSendDisconnected));
  auto it = core.functions.find(function);
  if (it == core.functions.end()) {
    print_line({"[Vorlu] spawn: unknown function '", function, "'"});
    return 0;
  }
  std::unique_ptr<Actor> fresh(make_actor(core, it->second, std::move(args)));
  fresh->pid = core.next_pid.fetch_add(1);
  register_actor(core, fresh.get());
  Actor* a = fresh.release();
  // Counted before the spawner's slice can end, so the system is never seen
  // idle while the new actor exists but is not yet queued.
  core.active.fetch_add(1);
  core.busy.fetch_add(1);
  uint64_t pid = a->pid;
  push_runnable(core, a);
  return pid;
}

void Actor::send(uint64_t target, MessagePayload message) {
  Actor* woken = nullptr;
  {
    // The registry shard is held only to find the target and take its lock,
    // never while waiting for that lock: many actors sending to one would
    // otherwise keep the shard, and every other actor in it, behind their
    // queue. An ending actor takes its own lock once more after leaving the
    // registry, so a target whose lock is held here outlives this send.
    RegistryShard& s = core.shard(target);
    Actor* t;
    for (int tries = 0;; ++tries) {
      {
        std::lock_guard g(s.lock);
        t = s.actors.find(target);
        if (!t) return;
        if (t->lock.try_lock()) break;
      }
      if (tries < 2000) cpu_relax();
      else std::this_thread::yield();
    }
    std::lock_guard m(t->lock, std::adopt_lock);
    t->inbox.push_back(std::move(message));
    if (t->parked) {
      t->parked = false;
      woken = t;
    }
  }
  if (woken) {
    core.busy.fetch_add(1);
    push_woken(core, woken);
  }
}

ActorPort::Take Actor::receive(MessagePayload& out) {
  if (taken.empty()) {
    std::lock_guard g(lock);
    if (inbox.empty()) return Take::Empty;
    // The drained buffer goes to the senders, who fill it next.
    inbox.swap(taken);
  }
  out = std::move(taken.front());
  taken.pop_front_keep();
  return Take::Ok;
}

namespace {

/// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  auto content = os::read_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

/// CPUs granted by a quota of `quota` microseconds per `period`, rounded up.
std::optional<size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<size_t>((quota + period - 1) / period);
}

std::optional<size_t> min_opt(std::optional<size_t> a, std::optional<size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

/// One cgroup hierarchy as mounted: where it is mounted and which cgroup
/// path its mount root is.
struct CgroupMount {
  std::string root, mount_point;
};

/// The cgroup v2 mount and the cgroup v1 mount carrying the cpu controller,
/// from /proc/self/mountinfo.
void find_cgroup_mounts(std::optional<CgroupMount>& v2, std::optional<CgroupMount>& v1_cpu) {
  auto text = read_small_file("/proc/self/mountinfo");
  if (!text) return;
  for (std::string_view line : text::split(*text, '\n')) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto fields = text::split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    std::string_view fstype = dash[1];
    CgroupMount m{std::string(fields[3]), std::string(fields[4])};
    if (fstype == "cgroup2" && !v2) v2 = m;
    if (fstype == "cgroup" && !v1_cpu) {
      auto opts = text::split(dash[3], ',');
      if (std::find(opts.begin(), opts.end(), "cpu") != opts.end()) v1_cpu = m;
    }
  }
}

/// The directories of a cgroup and of each parent up to the mount point.
std::vector<std::string> cgroup_dirs(const CgroupMount& m, std::string path) {
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0) path.erase(0, m.root.size());
  std::vector<std::string> dirs;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    dirs.push_back(m.mount_point + path);
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return dirs;
}

/// The tightest CPU quota on the process's cgroup and its parents, cgroup v2
/// (cpu.max) and v1 (cpu.cfs_quota_us / cpu.cfs_period_us) alike.
std::optional<size_t> cgroup_limit() {
  auto text = read_small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<CgroupMount> v2, v1_cpu;
  find_cgroup_mounts(v2, v1_cpu);
  std::optional<size_t> limit;
  for (std::string_view line : text::split(*text, '\n')) {
    // hierarchy-id:controllers:path
    auto first = line.find(':');
    auto second = first == std::string_view::npos ? std::string_view::npos : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view listed = line.substr(first + 1, second - first - 1);
    auto controllers = text::split(listed, ',');
    std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && listed.empty() && v2) {
      for (const auto& dir : cgroup_dirs(*v2, path))
        if (auto max = read_small_file(dir + "/cpu.max")) limit = min_opt(limit, scheduler::parse_cpu_max(*max));
    } else if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end() && v1_cpu) {
      for (const auto& dir : cgroup_dirs(*v1_cpu, path)) {
        auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
        auto period = read_small_file(dir + "/cpu.cfs_period_us");
        if (quota && period) limit = min_opt(limit, scheduler::parse_cpu_max(*quota + " " + *period));
      }
    }
  }
  return limit;
}

std::optional<size_t> affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
    return std::nullopt;
  }
  // More CPUs than a cpu_set_t holds: ask with a larger mask.
  for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* big = CPU_ALLOC(cpus);
    if (!big) return std::nullopt;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, big);
    if (sched_getaffinity(0, size, big) == 0) {
      int n = CPU_COUNT_S(size, big);
      CPU_FREE(big);
      if (n > 0) return static_cast<size_t>(n);
      return std::nullopt;
    }
    CPU_FREE(big);
  }
  return std::nullopt;
}

}  // namespace

// -- processor count ----------------------------------------------------------

namespace scheduler {

std::optional<size_t> parse_cpu_max(std::string_view text) {
  // "max 100000" (no limit) or "<quota> <period>"
  std::istringstream in{std::string(text)};
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    size_t used = 0;
    long long q = std::stoll(quota, &used);
    if (used != quota.size()) return std::nullopt;
    return quota_cpus(q, period);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<size_t> available_processors() {
  std::optional<size_t> quota;
  try {
    quota = cgroup_limit();
  } catch (...) {
  }
  return min_opt(affinity_count(), quota);
}

size_t default_worker_count() { return available_processors().value_or(4); }

}  // namespace scheduler

// -- Scheduler ----------------------------------------------------------------

std::unique_ptr<Scheduler> Scheduler::create(CompiledProgram program) {
  return create(std::move(program), SchedulerOptions{});
}

std::unique_ptr<Scheduler> Scheduler::create(CompiledProgram program, const SchedulerOptions& options) {
  auto core = std::make_shared<SchedulerCore>();
  if (auto image = program_image::load(program.chunk)) core->program = std::move(*image);
  else core->load_error = std::move(image.error());
  core->functions = std::move(program.fn_addresses);
  core->arities = std::move(program.fn_arities);
  core->failure_context = options.failure_context;
  core->supervisor_allowed = options.start_supervisor;

  // The affinity mask (one system call) bounds the workers; the cgroup quota,
  // which takes file reads, is consulted when a second worker is wanted.
  size_t n;
  if (options.workers) {
    n = *options.workers;
    core->worker_limit = std::max<size_t>(1, n);
  } else if (auto cpus = affinity_count()) {
    n = *cpus;
  } else {
    n = scheduler::default_worker_count();
    core->worker_limit = std::max<size_t>(1, n);
  }
  // At least one worker: with none, the main actor would never run.
  n = std::max<size_t>(1, n);
  core->workers = std::make_unique<Worker[]>(n);
  core->worker_capacity = n;
  core->startable.store(core->worker_limit != 0 ? core->worker_limit : n);
  core->worker_threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    core->workers[i].index = i;
    core->workers[i].rng = 0x9e3779b97f4a7c15ULL * (i + 1);
  }

  std::unique_ptr<Scheduler> s(new Scheduler());
  s->core_ = std::move(core);
  return s;
}

Scheduler::~Scheduler() { stop_threads(); }

std::vector<std::string> Scheduler::thread_names() const {
  std::lock_guard g(core_->threads_lock);
  std::vector<std::string> names;
  for (size_t i = 0, n = core_->started.load(); i < n; ++i) names.push_back(worker_name(i));
  if (core_->supervisor_running.load()) names.push_back(kSupervisorName);
  return names;
}

void Scheduler::stop_threads() {
  std::vector<std::thread> workers;
  std::optional<std::thread> supervisor;
  {
    // Under the lock that every start takes: no thread starts after this.
    std::lock_guard g(core_->threads_lock);
    core_->stopping.store(true);
    workers.swap(core_->worker_threads);
    supervisor.swap(core_->supervisor);
  }
  wake_all_sleepers(*core_);
  {
    std::lock_guard g(core_->watch_lock);
  }
  core_->watch_cv.notify_all();
  for (auto& t : workers) t.join();
  if (supervisor) supervisor->join();
}

Status Scheduler::run_to_completion() {
  if (ran_) return std::unexpected(std::string("scheduler has already run"));
  ran_ = true;
  SchedulerCore& core = *core_;

  Status result;
  try {
    if (!core.program) {
      result = std::unexpected(core.load_error);
    } else {
      auto first = std::make_unique<Actor>(core, core.program);
      first->pid = core.next_pid.fetch_add(1);
      core.active.fetch_add(1);
      core.busy.fetch_add(1);
      register_actor(core, first.get());
      push_global(core, first.release());
      serve_transmit_output(core.finished);
    }
  } catch (...) {
    result = std::unexpected(internal_error(std::current_exception()));
  }
  stop_threads();
  flush_transmit_output();
  return result;
}

}  // namespace vorlu
