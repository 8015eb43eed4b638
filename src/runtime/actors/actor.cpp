// The life of an actor: its record, the port its VM calls (spawn, send,
// receive), parking in receive and ending.
#include <mutex>

#include <time.h>

#include "runtime/actors/core.hpp"
#include "runtime/block_pool.hpp"

namespace vorlu {

using namespace actors;

static_assert(alignof(Actor) <= 16);
using ActorBlocks = BlockPool<(sizeof(Actor) + 15) / 16 * 16>;

void* Actor::operator new(size_t size) {
  if (size > sizeof(Actor)) throw std::bad_alloc();
  return ActorBlocks::allocate();
}

void Actor::operator delete(void* p) noexcept { ActorBlocks::release(p); }

// -- the actor port -----------------------------------------------------------

const FunctionTable& Actor::arities() const { return core.arities; }

/// What a spawn reports when actors cannot be started at all.
constexpr std::string_view kSpawnRefused = "spawn: scheduler queue closed: sending on a disconnected channel";

Result<uint64_t> Actor::spawn(const std::string& function, std::vector<MessagePayload> args) {
  if (!ensure_supervisor(core)) return std::unexpected(std::string(kSpawnRefused));
  auto it = core.functions.find(function);
  if (it == core.functions.end()) {
    print_line({"[Vorlu] spawn: unknown function '", function, "'"});
    return 0;
  }
  if (core.cluster) [[unlikely]]
    return core.cluster->spawn(function, std::move(args));
  std::unique_ptr<Actor> fresh(make_actor(core, it->second, std::move(args)));
  fresh->pid = core.next_pid.fetch_add(1);
  core.registry.insert(fresh.get());
  Actor* a = fresh.release();
  // Counted before the spawner's slice can end, so the system is never seen
  // idle while the new actor exists but is not yet queued.
  core.live.fetch_add(1);
  core.busy.fetch_add(1);
  uint64_t pid = a->pid;
  push_runnable(core, a);
  return pid;
}

void Actor::send(uint64_t target, MessagePayload message) {
  if (!post(core, target, message) && core.cluster) [[unlikely]]
    core.cluster->send(target, std::move(message));
}

namespace actors {

bool post(SchedulerCore& core, uint64_t target, MessagePayload& message) {
  Actor* woken = nullptr;
  {
    // An ending actor takes its own lock once more after leaving the
    // registry, so a target whose lock is held here outlives this send.
    Actor* t = core.registry.find_locked(target);
    if (!t) return false;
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
  return true;
}

}  // namespace actors

ActorPort::Take Actor::receive(MessagePayload& out) {
  if (unread.empty()) {
    std::lock_guard g(lock);
    if (inbox.empty()) return Take::Empty;
    // The drained buffer goes to the senders, who fill it next.
    inbox.swap(unread);
  }
  out = std::move(unread.front());
  unread.pop_front_keep();
  return Take::Ok;
}

// -- creating, parking, ending -----------------------------------------------

namespace actors {

uint64_t wall_clock_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

Actor* make_actor(SchedulerCore& core, uint64_t entry, std::vector<MessagePayload> args) {
  auto a = std::make_unique<Actor>(core, core.program);
  std::vector<Value> values;
  values.reserve(args.size());
  for (auto& payload : args) values.push_back(value::from_payload(std::move(payload)));
  a->vm.prepare_for_spawn(entry, std::move(values));
  return a.release();
}

bool park(SchedulerCore& core, Actor* a) {
  {
    std::lock_guard g(a->lock);
    if (!a->inbox.empty()) return false;
    // A parked actor keeps small buffers only: a burst's worth of memory is
    // given back while it waits.
    if (a->inbox.capacity() > kKeptMailboxCapacity) a->inbox.release_buffer();
    if (a->unread.capacity() > kKeptMailboxCapacity) a->unread.release_buffer();
    a->parked = true;
    // Across machines the order of parking is that of the wall clock.
    a->parked_at = core.cluster ? wall_clock_ns() : core.park_clock.fetch_add(1);
  }
  // From here on a sender may wake the actor and another worker run it.
  release_busy(core);
  return true;
}

/// The actor leaves the registry (so later messages to it disappear), its VM
/// and any unread messages are destroyed, and it stops counting as live. The
/// driver's thread is woken when the last actor ends.
void end_actor(SchedulerCore& core, Actor* a, bool was_busy) {
  uint64_t pid = a->pid;
  core.registry.erase(pid);
  // A send that found this actor in the registry may still hold its lock.
  { std::lock_guard l(a->lock); }
  delete a;
  if (core.cluster) [[unlikely]]
    core.cluster->ended(pid);
  release_live(core);
  if (was_busy) release_busy(core);
}

void release_live(SchedulerCore& core) {
  if (core.live.fetch_sub(1) == 1) {
    // The program is over. The threads leave at once, while the driver's
    // thread wakes up to join them.
    core.finished.store(true);
    wake_transmit_output();
    wake_all_sleepers(core);
  }
}

}  // namespace actors
}  // namespace vorlu
