// The public Scheduler: builds the core, runs the main actor to the end of
// the program, and stops and joins the threads.
#include "runtime/scheduler.hpp"

#include <algorithm>

#include "runtime/actors/core.hpp"
#include "runtime/os.hpp"

namespace vorlu {

using namespace actors;

std::unique_ptr<Scheduler> Scheduler::create(CompiledProgram program) {
  return create(std::move(program), SchedulerOptions{});
}

std::unique_ptr<Scheduler> Scheduler::create(CompiledProgram program, const SchedulerOptions& options) {
  auto core = std::make_shared<SchedulerCore>();
  if (auto image = program_image::load(program.chunk)) core->program = std::move(*image);
  else core->load_error = std::move(image.error());
  core->functions = std::move(program.fn_addresses);
  core->arities = std::move(program.fn_arities);
  core->failure_context = options.failure_context;
  core->locate = options.locate;
  // A wait that is over queues its actor, which stayed busy all along.
  SchedulerCore* raw = core.get();
  core->waiter = std::make_unique<Waiter>([raw](void* who) { actors::push_global(*raw, static_cast<Actor*>(who)); });
  core->supervisor_allowed = options.start_supervisor;

  // The affinity mask (one system call) bounds the workers; the cgroup quota,
  // which takes file reads, is consulted when a second worker is wanted.
  size_t n;
  if (options.workers) {
    n = *options.workers;
    core->worker_limit = std::max<size_t>(1, n);
  } else if (auto cpus = os::affinity_cpu_count()) {
    n = *cpus;
  } else {
    n = os::available_processors().value_or(4);
    core->worker_limit = std::max<size_t>(1, n);
  }
  // At least one worker: with none, the main actor would never run.
  n = std::max<size_t>(1, n);
  core->workers = std::make_unique<Worker[]>(n);
  core->worker_capacity = n;
  core->startable.store(core->worker_limit != 0 ? core->worker_limit : n);
  core->worker_threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    core->workers[i].index = i;
    core->workers[i].rng = 0x9e3779b97f4a7c15ULL * (i + 1);
  }

  std::unique_ptr<Scheduler> s(new Scheduler());
  s->core_ = std::move(core);
  return s;
}

Scheduler::~Scheduler() { stop_threads(); }

std::vector<std::string> Scheduler::thread_names() const {
  std::lock_guard g(core_->threads_lock);
  std::vector<std::string> names;
  for (size_t i = 0, n = core_->started.load(); i < n; ++i) names.push_back(worker_name(i));
  if (core_->supervisor_running.load()) names.push_back(kSupervisorName);
  return names;
}

void Scheduler::stop_threads() {
  std::vector<std::thread> workers;
  std::optional<std::thread> supervisor;
  {
    // Under the lock that every start takes: no thread starts after this.
    std::lock_guard g(core_->threads_lock);
    core_->stopping.store(true);
    workers.swap(core_->worker_threads);
    supervisor.swap(core_->supervisor);
  }
  wake_all_sleepers(*core_);
  {
    // The supervisor tests `stopping` under this lock before it waits: it
    // either sees it or is waiting when notified.
    std::lock_guard g(core_->watch_lock);
  }
  core_->watch_cv.notify_all();
  for (auto& t : workers) t.join();
  if (supervisor) supervisor->join();
  core_->waiter->stop();
}

Status Scheduler::run_to_completion() {
  if (ran_) return std::unexpected(std::string("scheduler has already run"));
  ran_ = true;
  SchedulerCore& core = *core_;

  Status result;
  try {
    if (!core.program) {
      result = std::unexpected(core.load_error);
    } else {
      auto first = std::make_unique<Actor>(core, core.program);
      first->pid = core.next_pid.fetch_add(1);
      core.live.fetch_add(1);
      core.busy.fetch_add(1);
      core.registry.insert(first.get());
      push_global(core, first.release());
      serve_transmit_output(core.finished, [&core] { actors::report_actors(core); });
    }
  } catch (...) {
    result = std::unexpected(internal_error(std::current_exception()));
  }
  stop_threads();
  flush_transmit_output();
  return result;
}

// -- cluster mode -------------------------------------------------------------

void Scheduler::attach_cluster(ClusterPort* port) {
  core_->cluster = port;
  set_line_port(port);
}

void Scheduler::begin_hosting() {
  ran_ = true;
  // One live count for the run itself, which is never released: the actors
  // hosted here come and go, and the scheduler does not end between them.
  core_->live.fetch_add(1);
}

uint64_t Scheduler::draw_pid() { return core_->next_pid.fetch_add(1); }

bool Scheduler::start_actor(uint64_t pid, const std::string& function, std::vector<MessagePayload> args) {
  SchedulerCore& core = *core_;
  auto it = core.functions.find(function);
  if (it == core.functions.end() || !core.program) return false;
  ensure_supervisor(core);
  std::unique_ptr<Actor> fresh(make_actor(core, it->second, std::move(args)));
  fresh->pid = pid;
  core.registry.insert(fresh.get());
  core.live.fetch_add(1);
  core.busy.fetch_add(1);
  push_runnable(core, fresh.release());
  return true;
}

void Scheduler::remote_started() { core_->live.fetch_add(1); }

void Scheduler::remote_ended() { release_live(*core_); }

void Scheduler::deliver(uint64_t pid, MessagePayload message) { post(*core_, pid, message); }

uint64_t Scheduler::busy() const { return core_->busy.load(); }

std::vector<std::pair<uint64_t, uint64_t>> Scheduler::parked() {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (Actor* a : core_->registry.all()) {
    std::lock_guard g(a->lock);
    if (a->parked) out.emplace_back(a->parked_at, a->pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Scheduler::terminate(uint64_t pid) {
  Actor* a = core_->registry.find_locked(pid);
  if (!a) return;
  bool parked = a->parked;
  a->lock.unlock();
  if (parked) end_actor(*core_, a, false);
}

}  // namespace vorlu
