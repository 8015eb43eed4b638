// Waiting without holding a thread: what a system call that cannot go on yet
// waits for (a time, a ready socket, a call that can only block), how it goes
// on afterwards, and the waiter that watches all of these for the scheduler.
//
// A system call that would block starts its operation, finds it cannot finish
// (the socket has no data, the time is not up), records a PendingCall on its
// VM and returns. The VM ends the slice as Waiting; the scheduler hands the
// PendingCall's WaitFor to a Waiter and runs other actors. When the event
// comes, the actor is runnable again and the VM resumes the PendingCall at
// the same instruction, which completes the call as if it had blocked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/result.hpp"

namespace vorlu {

class VM;

/// What a waiting system call waits for.
struct WaitFor {
  enum class Kind : uint8_t { Time, Readable, Writable, Job };
  Kind kind = Kind::Time;
  /// Time: the steady-clock instant (ns since the clock's epoch) it waits for.
  /// Readable, Writable: 0, or the instant the wait ends even if the
  /// descriptor is not ready by then (the call sees the time and gives up).
  int64_t deadline_ns = 0;
  /// Readable, Writable: the non-blocking descriptor it waits on.
  int fd = -1;
  /// Job: an operation that can only block (connect, TLS, a FIFO); it runs
  /// on a thread of the blocking pool and keeps its result itself.
  std::function<void()> job;
};

/// A system call in the middle of its operation.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  /// Goes on once the wait is over: pushes the call's result and returns
  /// success, or returns the call's error text, as a call does; or sets
  /// `wait` again and returns nullopt when it has to wait once more.
  virtual std::optional<Status> resume(VM& vm) = 0;

  WaitFor wait;
};

namespace waiting {

/// The steady clock in nanoseconds, the clock of WaitFor::deadline_ns.
int64_t now_ns() noexcept;

/// Waits on the calling thread: sleeps until the time, polls the descriptor
/// (until its deadline, if it has one) or runs the job. For VMs that run
/// alone, without a scheduler.
void block(WaitFor& what);

}  // namespace waiting

/// Watches waits for the scheduler: one poller thread owns a timer heap and
/// an epoll set of descriptors, and a bounded pool of threads runs jobs.
/// Threads start on first need, so a program that never waits starts none.
/// @threadsafe
class Waiter {
 public:
  /// Called once per wait, on one of the waiter's threads, when `who` may go on.
  using Ready = std::function<void(void* who)>;
  /// Most threads the blocking pool runs at once; further jobs queue.
  static constexpr size_t kMaxBlockingThreads = 128;

  explicit Waiter(Ready ready);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  /// Starts a wait; `who` is handed to ready() once it is over. A job is
  /// moved out of `what`. Should the platform refuse a thread or an epoll
  /// set, the wait runs on the calling thread instead, which is slower but
  /// never loses the waiter.
  void wait(void* who, WaitFor& what);

  /// Stops and joins the threads. Waits still pending are forgotten: call it
  /// once nothing waits any more (or the process is about to end).
  void stop();

  /// How many waits have not been handed to ready() yet.
  uint64_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlu
