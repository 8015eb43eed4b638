// The actor scheduler: construction, the worker and supervisor loops, and
// running a program to completion.
#include "runtime/scheduler.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <tuple>

#include "runtime/vm.hpp"

namespace vorlu {

// -- records ------------------------------------------------------------------

ScheduledActor::ScheduledActor(std::unique_ptr<VM> vm_, uint64_t pid_, uint64_t last_progress_,
                               uint32_t stalled_cycles_)
    : vm(std::move(vm_)), pid(pid_), last_progress(last_progress_), stalled_cycles(stalled_cycles_) {}
ScheduledActor::ScheduledActor(ScheduledActor&&) noexcept = default;
ScheduledActor& ScheduledActor::operator=(ScheduledActor&&) noexcept = default;
ScheduledActor::~ScheduledActor() = default;

SchedulerCore::SchedulerCore() = default;
SchedulerCore::~SchedulerCore() = default;

namespace {

constexpr std::string_view kJettisoned = "Program jettisoned.";

/// Writes one complete diagnostic line on standard error with a single call,
/// so lines of different threads never interleave. The parts are joined
/// here; should even that fail for want of memory, they go out piece by
/// piece rather than throwing out of a worker.
void print_line(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string out;
    for (auto p : parts) out += p;
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
  } catch (...) {
    for (auto p : parts) std::fwrite(p.data(), 1, p.size(), stderr);
    std::fputc('\n', stderr);
  }
}

/// A pid in decimal without allocating.
struct Decimal {
  explicit Decimal(uint64_t v) noexcept { len = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf); }
  std::string_view view() const noexcept { return {buf, len}; }
  char buf[24];
  size_t len;
};

void report_runtime_error(uint64_t pid, std::string_view text) noexcept {
  print_line({"[Vorlu] actor ", Decimal(pid).view(), " runtime error: ", text});
}

/// Describes an exception that escaped the runtime's own code (a defect or an
/// exhausted resource, never a script error). Never throws: without memory
/// for the details the text is just "internal error", which needs none.
std::string internal_error(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::string("internal error: ") + x.what();
    }
  } catch (...) {
  }
  return "internal error";
}

// -- actors -------------------------------------------------------------------

/// A new actor's mailbox: the shared, mutex-guarded receiving end and the
/// sending end that goes into the registry.
std::pair<std::shared_ptr<Mailbox>, Sender<MessagePayload>> make_mailbox() {
  auto [tx, rx] = make_channel<MessagePayload>();
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->rx = std::move(rx);
  return {std::move(mailbox), std::move(tx)};
}

void register_mailbox(SchedulerCore& core, uint64_t pid, Sender<MessagePayload> tx) {
  std::lock_guard g(core.mailboxes->lock);
  core.mailboxes->senders.insert_or_assign(pid, std::move(tx));
}

SchedulerHandle make_handle(const SchedulerCore& core, std::shared_ptr<Mailbox> mailbox, uint64_t pid) {
  return SchedulerHandle{std::move(mailbox), core.mailboxes, core.spawn_tx, core.functions,
                         core.arities,       core.progress,  pid};
}

/// A VM over the shared program with the handle attached and the prelude's
/// classes installed.
std::unique_ptr<VM> make_actor_vm(SchedulerCore& core, SchedulerHandle handle) {
  auto vm = std::make_unique<VM>(core.program);
  vm->scheduler = std::move(handle);
  std::shared_ptr<const ClassData> classes;
  {
    std::lock_guard g(core.class_lock);
    classes = core.class_data;
  }
  if (classes) vm->install_class_data(*classes);
  return vm;
}

/// Ends an actor: its mailbox leaves the registry, it stops counting as live,
/// and the end counts as system progress. The driver is woken when the last
/// actor ends.
void end_actor(SchedulerCore& core, uint64_t pid) {
  Sender<MessagePayload> dropped;  // destroyed after the registry lock is released
  {
    std::lock_guard g(core.mailboxes->lock);
    auto it = core.mailboxes->senders.find(pid);
    if (it != core.mailboxes->senders.end()) {
      dropped = std::move(it->second);
      core.mailboxes->senders.erase(it);
    }
  }
  if (core.active.fetch_sub(1) == 1) {
    std::lock_guard g(core.idle_lock);
    core.idle.notify_all();
  }
  core.progress->fetch_add(1);
}

/// One slice of an actor. An exception escaping the VM is turned into that
/// actor's runtime error, so a defect ends one actor and never a worker.
SlotOutcome run_slice(VM& vm) {
  try {
    return vm.run_to_yield();
  } catch (...) {
    return SlotOutcome{SlotOutcome::Kind::Failed, internal_error(std::current_exception())};
  }
}

