// The actor scheduler's records and the design that holds them together.
//
// Threads. N worker threads run actors slice by slice, each from its own run
// queue; one supervisor thread watches the workers; the driver's thread
// queues the main actor, serves the program's output until the last actor
// ends, then stops and joins the others. Workers start on demand, the first
// when the main actor is queued, and sleep when there is nothing to run.
//
// What each thread owns.
//   worker i     workers[i]'s owner-only fields (next_streak, takes, rng); the
//                actor it runs: that actor's VM and its `unread` messages;
//                writes of workers[i].slice_started.
//   any worker   may take from workers[j].queue and .next under workers[j].lock.
//   supervisor   nothing of its own; it reads slice_started and queued of
//                every worker, clears `waking`, and may start a worker.
//   driver       the SchedulerCore while it is built; the thread handles.
//   waiter       its own threads (the poller, the blocking pool) touch a
//                waiting actor only to queue it (runtime/waiting.hpp).
// Everything an actor owns (VM, heap, `unread`) is touched by one thread at a
// time: the one running it. A parked actor is touched only under its lock.
//
// Actor states and transitions (an actor is in exactly one state):
//
//   created --push_runnable--> queued --take/steal--> running
//   running --slice ends Blocked, inbox empty: park--> parked
//   running --slice ends Blocked, a message came meanwhile--> running
//   running --slice ends Finished or Failed: end_actor--> gone
//   running --slice ends Waiting (a system call waits): waiter--> waiting
//   waiting --the time is up, the socket ready, the blocking job done:
//             push_global (from the waiter's thread)--> queued
//   parked  --a send: push_woken--> queued (in the sender's "run next" slot)
//   parked  --busy reaches 0: terminate_deadlocked--> gone
//
// "queued" is one of: a worker's queue, a worker's "run next" slot, or the
// shared queue (for the main actor, queued by a thread that is not a worker).
// `parked` is the flag under the actor's lock that a sender tests and clears:
// whoever clears it owns the wake-up, so an actor is woken exactly once.
//
// Counters (all in SchedulerCore unless said otherwise).
//   live     actors created and not yet gone. +1 by whoever creates one (the
//            driver for the main actor, a spawning actor's worker), -1 in
//            end_actor. At 0 the program is over: `finished` is set, output
//            service and sleepers are woken.
//   busy     actors that are not parked: queued or running. +1 at creation
//            and by the sender that clears `parked`; -1 by park (after the
//            flag is set) and by end_actor of a running actor. A running
//            actor counts, so a sender always holds busy >= 1 while it wakes
//            its target, and busy can reach 0 only when no actor runs and
//            none is queued: then no message can ever be sent again (see
//            the deadlock rule in deadlock.cpp). A waiting actor stays
//            busy: it goes on by itself, so nothing that waits for it is
//            deadlocked.
//   Worker::queued  queue size + (next ? 1 : 0), written under the worker's
//            lock, read without it by thieves, the supervisor and
//            work_waiting as a hint (a stale value only delays a look).
//   spinning, sleeping, waking, idle_epoch  the idle protocol below.
//   started, starting, startable, worker_limit  thread starts, under
//            threads_lock (the atomics are read without it as hints).
//
// Lock order. A thread holds at most one scheduler lock at a time, with one
// exception: a send takes the target actor's lock while holding its registry
// shard, by try_lock only (it never waits with the shard held). So:
//   registry shard  ->  actor lock (try only)
// and no other nesting: worker locks (a thief releases the victim's before
// taking its own), the shared queue's, idle_lock, threads_lock and
// watch_lock are each taken alone. The supervisor holds watch_lock only to
// wait on watch_cv; it scans the workers and starts threads without it.
// (Only the fatal path of a first worker that cannot start writes output
// under threads_lock, and then the process ends.)
//
// Fence pairs.
//   1. Waking a sleeper. A pusher queues an actor (under the queue's lock),
//      then notify_work: seq_cst fence, then reads `sleeping`. A worker going
//      to sleep increments `sleeping`, then a seq_cst fence, then looks at
//      every queue once more. One of the two sees the other: either the
//      pusher sees the sleeper and wakes it, or the sleeper finds the actor.
//   2. Sleep and wake-up proper: idle_epoch under idle_lock with idle_cv.
//   3. The spin lock: acquire on lock, release on unlock. A send's push into
//      the inbox happens before a receive's swap of it; park's setting of
//      `parked` happens before a sender's test of it.
//   4. Ending an actor: end_actor erases it from the registry, then takes and
//      drops its lock once, which waits out a sender that found it in the
//      registry and holds its lock; only then is it deleted.
//   5. busy and live are changed only by sequentially consistent
//      read-modify-writes; the thread whose decrement reaches 0 acts on it.
//   slice_started, next_seen and Worker::queued are relaxed: they steer
//   stealing and the supervisor and are never trusted for correctness.
//
// Files. actor.cpp: the record and its port (spawn, send, receive), park and
// end. run_queues.cpp: queueing, taking, stealing and the idle protocol.
// deadlock.cpp: the deadlock rule. workers.cpp: worker threads, the
// supervisor and thread starts. registry.cpp: pid -> actor. report.cpp: the
// lines written on standard error. scheduler.cpp: the public Scheduler.
// spin_lock.hpp and ring_queue.hpp: the lock and the queue used throughout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/actor_port.hpp"
#include "runtime/cluster_port.hpp"
#include "runtime/actors/registry.hpp"
#include "runtime/actors/ring_queue.hpp"
#include "runtime/actors/spin_lock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/vm.hpp"
#include "runtime/waiting.hpp"

