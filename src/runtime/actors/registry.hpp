// The registry: pid -> live actor, in shards, so that sends to different
// actors rarely meet on one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/actors/spin_lock.hpp"
#include "runtime/pid_table.hpp"

namespace vorlu {

struct Actor;

namespace actors {

/// Registry shards: sends to different actors rarely meet on one lock.
inline constexpr size_t kShards = 64;

/// An actor is in the registry from its creation until it ends; a send finds
/// its target here, so a message to an actor that has ended goes nowhere.
/// Each shard lock is held for one look-up, insert or erase, never while
/// waiting for another lock.
class Registry {
 public:
  void insert(Actor* a);
  void erase(uint64_t pid);
  /// The live actor with this pid with its lock taken, or null when there is
  /// none. The shard is never held while waiting for the actor's lock: many
  /// actors sending to one would otherwise keep the shard, and every other
  /// actor in it, behind their queue.
  Actor* find_locked(uint64_t pid);
  /// Every live actor, in no particular order.
  std::vector<Actor*> all();
  /// Calls `visit` on every live actor under its shard's lock, so that it
  /// cannot end meanwhile (visit may take the actor's lock: see the order).
  void for_each(const std::function<void(Actor*)>& visit);

 private:
  struct alignas(64) Shard {
    SpinLock lock;
    PidTable<Actor*, kShards> actors;
  };
  Shard& shard(uint64_t pid) { return shards_[pid % kShards]; }

  Shard shards_[kShards];
};

}  // namespace actors
}  // namespace vorlu