// -- worker -------------------------------------------------------------------

int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Whether a worker other than `self` has been holding one actor since
/// before `since` (an actor's previous blocked return).
bool another_slice_since(const SchedulerCore& core, size_t self, int64_t since) noexcept {
  if (since == 0) return false;
  for (size_t i = 0; i < core.worker_count; ++i)
    if (i != self && core.slices[i].started.load(std::memory_order_relaxed) < since) return true;
  return false;
}

/// Applies the outcome of a blocked slice: re-queues the actor at the back of
/// the run queue, or ends it when it has waited DEADLOCK_LIMIT times in a row
/// without any progress in the system.
void requeue_blocked(SchedulerCore& core, ScheduledActor&& actor, size_t self) {
  int64_t now = now_ns();
  bool in_flight = another_slice_since(core, self, actor.last_blocked_at);
  actor.last_blocked_at = now;
  if (scheduler::note_blocked_return(actor, core.progress->load(), in_flight)) {
    print_line({"[Vorlu] actor ", Decimal(actor.pid).view(),
                " deadlocked: receive blocked with no system progress for ",
                Decimal(actor.stalled_cycles).view(), " cycles. Terminating."});
    end_actor(core, actor.pid);
    return;
  }
  std::this_thread::yield();
  uint64_t pid = actor.pid;
  bool queued = false;
  try {
    queued = core.run_tx.send(std::move(actor));
  } catch (...) {
    report_runtime_error(pid, internal_error(std::current_exception()));
  }
  // The run queue cannot close while the core exists; should an actor be lost
  // anyway, it must stop counting as live or the program would never end.
  if (!queued) end_actor(core, pid);
}

void worker_loop(std::shared_ptr<SchedulerCore> core, size_t self) {
  SliceClock& clock = core->slices[self];
  for (;;) {
    std::optional<ScheduledActor> item = core->run_rx.recv();
    if (!item || item->pid == STOP_PID) return;
    // From here until the actor is back in the queue or ended, this worker
    // holds it: its slice, or the yield before it is re-queued, may be
    // stretched by the operating system, and waiting actors must not take
    // that for a deadlock.
    clock.started.store(now_ns(), std::memory_order_relaxed);
    SlotOutcome outcome = item->vm ? run_slice(*item->vm)
                                   : SlotOutcome{SlotOutcome::Kind::Failed, "internal error: actor without a VM"};
    switch (outcome.kind) {
      case SlotOutcome::Kind::Failed:
        if (outcome.error != kJettisoned) report_runtime_error(item->pid, outcome.error);
        end_actor(*core, item->pid);
        break;
      case SlotOutcome::Kind::Finished:
        end_actor(*core, item->pid);
        break;
      case SlotOutcome::Kind::Blocked:
        requeue_blocked(*core, std::move(*item), self);
        break;
    }
    clock.started.store(SliceClock::IDLE, std::memory_order_relaxed);
  }
}

// -- supervisor ---------------------------------------------------------------

/// Creates, counts and queues the actor of one spawn request and answers the
/// requester with its pid. If set-up fails inside the runtime, the actor is
/// reported and ended and the requester gets 0 (unless it already has the pid).
void start_actor(SchedulerCore& core, uint64_t entry, SpawnRequest& request) {
  auto [mailbox, tx] = make_mailbox();
  uint64_t pid = core.next_pid.fetch_add(1);
  register_mailbox(core, pid, std::move(tx));
  core.active.fetch_add(1);

  bool replied = false;
  try {
    auto vm = make_actor_vm(core, make_handle(core, std::move(mailbox), pid));
    std::vector<Value> args;
    args.reserve(request.args.size());
    for (auto& payload : request.args) args.push_back(value::from_payload(std::move(payload)));
    vm->prepare_for_spawn(entry, std::move(args));

    // The new actor is counted as progress and queued before the requester
    // learns its pid. Answering first would let a requester that goes
    // straight into receive come back blocked again and again while the
    // supervisor is still between the two steps (say, preempted), with the
    // counter unchanged: it could be terminated as deadlocked although the
    // actor it waits for was about to start.
    uint64_t before = core.progress->fetch_add(1);
    bool queued = core.run_tx.send(ScheduledActor(std::move(vm), pid, before, 0));
    request.reply.try_send(pid);
    replied = true;
    if (!queued) end_actor(core, pid);
  } catch (...) {
    report_runtime_error(pid, internal_error(std::current_exception()));
    if (!replied) request.reply.try_send(0);
    end_actor(core, pid);
  }
}

