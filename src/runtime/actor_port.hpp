// The actor port: the small interface through which a VM running as an actor
// reaches the runtime that hosts it (spawn, send, receive). The VM knows
// nothing else of the scheduler; tests plug in ports of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/chunk.hpp"
#include "runtime/value.hpp"

namespace vorlu {

class ActorPort {
 public:
  /// What a receive found: a message, nothing yet, or a mailbox that can never
  /// receive again.
  enum class Take { Ok, Empty, Closed };

  /// Function name -> parameter count, for checking a spawn before it is made.
  virtual const FunctionTable& arities() const = 0;

  /// Starts `function` as a new actor with these arguments and returns its
  /// pid: 0 when the function has no entry (the runtime has reported it), or
  /// an error text when actors cannot be started at all. Never waits for
  /// another thread.
  virtual Result<uint64_t> spawn(const std::string& function, std::vector<MessagePayload> args) = 0;

  /// Posts a message to pid; a pid without a live actor drops it silently.
  virtual void send(uint64_t pid, MessagePayload message) = 0;

  /// Takes this actor's oldest message without waiting. On Empty the VM ends
  /// its slice as Blocked and the runtime parks the actor until a message
  /// arrives.
  virtual Take receive(MessagePayload& out) = 0;

  /// Whether a system call that has to wait may end the slice as Waiting
  /// (the runtime then watches the wait); otherwise it waits on the VM's
  /// thread.
  virtual bool parks_waits() const { return false; }

 protected:
  ~ActorPort() = default;
};

}  // namespace vorlu
