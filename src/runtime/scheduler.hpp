// The actor scheduler: N worker threads that run actors' VMs slice by slice,
// one supervisor thread that creates actors on request, the queues and shared
// counters between them, and the operation that runs a program to its end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/chunk.hpp"
#include "runtime/value.hpp"

namespace vorlu {

class VM;
struct ProgramImage;
struct ClassData;

/// The pid of a stop marker on the run queue; never an actor's pid.
inline constexpr uint64_t STOP_PID = UINT64_MAX;

/// The function name that orders the supervisor to stop: a zero byte then
/// "shutdown", which no script function can be called.
inline const std::string SHUTDOWN_NAME{"\0shutdown", 9};

/// After this many consecutive blocked returns without any system progress an
/// actor is terminated as deadlocked.
inline constexpr uint32_t DEADLOCK_LIMIT = 200;

/// A request to the supervisor to start `function` as a new actor. The
/// supervisor answers exactly once on `reply`: the new pid, or 0.
struct SpawnRequest {
  std::string function;
  std::vector<MessagePayload> args;
  Sender<uint64_t> reply;
};

/// An actor's own mailbox receiver; only that actor's VM locks it.
struct Mailbox {
  std::mutex lock;
  Receiver<MessagePayload> rx;
};

/// pid -> mailbox sending end, for every live actor.
struct MailboxRegistry {
  std::mutex lock;
  std::unordered_map<uint64_t, Sender<MessagePayload>> senders;
};

/// What a VM running as an actor holds to spawn, send and receive.
struct SchedulerHandle {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<MailboxRegistry> mailboxes;
  Sender<SpawnRequest> spawn_tx;
  std::shared_ptr<const FunctionTable> functions, arities;
  std::shared_ptr<std::atomic<uint64_t>> progress;
  uint64_t pid = 0;
};

/// One item of the run queue: an actor's VM (moved as one pointer) and its
/// deadlock bookkeeping.
struct ScheduledActor {
  ScheduledActor(std::unique_ptr<VM> vm, uint64_t pid, uint64_t last_progress, uint32_t stalled_cycles = 0);
  ScheduledActor(ScheduledActor&&) noexcept;
  ScheduledActor& operator=(ScheduledActor&&) noexcept;
  ~ScheduledActor();

  std::unique_ptr<VM> vm;
  uint64_t pid;
  uint64_t last_progress;
  uint32_t stalled_cycles;
  /// Steady-clock time (ns) of the actor's previous blocked return; 0: none yet.
  int64_t last_blocked_at = 0;
};

/// When a worker took the actor it now holds (steady-clock ns: it runs the
/// actor's slice, then re-queues or ends it), or IDLE. One per worker, each
/// on its own cache line.
struct alignas(64) SliceClock {
  static constexpr int64_t IDLE = INT64_MAX;
  std::atomic<int64_t> started{IDLE};
};

/// State shared by the Scheduler, every worker and the supervisor.
struct SchedulerCore {
  SchedulerCore();
  ~SchedulerCore();

  Sender<ScheduledActor> run_tx;
  Receiver<ScheduledActor> run_rx;
  std::shared_ptr<MailboxRegistry> mailboxes;
  Sender<SpawnRequest> spawn_tx;
  Receiver<SpawnRequest> spawn_rx;
  std::atomic<uint64_t> next_pid{1};
  std::atomic<uint64_t> active{0};
  /// The program, decoded once and shared read-only by every VM.
  std::shared_ptr<const ProgramImage> program;
  std::shared_ptr<const FunctionTable> functions, arities;
  /// The class tables found by the class prelude; absent until it has run.
  std::mutex class_lock;
  std::shared_ptr<const ClassData> class_data;
  std::shared_ptr<std::atomic<uint64_t>> progress;

  /// One per worker thread, in start order.
  std::unique_ptr<SliceClock[]> slices;
  size_t worker_count = 0;

  /// Signalled when `active` drops to 0, so the driver need not poll.
  std::mutex idle_lock;
  std::condition_variable idle;
};

/// Settings for tests and tools; the driver uses the defaults.
struct SchedulerOptions {
  /// Number of worker threads; default: the processors available to the process.
  std::optional<size_t> workers;
  /// Whether to start the supervisor thread (false simulates a failed start).
  bool start_supervisor = true;
};

class Scheduler {
 public:
  /// Builds the core and starts every thread; they wait on their empty queues.
  static std::unique_ptr<Scheduler> create(CompiledProgram program);
  static std::unique_ptr<Scheduler> create(CompiledProgram program, const SchedulerOptions& options);
  ~Scheduler();

  /// Runs the class prelude and the main actor (pid 1), waits until no actor
  /// is alive, then stops and joins every thread. The only error is a failure
  /// of the class prelude. Runtime errors of actors are printed, not returned.
  /// Call once.
  Status run_to_completion();

  /// The full names of the threads started, workers first in start order,
  /// then the supervisor if it runs. The operating system sees each name cut
  /// to 15 bytes.
  const std::vector<std::string>& thread_names() const { return thread_names_; }

 private:
  Scheduler() = default;
  /// Sends one stop marker per worker and the shutdown request, then joins
  /// every thread. Safe to call more than once.
  void stop_threads();

  std::vector<std::thread> workers_;
  std::shared_ptr<SchedulerCore> core_;
  std::optional<std::thread> supervisor_;
  std::vector<std::string> thread_names_;
  bool ran_ = false;
};

namespace scheduler {

/// The number of processors this process may use: its CPU affinity mask,
/// limited by a cgroup CPU quota when one is set; nullopt when unknown.
std::optional<size_t> available_processors();

/// The deadlock rule for one blocked return of an actor, given the current
/// system-progress count: a changed count restarts the actor's stall count,
/// an unchanged one adds to it. True when the actor has now come back blocked
/// DEADLOCK_LIMIT times in a row without progress and must be terminated.
///
/// `slice_in_flight` says that another worker has been holding one actor
/// since before this actor's previous blocked return: that actor may still
/// send (its worker may merely have lost the processor to another process,
/// or the actor waits in a system call), so the return is not counted, and
/// the count is kept as it is.
bool note_blocked_return(ScheduledActor& actor, uint64_t progress, bool slice_in_flight) noexcept;

/// The CPUs a cgroup v2 cpu.max text ("<quota> <period>" or "max <period>")
/// grants, rounded up; nullopt for no limit or an unreadable text.
std::optional<size_t> parse_cpu_max(std::string_view text);

/// The worker count Scheduler::create uses: available_processors(), or 4.
size_t default_worker_count();

}  // namespace scheduler
}  // namespace vorlu