void supervisor_loop(std::shared_ptr<SchedulerCore> core) {
  for (;;) {
    std::optional<SpawnRequest> request = core->spawn_rx.recv();
    if (!request || request->function == SHUTDOWN_NAME) return;
    auto it = core->functions->find(request->function);
    if (it == core->functions->end()) {
      print_line({"[Vorlu] spawn: unknown function '", request->function, "'"});
      request->reply.try_send(0);
      continue;
    }
    start_actor(*core, it->second, *request);
  }
}

// -- threads ------------------------------------------------------------------

/// Linux keeps at most 15 bytes of a thread's name.
void set_os_thread_name(std::thread& t, const std::string& name) {
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(t.native_handle(), shortened.c_str());
}

/// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// CPUs granted by a quota of `quota` microseconds per `period`, rounded up.
std::optional<size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<size_t>((quota + period - 1) / period);
}

std::optional<size_t> min_opt(std::optional<size_t> a, std::optional<size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

/// One cgroup hierarchy as mounted: where it is mounted and which cgroup
/// path its mount root is.
struct CgroupMount {
  std::string root, mount_point;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

/// The cgroup v2 mount and the cgroup v1 mount carrying the cpu controller,
/// from /proc/self/mountinfo.
void find_cgroup_mounts(std::optional<CgroupMount>& v2, std::optional<CgroupMount>& v1_cpu) {
  auto text = read_small_file("/proc/self/mountinfo");
  if (!text) return;
  for (const auto& line : split(*text, '\n')) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& fstype = dash[1];
    CgroupMount m{fields[3], fields[4]};
    if (fstype == "cgroup2" && !v2) v2 = m;
    if (fstype == "cgroup" && !v1_cpu) {
      auto opts = split(dash[3], ',');
      if (std::find(opts.begin(), opts.end(), "cpu") != opts.end()) v1_cpu = m;
    }
  }
}

/// The directories of a cgroup and of each parent up to the mount point.
std::vector<std::string> cgroup_dirs(const CgroupMount& m, std::string path) {
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0) path.erase(0, m.root.size());
  std::vector<std::string> dirs;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    dirs.push_back(m.mount_point + path);
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return dirs;
}

/// The tightest CPU quota on the process's cgroup and its parents, cgroup v2
/// (cpu.max) and v1 (cpu.cfs_quota_us / cpu.cfs_period_us) alike.
std::optional<size_t> cgroup_limit() {
  auto text = read_small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<CgroupMount> v2, v1_cpu;
  find_cgroup_mounts(v2, v1_cpu);
  std::optional<size_t> limit;
  for (const auto& line : split(*text, '\n')) {
    // hierarchy-id:controllers:path
    auto first = line.find(':');
    auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    auto controllers = split(line.substr(first + 1, second - first - 1), ',');
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty() && v2) {
      for (const auto& dir : cgroup_dirs(*v2, path))
        if (auto max = read_small_file(dir + "/cpu.max")) limit = min_opt(limit, scheduler::parse_cpu_max(*max));
    } else if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end() && v1_cpu) {
      for (const auto& dir : cgroup_dirs(*v1_cpu, path)) {
        auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
        auto period = read_small_file(dir + "/cpu.cfs_period_us");
        if (quota && period) limit = min_opt(limit, scheduler::parse_cpu_max(*quota + " " + *period));
      }
    }
  }
  return limit;
}

std::optional<size_t> affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
    return std::nullopt;
  }
  // More CPUs than a cpu_set_t holds: ask with a larger mask.
  for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* big = CPU_ALLOC(cpus);
    if (!big) return std::nullopt;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, big);
    if (sched_getaffinity(0, size, big) == 0) {
      int n = CPU_COUNT_S(size, big);
      CPU_FREE(big);
      if (n > 0) return static_cast<size_t>(n);
      return std::nullopt;
    }
    CPU_FREE(big);
  }
  return std::nullopt;
}

}  // namespace

// -- processor count ----------------------------------------------------------