namespace vorlu {

struct SchedulerCore;
struct Worker;

/// Largest mailbox buffer (in messages) a parked actor keeps.
inline constexpr size_t kKeptMailboxCapacity = 16;

/// One live actor: its VM, its mailbox and its scheduling state. The record
/// is the VM's actor port.
struct Actor final : ActorPort {
  Actor(SchedulerCore& core, std::shared_ptr<const ProgramImage> program) : core(core), vm(std::move(program)) {
    vm.actor_port = this;
  }

  const FunctionTable& arities() const override;
  Result<uint64_t> spawn(const std::string& function, std::vector<MessagePayload> args) override;
  void send(uint64_t pid, MessagePayload message) override;
  Take receive(MessagePayload& out) override;
  bool parks_waits() const override { return true; }

  /// Actor records come from a block pool (see block_pool.hpp).
  static void* operator new(size_t size);
  static void operator delete(void* p) noexcept;

  SchedulerCore& core;
  uint64_t pid = 0;
  VM vm;
  /// Senders append here, under lock.
  actors::RingQueue<MessagePayload> inbox;
  /// Messages taken from the inbox and not read yet; the running actor's
  /// own. A receive takes the whole inbox in one swap and then reads from
  /// here without locking, so a sender and a receiver on two cores meet on
  /// the lock once per batch rather than once per message.
  actors::RingQueue<MessagePayload> unread;
  uint64_t parked_at = 0;  // the park clock when it last parked: the order of termination
  actors::SpinLock lock;   // guards inbox, parked and parked_at
  bool parked = false;
  /// What a system call of the actor waits for, while it waits: a timer
  /// (time.sleep), or a socket or a blocking job. For the report SIGQUIT
  /// prints, never trusted otherwise.
  enum class WaitReason : uint8_t { None, Sleep, SystemCall };
  std::atomic<WaitReason> wait_reason{WaitReason::None};
};

/// One worker thread's run queue and "run next" slot. Its owner pushes and
/// takes at both; other workers steal under the same lock.
struct alignas(64) Worker {
  static constexpr int64_t kIdle = INT64_MAX;

  /// Guards queue and next; held for a few pointer moves at a time, so a
  /// spawning owner and a thief never put each other to sleep.
  actors::SpinLock lock;
  actors::RingQueue<Actor*> queue;
  Actor* next = nullptr;
  /// When a thief first saw the present next actor (steady-clock ns), 0 if
  /// none has yet: the clock is read by idle thieves, not on the send path.
  int64_t next_seen = 0;
  /// Actors waiting here: queue.size() + (next ? 1 : 0), updated under the
  /// lock, so that thieves can pass over an empty worker without taking it.
  std::atomic<size_t> queued{0};
  /// When the current slice began (steady-clock ns), or kIdle between slices.
  std::atomic<int64_t> slice_started{kIdle};
  /// The pid of the actor in the current slice, 0 between slices: for the
  /// report SIGQUIT prints, never trusted otherwise.
  std::atomic<uint64_t> running{0};

  // owner only
  size_t index = 0;
  unsigned next_streak = 0;
  /// Actors this worker has taken, for looking at the shared queue first now
  /// and then.
  unsigned takes = 0;
  uint64_t rng = 0;

  /// Sets queued from the queue and the slot; called under lock.
  void count_queued() { queued.store(queue.size() + (next ? 1 : 0), std::memory_order_relaxed); }
};

struct SchedulerCore : std::enable_shared_from_this<SchedulerCore> {
  std::shared_ptr<const ProgramImage> program;
  FunctionTable functions, arities;
  /// Why the program could not be loaded, when program is null.
  std::string load_error;

  std::atomic<uint64_t> next_pid{1};
  /// Live actors: created and not yet ended. The program ends at 0.
  std::atomic<uint64_t> live{0};
  /// Actors that are not parked: queued, in a "run next" slot or running (a
  /// spawn is counted by its spawner's slice). At 0 nothing can ever send
  /// again, and every live actor is deadlocked.
  std::atomic<uint64_t> busy{0};
  std::atomic<uint64_t> park_clock{0};
  /// See SchedulerOptions::failure_context and locate.
  std::function<std::string(const std::vector<uint64_t>&)> failure_context;
  std::function<SourceSite(uint64_t)> locate;

  actors::Registry registry;
  /// The cluster layer, in cluster mode only; see ClusterPort.
  ClusterPort* cluster = nullptr;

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
  actors::RingQueue<Actor*> global;
  std::atomic<size_t> global_size{0};

