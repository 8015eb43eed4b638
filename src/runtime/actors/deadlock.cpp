// The deadlock rule. An actor that is not parked is running or queued to run;
// busy counts them. When busy reaches 0 while actors are still live, no actor
// runs and none will, so no message can ever be sent again: every live actor
// is parked in receive for good. They are then terminated one at a time in
// the order in which they parked, each with its deadlock line.
#include <algorithm>

#include "runtime/actors/core.hpp"
#include "runtime/scheduler.hpp"

namespace vorlu::actors {

namespace {

/// Runs on the worker whose actor was the last to stop; no other thread
/// touches actors meanwhile.
void terminate_deadlocked(SchedulerCore& core) {
  std::vector<Actor*> stuck = core.registry.all();
  std::sort(stuck.begin(), stuck.end(), [](const Actor* x, const Actor* y) { return x->parked_at < y->parked_at; });
  for (Actor* a : stuck) {
    print_line({"[Vorlu] actor ", Decimal(a->pid).view(), " deadlocked: receive blocked with no system progress for ",
                Decimal(DEADLOCK_LIMIT).view(), " cycles. Terminating."});
    end_actor(core, a, false);
  }
}

}  // namespace

void release_busy(SchedulerCore& core) {
  if (core.busy.fetch_sub(1) == 1 && core.live.load() > 0) terminate_deadlocked(core);
}

}  // namespace vorlu::actors
