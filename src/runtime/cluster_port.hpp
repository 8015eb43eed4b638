// The cluster port: how the scheduler reaches a layer that spreads one
// program's actors over several machines. The scheduler knows pids,
// mailboxes and where to start an actor; the layer behind the port knows the
// other machines and how to reach them. Without a layer attached, nothing of
// this is consulted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/value.hpp"

namespace vorlu {

class ClusterPort {
 public:
  /// An actor here spawns `function` (which the program defines). The layer
  /// draws the pid and starts the actor here (Scheduler::start_actor) or on
  /// another machine. Returns the pid, or an error text that fails the spawn.
  /// Called on a worker; may wait for another machine.
  virtual Result<uint64_t> spawn(const std::string& function, std::vector<MessagePayload> args) = 0;

  /// A send to a pid that has no actor here: the layer delivers it where the
  /// actor lives, or drops it as a send to an ended actor is dropped.
  virtual void send(uint64_t pid, MessagePayload message) = 0;

  /// One diagnostic line for standard error, without its line feed.
  virtual void error_line(std::string line) = 0;

  /// An actor hosted here ended.
  virtual void ended(uint64_t pid) = 0;

  /// No actor here runs or is queued to run, while some are alive: whether
  /// the whole program is deadlocked is for the layer to find out. Called on
  /// a worker; must not wait.
  virtual void quiet() = 0;

 protected:
  ~ClusterPort() = default;
};

}  // namespace vorlu