  // Idle workers sleep here; a notification bumps the epoch.
  std::mutex idle_lock;
  std::condition_variable idle_cv;
  uint64_t idle_epoch = 0;
  std::atomic<size_t> sleeping{0};
  std::atomic<size_t> spinning{0};
  /// A wake-up has been sent and its worker has not started looking yet.
  /// Cleared by a worker that sees the wake-up's epoch (in its wait, or on
  /// leaving the sleep with work it found itself), by the sender when no
  /// worker is left asleep to see it, and by the supervisor.
  std::atomic<bool> waking{false};
  std::atomic<bool> stopping{false};

  /// Set when live reaches 0; the driver's thread serves the program's
  /// output until then.
  std::atomic<bool> finished{false};

  // The supervisor sleeps here between watches.
  std::mutex watch_lock;
  std::condition_variable watch_cv;

  /// Watches the actors that wait in a system call (a sleep, a socket, a
  /// blocking call) and queues each again when its wait is over.
  std::unique_ptr<Waiter> waiter;
};

namespace actors {

inline int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// A thief takes another worker's "run next" actor only once it has sat there
/// this long (counted from when a thief first saw it) while that worker was
/// inside a slice: a message exchange between two actors then stays on its
/// core, an actor woken by a long computation still gets to run elsewhere,
/// and an actor fed by a stream of sends from a busy sender runs elsewhere in
/// batches (its messages pile up meanwhile) instead of meeting the sender on
/// its mailbox for every message. The supervisor uses the same span for a
/// slice that holds actors up.
inline constexpr int64_t kNextStealAfterNs = 200'000;

// -- report.cpp: diagnostics written from any thread --------------------------

/// Writes one complete diagnostic line on standard error with a single call,
/// so lines of different threads never interleave.
void print_line(std::initializer_list<std::string_view> parts) noexcept;
void report_runtime_error(uint64_t pid, std::string_view text, std::string_view context = {}) noexcept;
/// Describes an exception that escaped the runtime's own code (a defect or an
/// exhausted resource, never a script error).
std::string internal_error(std::exception_ptr e) noexcept;

/// A number in decimal without allocating.
struct Decimal {
  explicit Decimal(uint64_t v) noexcept;
  std::string_view view() const noexcept { return {buf, len}; }
  char buf[24];
  size_t len;
};

// -- actor.cpp: the life of an actor -----------------------------------------

/// A new actor over the shared program, ready to run the function at entry with args.
Actor* make_actor(SchedulerCore& core, uint64_t entry, std::vector<MessagePayload> args);
/// Parks an actor whose slice ended blocked in receive. False when a message
/// arrived in the meantime: the actor stays with the caller and runs again.
bool park(SchedulerCore& core, Actor* a);
/// Ends an actor; was_busy: it still counts in busy.
void end_actor(SchedulerCore& core, Actor* a, bool was_busy);
/// One live actor fewer; at 0 the program is over.
void release_live(SchedulerCore& core);
/// Puts a message in the mailbox of the actor `target` here, waking it if it
/// is parked; false (the message left as it was) when there is none.
bool post(SchedulerCore& core, uint64_t target, MessagePayload& message);
uint64_t wall_clock_ns() noexcept;
/// Diagnostic lines go to this layer instead of standard error when set.
void set_line_port(ClusterPort* port) noexcept;

// -- run_queues.cpp: queueing, taking, stealing, sleeping ---------------------

/// Wakes one sleeping worker if nobody is already looking for work and no
/// wake-up is on its way (or always, when forced).
void notify_work(SchedulerCore& core, bool force = false);
void wake_all_sleepers(SchedulerCore& core);
void push_global(SchedulerCore& core, Actor* a);
void push_runnable(SchedulerCore& core, Actor* a);
void push_woken(SchedulerCore& core, Actor* a);
/// Whether an actor waits in a queue or a "run next" slot.
bool work_waiting(SchedulerCore& core);
/// Whether the workers may leave: the scheduler stops, or no actor is left.
bool over(SchedulerCore& core);
/// The next actor for this worker, sleeping while there is none; null once
/// the scheduler stops or the program is over.
Actor* find_work(SchedulerCore& core, Worker& w, bool spinner);
/// Makes the calling thread the given worker of core (null: none).
void set_current_worker(SchedulerCore* core, Worker* w);

// -- deadlock.cpp -------------------------------------------------------------

/// Takes one actor out of busy; the thread that brings it to 0 with actors
/// still live applies the deadlock rule.
void release_busy(SchedulerCore& core);
/// What SIGQUIT prints: every live actor with its state and mailbox length.
/// Runs on the thread that serves output while the actors go on.
void report_actors(SchedulerCore& core) noexcept;

// -- workers.cpp: threads -----------------------------------------------------

/// No worker sleeps: start one more if work is waiting (see workers.cpp).
void start_worker_for_work(SchedulerCore& core, bool force);
/// Starts the supervisor on the first spawn; false when it is not running.
bool ensure_supervisor(SchedulerCore& core);
std::string worker_name(size_t index);
inline constexpr const char* kSupervisorName = "vorlu-supervisor";

}  // namespace actors
}  // namespace vorlu
