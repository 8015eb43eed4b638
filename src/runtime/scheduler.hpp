// The actor scheduler: N worker threads that run actors' VMs slice by slice,
// each with its own run queue, and a supervisor thread that watches them; the
// operation that runs a program to its end.
//
// How actors wait: an actor whose receive finds its mailbox empty is parked
// on the mailbox and costs nothing until a send makes it runnable again. A
// worker with nothing to run steals from the others, spins briefly, then
// sleeps. When no actor is runnable or running, every parked actor waits for
// a message that can never come: the program is deadlocked, and the parked
// actors are terminated one at a time in the order in which they parked.
//
// The design (actor states, counters, lock order, fence pairs, what each
// thread owns) is written at the top of runtime/actors/core.hpp; the code is
// in runtime/actors/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/chunk.hpp"
#include "runtime/value.hpp"

namespace vorlu {

/// The count printed in the deadlock line: how many times an actor waiting
/// for nothing would have been seen blocked under a polling scheduler.
inline constexpr uint32_t DEADLOCK_LIMIT = 200;

/// Where an instruction stands in the source: "FILE:LINE:COL" and the name of
/// the function holding it.
struct SourceSite {
  std::string position;
  std::string function;
};

/// Settings for tests and tools; the driver uses the defaults.
struct SchedulerOptions {
  /// Number of worker threads; default: the processors available to the
  /// process (os::available_processors), or 4 when unknown.
  std::optional<size_t> workers;
  /// Whether the supervisor thread may start (false simulates a failed start:
  /// a spawn then fails at once with a runtime error).
  bool start_supervisor = true;
  /// Lines to print after an actor's runtime error line, in the same write:
  /// called on the failing actor's worker with the addresses of the failing
  /// instruction and of each active call, innermost first (VM::active_sites).
  /// Runs on several workers at once. Empty: the error line alone.
  std::function<std::string(const std::vector<uint64_t>&)> failure_context = {};
  /// Where an instruction stands: shown under a deadlock line (the actor's
  /// receive) and in the report SIGQUIT prints. Empty: the plain lines.
  std::function<SourceSite(uint64_t)> locate = {};
};

struct SchedulerCore;
class ClusterPort;

class Scheduler {
 public:
  /// Builds the core; no thread starts yet. Workers start on demand: the
  /// first when the main actor is queued, each further one when work is
  /// queued and no worker is idle, up to the processors available. The
  /// supervisor starts with the first spawn.
  static std::unique_ptr<Scheduler> create(CompiledProgram program);
  static std::unique_ptr<Scheduler> create(CompiledProgram program, const SchedulerOptions& options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// Runs the main actor (pid 1), waits until no actor is alive, then stops
  /// and joins every thread. The only error is a program that could not be
  /// loaded. Runtime errors of actors are printed, not returned.
  /// Call once.
  Status run_to_completion();

  // -- cluster mode: what a cluster layer (ClusterPort) calls ---------------

  /// Attaches the layer that spreads the program's actors over several
  /// machines: spawns, sends to pids not here, diagnostic lines, actor ends
  /// and going idle then go through it. Call before anything runs.
  void attach_cluster(ClusterPort* port);
  /// A run hosted for another machine: no main actor; actors arrive through
  /// start_actor and the scheduler never ends by itself (the process does).
  void begin_hosting();
  /// Draws the next pid of this scheduler's counter. @threadsafe
  uint64_t draw_pid();
  /// Starts `function` here as actor `pid`; false when the program has no
  /// such function. @threadsafe
  bool start_actor(uint64_t pid, const std::string& function, std::vector<MessagePayload> args);
  /// An actor hosted elsewhere counts as live here until remote_ended: the
  /// program ends when every actor anywhere has ended. @threadsafe
  void remote_started();
  void remote_ended();
  /// A message from elsewhere for an actor here; dropped when it has ended.
  /// @threadsafe
  void deliver(uint64_t pid, MessagePayload message);
  /// Actors here that are running or queued to run. @threadsafe
  uint64_t busy() const;
  /// The actors parked here: (when it parked, on the wall clock in ns; pid).
  std::vector<std::pair<uint64_t, uint64_t>> parked();
  /// Ends a parked actor as deadlocked (the caller has written its line).
  void terminate(uint64_t pid);

  /// The full names of the threads started so far (also after they are
  /// stopped), workers first in start order, then the supervisor if it was
  /// started. The operating system sees each name cut to 15 bytes.
  /// @threadsafe
  std::vector<std::string> thread_names() const;

 private:
  Scheduler() = default;
  /// Tells every thread to stop, so that none starts any more, and joins
  /// them. Safe to call more than once.
  void stop_threads();

  std::shared_ptr<SchedulerCore> core_;
  bool ran_ = false;
};

}  // namespace vorlu