namespace scheduler {

bool note_blocked_return(ScheduledActor& actor, uint64_t progress, bool slice_in_flight) noexcept {
  if (progress != actor.last_progress) {
    actor.last_progress = progress;
    actor.stalled_cycles = 0;
    return false;
  }
  if (slice_in_flight) return false;
  if (actor.stalled_cycles < UINT32_MAX) ++actor.stalled_cycles;
  return actor.stalled_cycles >= DEADLOCK_LIMIT;
}

std::optional<size_t> parse_cpu_max(std::string_view text) {
  // "max 100000" (no limit) or "<quota> <period>"
  std::istringstream in{std::string(text)};
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    size_t used = 0;
    long long q = std::stoll(quota, &used);
    if (used != quota.size()) return std::nullopt;
    return quota_cpus(q, period);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<size_t> available_processors() {
  std::optional<size_t> quota;
  try {
    quota = cgroup_limit();
  } catch (...) {
  }
  return min_opt(affinity_count(), quota);
}

size_t default_worker_count() { return available_processors().value_or(4); }

}  // namespace scheduler

// -- Scheduler ----------------------------------------------------------------

std::unique_ptr<Scheduler> Scheduler::create(CompiledProgram program) {
  return create(std::move(program), SchedulerOptions{});
}

std::unique_ptr<Scheduler> Scheduler::create(CompiledProgram program, const SchedulerOptions& options) {
  auto core = std::make_shared<SchedulerCore>();
  std::tie(core->run_tx, core->run_rx) = make_channel<ScheduledActor>();
  std::tie(core->spawn_tx, core->spawn_rx) = make_channel<SpawnRequest>();
  core->mailboxes = std::make_shared<MailboxRegistry>();
  core->program = make_program_image(program.chunk);
  core->functions = std::make_shared<const FunctionTable>(std::move(program.fn_addresses));
  core->arities = std::make_shared<const FunctionTable>(std::move(program.fn_arities));
  core->progress = std::make_shared<std::atomic<uint64_t>>(0);

  std::unique_ptr<Scheduler> s(new Scheduler());
  s->core_ = core;
  // At least one worker: with none, the main actor would wait in the run
  // queue for ever.
  size_t n = std::max<size_t>(1, options.workers.value_or(scheduler::default_worker_count()));
  core->slices = std::make_unique<SliceClock[]>(n);
  core->worker_count = n;
  s->workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string name = "vorlu-worker-" + std::to_string(i);
    try {
      s->workers_.emplace_back(worker_loop, core, i);
    } catch (...) {
      print_line({"failed to spawn worker thread"});
      flush_transmit_output();
      std::_Exit(1);
    }
    set_os_thread_name(s->workers_.back(), name);
    s->thread_names_.push_back(std::move(name));
  }

  if (options.start_supervisor) {
    try {
      s->supervisor_.emplace(supervisor_loop, core);
      set_os_thread_name(*s->supervisor_, "vorlu-supervisor");
      s->thread_names_.push_back("vorlu-supervisor");
    } catch (...) {
      s->supervisor_.reset();
    }
  }
  // Without a supervisor nobody would ever answer a spawn: close the spawn
  // queue instead, so a spawn fails at once with a runtime error.
  if (!s->supervisor_) core->spawn_rx = Receiver<SpawnRequest>();
  return s;
}

Scheduler::~Scheduler() { stop_threads(); }

void Scheduler::stop_threads() {
  if (!core_) return;
  for (size_t i = 0; i < workers_.size(); ++i) core_->run_tx.send(ScheduledActor(nullptr, STOP_PID, 0, 0));
  auto [reply_tx, reply_rx] = make_channel<uint64_t>();
  core_->spawn_tx.send(SpawnRequest{SHUTDOWN_NAME, {}, std::move(reply_tx)});
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (supervisor_ && supervisor_->joinable()) supervisor_->join();
  workers_.clear();
  supervisor_.reset();
  core_.reset();
}

Status Scheduler::run_to_completion() {
  if (ran_ || !core_) return std::unexpected(std::string("scheduler has already run"));
  ran_ = true;
  SchedulerCore& core = *core_;

  uint64_t pid = core.next_pid.fetch_add(1);
  auto [mailbox, tx] = make_mailbox();
  register_mailbox(core, pid, std::move(tx));
  core.active.fetch_add(1);

  Status result;
  try {
    VM prelude(core.program);
    if (auto st = prelude.run_class_prelude(); !st) {
      result = std::unexpected(st.error());
    } else {
      {
        auto classes = std::make_shared<const ClassData>(prelude.class_data());
        std::lock_guard g(core.class_lock);
        core.class_data = std::move(classes);
      }
      auto vm = make_actor_vm(core, make_handle(core, std::move(mailbox), pid));
      uint64_t seen = core.progress->load();
      if (core.run_tx.send(ScheduledActor(std::move(vm), pid, seen, 0))) {
        std::unique_lock g(core.idle_lock);
        core.idle.wait(g, [&] { return core.active.load() == 0; });
      } else {
        end_actor(core, pid);
      }
    }
  } catch (...) {
    result = std::unexpected(internal_error(std::current_exception()));
  }
  if (!result) {
    // The main actor never ran: it no longer counts, and nothing else exists.
    end_actor(core, pid);
  }
  stop_threads();
  flush_transmit_output();
  return result;
}

}  // namespace vorlu
