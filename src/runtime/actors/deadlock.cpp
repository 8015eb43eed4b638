// The deadlock rule. An actor that is not parked is running or queued to run;
// busy counts them. When busy reaches 0 while actors are still live, no actor
// runs and none will, so no message can ever be sent again: every live actor
// is parked in receive for good. They are then terminated one at a time in
// the order in which they parked, each with its deadlock line.
#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/actors/core.hpp"
#include "runtime/scheduler.hpp"

namespace vorlu::actors {

namespace {

/// Under a deadlock line, when the driver asked for places: the receive the
/// actor waited in (its parked VM stands on it) and the function around it.
std::string waiting_site(const SchedulerCore& core, const Actor& a) noexcept {
  if (!core.locate) return {};
  try {
    SourceSite site = core.locate(a.vm.ip());
    return "\n  --> " + site.position + "\n  in " + site.function;
  } catch (...) {
    return {};
  }
}

/// Runs on the worker whose actor was the last to stop; no other thread
/// touches actors meanwhile.
void terminate_deadlocked(SchedulerCore& core) {
  std::vector<Actor*> stuck = core.registry.all();
  std::sort(stuck.begin(), stuck.end(), [](const Actor* x, const Actor* y) { return x->parked_at < y->parked_at; });
  for (Actor* a : stuck) {
    std::string where = waiting_site(core, *a);
    print_line({"[Vorlu] actor ", Decimal(a->pid).view(), " deadlocked: receive blocked with no system progress for ",
                Decimal(DEADLOCK_LIMIT).view(), " cycles. Terminating.", where});
    end_actor(core, a, false);
  }
}

}  // namespace

/// Running means in a slice on a worker, sleeping in time.sleep, waiting in
/// a system call that a socket or a blocking job will end, runnable queued
/// for a worker. Each actor is looked at under its
/// shard's lock, so it cannot end meanwhile, and its own, so it cannot be
/// woken: a parked actor's VM stands still on its receive. The report is
/// one write.
void report_actors(SchedulerCore& core) noexcept {
  try {
    std::vector<uint64_t> running;
    for (size_t i = 0, n = core.started.load(); i < n; ++i)
      if (uint64_t pid = core.workers[i].running.load(std::memory_order_relaxed)) running.push_back(pid);
    std::vector<std::pair<uint64_t, std::string>> lines;
    core.registry.for_each([&](Actor* a) {
      // Shard, then actor: nobody holding an actor's lock waits for a shard.
      std::lock_guard own(a->lock);
      std::string state;
      if (a->parked) {
        state = "waiting in receive";
        if (core.locate) state += " at " + core.locate(a->vm.ip()).position;
      } else {
        bool on_worker = std::find(running.begin(), running.end(), a->pid) != running.end();
        switch (on_worker ? Actor::WaitReason::None : a->wait_reason.load(std::memory_order_relaxed)) {
          case Actor::WaitReason::Sleep: state = "sleeping"; break;
          case Actor::WaitReason::SystemCall: state = "waiting in a system call"; break;
          case Actor::WaitReason::None: state = on_worker ? "running" : "runnable"; break;
        }
      }
      lines.emplace_back(a->pid, "  actor " + std::to_string(a->pid) + ": " + state + ", mailbox " +
                                     std::to_string(a->inbox.size()) + "\n");
    });
    std::sort(lines.begin(), lines.end());
    std::string out = "[Vorlu] " + std::to_string(lines.size()) + (lines.size() == 1 ? " live actor:\n" : " live actors:\n");
    for (const auto& line : lines) out += line.second;
    std::fwrite(out.data(), 1, out.size(), stderr);
  } catch (...) {
  }
}

void release_busy(SchedulerCore& core) {
  if (core.busy.fetch_sub(1) == 1 && core.live.load() > 0) {
    // Idle here; in cluster mode actors elsewhere may still run or have
    // messages on the way, which only the cluster layer can tell.
    if (core.cluster) [[unlikely]]
      core.cluster->quiet();
    else
      terminate_deadlocked(core);
  }
}

}  // namespace vorlu::actors
