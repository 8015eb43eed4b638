// The registry of live actors.
#include "runtime/actors/registry.hpp"

#include <mutex>

#include "runtime/actors/core.hpp"

namespace vorlu::actors {

void Registry::insert(Actor* a) {
  Shard& s = shard(a->pid);
  std::lock_guard g(s.lock);
  s.actors.insert(a->pid, a);
}

void Registry::erase(uint64_t pid) {
  Shard& s = shard(pid);
  std::lock_guard g(s.lock);
  s.actors.erase(pid);
}

Actor* Registry::find_locked(uint64_t pid) {
  Shard& s = shard(pid);
  // Each try takes the actor's lock with try_lock under the shard, then drops the shard before
  // waiting, so the shard never waits on an actor; a pid that has left meanwhile returns null.
  for (int tries = 0;; ++tries) {
    {
      std::lock_guard g(s.lock);
      Actor* t = s.actors.find(pid);
      if (!t) return nullptr;
      if (t->lock.try_lock()) return t;
    }
    // Spins with cpu_relax for the first kSpinsBeforeYield tries, then yields the thread.
    if (tries < kSpinsBeforeYield) cpu_relax();
    else std::this_thread::yield();
  }
}

void Registry::for_each(const std::function<void(Actor*)>& visit) {
  for (auto& s : shards_) {
    std::lock_guard g(s.lock);
    s.actors.for_each([&](uint64_t, Actor* a) { visit(a); });
  }
}

// Pointers stay valid only while no actor ends, as in terminate_deadlocked.
std::vector<Actor*> Registry::all() {
  std::vector<Actor*> found;
  for (auto& s : shards_) {
    std::lock_guard g(s.lock);
    s.actors.for_each([&](uint64_t, Actor* a) { found.push_back(a); });
  }
  return found;
}

}  // namespace vorlu::actors
