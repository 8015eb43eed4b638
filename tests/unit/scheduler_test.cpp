#include "runtime/scheduler.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front/pipeline.hpp"
#include "launch/run.hpp"
#include "runtime/cluster_port.hpp"
#include "runtime/os.hpp"
#include "runtime/vm.hpp"

namespace vorlu {
namespace {

using namespace std::chrono_literals;

CompiledProgram compile_source(std::string_view source) {
  auto compiled = front_end(source);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message);
  return std::move(*compiled);
}

struct RunResult {
  Status status;
  std::string out, err;
};

/// Runs a program to completion with stdout and stderr captured; fails the
/// test instead of hanging when the run does not end within the limit.
RunResult run(CompiledProgram program, SchedulerOptions options = {}, std::chrono::seconds limit = 60s) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto scheduler = Scheduler::create(std::move(program), options);
  auto done = std::async(std::launch::async, [&] { return scheduler->run_to_completion(); });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "run did not finish\n");
    std::abort();  // a hang is the fault under test; joining would hang too
  }
  RunResult r{done.get(), "", ""};
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

RunResult run_source(std::string_view source, SchedulerOptions options = {}) {
  return run(compile_source(source), options);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

/// Names of this process's threads as the operating system records them.
std::vector<std::string> os_thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (auto* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

constexpr std::string_view kEmpty = "system Empty { launch() { } }";

// -- threads and processor count ----------------------------------------------

bool has_thread(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Twelve actors that each hold a worker for a while (a computation is a
// slice in progress; a sleep would not hold one): every one of 12 workers is
// needed at once. The two seconds are long enough for a slow, loaded machine
// to have spawned all twelve before the first is done.
constexpr std::string_view kTwelveSleepers = R"(
  system S {
    nap() {
      until = time.now() + 2
      orbit time.now() < until { }
    }
    launch() {
      i = 0
      orbit i < 12 { spawn nap() i = i + 1 }
    }
  })";

TEST(Scheduler, StartsNamedWorkersAndSupervisorAndStopsThemAll) {
  auto s = Scheduler::create(compile_source(kTwelveSleepers), {.workers = 12});
  EXPECT_EQ(s->thread_names(), std::vector<std::string>{}) << "threads start when there is work, not before";
  auto done = std::async(std::launch::async, [&] { return s->run_to_completion(); });

  // The OS keeps 15 bytes of a name: "vorlu-worker-11" fits, the supervisor's is cut.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto os = os_thread_names();
  while (!(has_thread(os, "vorlu-worker-11") && has_thread(os, "vorlu-superviso")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    os = os_thread_names();
  }
  EXPECT_EQ(std::count(os.begin(), os.end(), "vorlu-worker-11"), 1);
  EXPECT_EQ(std::count(os.begin(), os.end(), "vorlu-superviso"), 1);

  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(done.get().has_value());
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) expected.push_back("vorlu-worker-" + std::to_string(i));
  expected.push_back("vorlu-supervisor");
  EXPECT_EQ(s->thread_names(), expected);
  os = os_thread_names();
  EXPECT_EQ(std::count_if(os.begin(), os.end(), [](const std::string& n) { return n.starts_with("vorlu-"); }), 0)
      << "threads left running after run_to_completion";
}

TEST(Scheduler, StartsThreadsOnlyForWorkThatWaits) {
  struct Case {
    std::string_view name, source;
    std::vector<std::string> threads;
  } cases[] = {
      {"nothing to do", kEmpty, {"vorlu-worker-0"}},
      {"one line", R"(system S { launch() { transmit("hello") } })", {"vorlu-worker-0"}},
      {"a message to itself", R"(system S { launch() { send 1 to 1 transmit(receive) } })", {"vorlu-worker-0"}},
      // The spawned actor waits while the main actor runs: a second worker.
      {"one spawn",
       R"(system S { f() { } launch() { spawn f() } })",
       {"vorlu-worker-0", "vorlu-worker-1", "vorlu-supervisor"}},
  };
  for (const auto& c : cases) {
    auto s = Scheduler::create(compile_source(c.source), {.workers = 4});
    testing::internal::CaptureStdout();
    auto status = s->run_to_completion();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(s->thread_names(), c.threads) << c.name;
  }
}

TEST(Scheduler, OneAvailableProcessorGivesExactlyOneWorker) {
  constexpr std::string_view kSpawns = R"(
    system S {
      nap() { time.sleep(0.05) }
      launch() { spawn nap() spawn nap() spawn nap() }
    })";
  // Affinity is per thread: restrict a fresh thread to one CPU and run there.
  auto names = std::async(std::launch::async, [&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(os::available_processors(), std::optional<size_t>(1));
    auto s = Scheduler::create(compile_source(kSpawns));
    EXPECT_TRUE(s->run_to_completion().has_value());
    return s->thread_names();
  }).get();
  EXPECT_EQ(names, (std::vector<std::string>{"vorlu-worker-0", "vorlu-supervisor"}));
  // A request for no workers still gets one, or nothing could ever run.
  auto none = Scheduler::create(compile_source(kSpawns), {.workers = 0});
  EXPECT_TRUE(none->run_to_completion().has_value());
  EXPECT_EQ(none->thread_names(), names);
}

TEST(Scheduler, ParsesCgroupCpuQuotas) {
  struct Case {
    std::string_view text;
    std::optional<size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},  {"200000 100000\n", 2},    {"150000 100000", 2},
      {"50000 100000", 1},             {"-1 100000", std::nullopt}, {"", std::nullopt},
      {"abc 100000", std::nullopt},    {"100000 0", std::nullopt}, {"12x 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::parse_cpu_max(c.text), c.cpus) << c.text;
}

// -- actors -------------------------------------------------------------------

TEST(Scheduler, MainActorIsPidOneAndFirstSpawnIsPidTwo) {
  // The reply reaches the main actor only if the pids are 1 and 2.
  auto r = run_source(R"(
    system S {
      echo(parent) { send receive to parent }
      launch() {
        spawn echo(1)
        send "pong" to 2
        transmit(receive)
      }
    })");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "pong\n");
  EXPECT_EQ(r.err, "");
}

TEST(Scheduler, DeadlockedActorIsTerminatedAndTheRunSucceeds) {
  auto r = run_source("system S { launch() { transmit(1) x = receive transmit(2) } }", {.workers = 2});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err,
            "[Vorlu] actor 1 deadlocked: receive blocked with no system progress for 200 cycles. Terminating.\n");
}

// When nothing is runnable or running, every waiting actor is terminated, in
// the order in which the actors began to wait. Sleeps fix that order here;
// with one worker (no preemption) spawned actors start only once the main
// actor waits, so the chain needs a worker per actor.
TEST(Scheduler, DeadlockedActorsAreTerminatedInTheOrderTheyParked) {
  auto line = [](int pid) {
    return "[Vorlu] actor " + std::to_string(pid) +
           " deadlocked: receive blocked with no system progress for 200 cycles. Terminating.\n";
  };
  struct Case {
    const char* name;
    const char* source;
    std::string out, err;
    std::vector<size_t> workers = {1, 8};
  } cases[] = {
      {"a pair, the main actor first", R"(
        system S {
          partner(parent) { time.sleep(0.3) x = receive send x to parent }
          launch() { spawn partner(1) x = receive send x to 2 }
        })",
       "", line(1) + line(2)},
      {"a chain of three, the last spawned first", R"(
        system S {
          b(next) { time.sleep(0.3) x = receive send x to next }
          c(next) { x = receive send x to next }
          launch() { spawn b(3) spawn c(1) time.sleep(0.6) x = receive send x to 2 }
        })",
       "", line(3) + line(2) + line(1), {3, 8}},
      {"not while another actor sleeps, then sends", R"(
        system S {
          lonely() { x = receive transmit("never") }
          sleeper(parent) { time.sleep(0.2) send "woke" to parent }
          launch() { spawn lonely() spawn sleeper(1) transmit(receive) }
        })",
       "woke\n", line(2)},
      {"an ended actor's messages wake nobody", R"(
        system S {
          quick(parent) { send 1 to parent }
          launch() { spawn quick(1) x = receive transmit(x) y = receive }
        })",
       "1\n", line(1)},
  };
  for (const auto& c : cases) {
    for (size_t workers : c.workers) {
      auto r = run_source(c.source, {.workers = workers});
      ASSERT_TRUE(r.status.has_value()) << c.name;
      EXPECT_EQ(r.out, c.out) << c.name << ", " << workers << " workers";
      EXPECT_EQ(r.err, c.err) << c.name << ", " << workers << " workers";
    }
  }
}

// An actor waiting for one that sleeps inside its slice is not taken for
// deadlocked, however often it comes back blocked meanwhile.
TEST(Scheduler, WaitingForASleepingActorIsNotADeadlock) {
  auto r = run_source(R"(
    system S {
      sleeper(parent) {
        time.sleep(0.3)
        send "awake" to parent
      }
      launch() {
        spawn sleeper(1)
        transmit(receive)
      }
    })");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "awake\n");
  EXPECT_EQ(r.err, "");
}

// The main actor comes back blocked about a thousand times while two other
// actors bounce a counter; their sends count as progress, so it survives.
// One worker makes the interleaving fixed: main, then each bouncer, in queue
// order.
TEST(Scheduler, ProgressElsewhereKeepsAWaitingActorAlive) {
  auto r = run_source(R"(
    system S {
      bouncer(peer, parent) {
        n = 0
        orbit n >= 0 {
          n = receive
          if n >= 2000 { send n to parent send 0 - 1 to peer n = 0 - 1 } else { if n >= 0 { send n + 1 to peer } }
        }
      }
      launch() {
        spawn bouncer(3, 1)
        spawn bouncer(2, 1)
        send 0 to 2
        transmit(receive)
      }
    })",
                      {.workers = 1});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "2000\n");
  EXPECT_EQ(r.err, "");
}

TEST(Scheduler, RuntimeErrorsArePrintedPerActorAndJettisonIsQuiet) {
  auto r = run_source(R"(
    system S {
      quiet() { jettison }
      bad() { x = 1 / 0 }
      launch() {
        spawn quiet()
        spawn bad()
        jettison 42
      }
    })");
  ASSERT_TRUE(r.status.has_value());
  auto err = lines(r.err);
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err, (std::vector<std::string>{"[Vorlu] actor 1 runtime error: Jettisoned: Float(42.0)",
                                           "[Vorlu] actor 3 runtime error: Division by zero"}));
}

TEST(Scheduler, ProgramEndsOnlyWhenItsLastActorEnds) {
  auto r = run_source(R"(
    system S {
      slow(parent) {
        i = 0
        orbit i < 200000 { i = i + 1 }
        transmit("slow done")
      }
      launch() {
        transmit("main done")
        spawn slow(1)
      }
    })");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "main done\nslow done\n");
}

TEST(Scheduler, UnknownFunctionAtTheSupervisorGivesPidZeroAndDrawsNoPid) {
  // Hand-built: the arity table knows "ghost" but the address table does not,
  // so the request passes the VM's checks and reaches the supervisor.
  CompiledProgram p;
  auto k_ghost = chunk::add_constant(p.chunk, Value::string("ghost"));
  auto k_f = chunk::add_constant(p.chunk, Value::string("f"));
  auto& code = p.chunk.code;
  code.push_back({OpCode::Spawn, {k_ghost, 0}});
  code.push_back({OpCode::Syscall, {0}});  // transmit the pid
  code.push_back({OpCode::Pop, {}});
  code.push_back({OpCode::Spawn, {k_f, 0}});
  code.push_back({OpCode::Syscall, {0}});
  code.push_back({OpCode::Halt, {}});
  uint64_t f = code.size();
  code.push_back({OpCode::Constant, {k_f}});
  code.push_back({OpCode::Return, {}});
  p.fn_addresses = {{"f", f}};
  p.fn_arities = {{"f", 0}, {"ghost", 0}};

  auto r = run(std::move(p));
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "0\n2\n");
  EXPECT_EQ(r.err, "[Vorlu] spawn: unknown function 'ghost'\n");
}

TEST(Scheduler, WithoutASupervisorSpawnFailsInsteadOfWaiting) {
  auto r = run_source(R"(
    system S {
      f() { }
      launch() {
        transmit("before")
        spawn f()
        transmit("after")
      }
    })",
                      {.workers = std::nullopt, .start_supervisor = false});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.err,
            "[Vorlu] actor 1 runtime error: spawn: scheduler queue closed: sending on a disconnected channel\n");
}

TEST(Scheduler, ProgramThatCannotBeLoadedIsReturnedAndNothingRuns) {
  // A DefineClass whose name operand is not a text cannot be loaded.
  CompiledProgram p;
  auto k = chunk::add_constant(p.chunk, Value::number(1));
  p.chunk.code.push_back({OpCode::Constant, {k}});
  p.chunk.code.push_back({OpCode::Syscall, {0}});
  p.chunk.code.push_back({OpCode::DefineClass, {k, k, k, k}});
  auto r = run(std::move(p));
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error(), "Expected string constant at 0, got Some(Float(1.0))");
  EXPECT_EQ(r.out, "");
}

// Many actors at once on many workers: each of 300 actors gets a number,
// doubles it and sends it back; a ring of 40 passes a token 5 times.
TEST(Scheduler, ManyActorsExchangeMessagesAcrossWorkers) {
  auto r = run_source(R"(
    system S {
      doubler(parent) { send receive * 2 to parent }
      node(next) {
        n = 0
        orbit n >= 0 {
          n = receive
          if n < 0 { send n to next } else { send n + 1 to next }
        }
      }
      launch() {
        i = 0
        orbit i < 300 { spawn doubler(1) i = i + 1 }
        i = 0
        orbit i < 300 { send i to i + 2 i = i + 1 }
        total = 0
        i = 0
        orbit i < 300 { total = total + receive i = i + 1 }
        transmit(total)
        i = 0
        orbit i < 40 {
          if i == 39 { spawn node(1) } else { spawn node(i + 303) }
          i = i + 1
        }
        round = 0
        sum = 0
        orbit round < 5 { send 0 to 302 sum = sum + receive round = round + 1 }
        send 0 - 1 to 302
        transmit(receive)
        transmit(sum)
      }
    })",
                      {.workers = 8});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "89700\n-1\n200\n");
  EXPECT_EQ(r.err, "");
}

// -- waiting without a worker -------------------------------------------------

// One worker, sixteen sleepers spawned before an actor that answers at once:
// the sleeps wait on timers, so the answer comes first and the sleeps overlap
// (one after another they would take 16 s).
TEST(Scheduler, SleepingActorsHoldNoWorker) {
  auto started = std::chrono::steady_clock::now();
  auto r = run_source(R"(
    system S {
      sleeper(parent) {
        time.sleep(1)
        send "slept" to parent
      }
      quick(parent) { send "quick" to parent }
      launch() {
        i = 0
        orbit i < 16 { spawn sleeper(1) i = i + 1 }
        spawn quick(1)
        i = 0
        orbit i < 17 { transmit(receive) i = i + 1 }
      }
    })",
                      {.workers = 1});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.status.has_value());
  std::string want = "quick\n";
  for (int i = 0; i < 16; ++i) want += "slept\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(took, 8s) << "the sleeps did not overlap";
}

// A send makes its target runnable on the sender's worker ("run next"); the
// sender then sleeps in the same slice. The woken actor runs during the sleep,
// on the same single worker, not after it.
TEST(Scheduler, ActorWokenBeforeItsSenderSleepsRunsDuringTheSleep) {
  auto r = run_source(R"(
    system S {
      stamp(parent) {
        receive
        send time.now() to parent
      }
      launch() {
        spawn stamp(1)
        send "go" to 2
        time.sleep(1)
        woke = time.now()
        transmit(receive < woke)
      }
    })",
                      {.workers = 1});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(r.err, "");
}

// Several clients on four workers each send a request to one server and
// wait for its answer, so that requests from other workers often arrive
// between a receive of the server that finds its mailbox empty and the
// parking of the server. A wake-up lost there leaves the server parked with a
// request in its mailbox while every client waits for an answer: the program
// would end in deadlock lines.
TEST(Scheduler, NoWakeUpIsLostBetweenAnEmptyMailboxAndParking) {
  constexpr std::string_view kClients = R"(
    system S {
      server(clients, rounds) {
        left = clients * rounds
        orbit left > 0 {
          from = receive
          send from to from
          left = left - 1
        }
      }
      client(rounds) {
        me = receive
        i = 0
        orbit i < rounds {
          send me to 2
          receive
          i = i + 1
        }
        send me to 1
      }
      launch() {
        clients = 6
        rounds = 20000
        spawn server(clients, rounds)
        i = 0
        orbit i < clients {
          spawn client(rounds)
          send i + 3 to i + 3
          i = i + 1
        }
        i = 0
        orbit i < clients { receive i = i + 1 }
        transmit(i)
      }
    })";
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = run_source(kClients, {.workers = 4});
    ASSERT_TRUE(r.status.has_value());
    ASSERT_EQ(r.out, "6\n") << "run " << attempt;
    ASSERT_EQ(r.err, "") << "run " << attempt;
  }
}

// -- messages from a thread that is not a worker ------------------------------

/// A cluster layer that does nothing: the scheduler hosts actors for another
/// machine and never decides on its own that they are deadlocked.
class SilentLayer final : public ClusterPort {
 public:
  Result<uint64_t> spawn(const std::string&, std::vector<MessagePayload>) override {
    return std::unexpected(std::string("no spawns here"));
  }
  void send(uint64_t, MessagePayload) override {}
  void error_line(std::string) override {}
  void ended(uint64_t) override {}
  void quiet() override {}
};

// A thread outside the scheduler (as a network reader is) wakes a parked
// actor over and over, each time just as the actor has parked again and the
// workers are going to sleep. Every wake-up must get the actor run: one that
// is lost leaves it queued for ever with every worker asleep.
TEST(Scheduler, WakeUpsFromOutsideTheWorkersAreNeverLost) {
  constexpr int kRounds = 10000;
  for (size_t workers : {1, 2}) {
    auto scheduler = Scheduler::create(compile_source(R"(
      system S {
        taker(count) {
          i = 0
          orbit i < count { receive i = i + 1 }
        }
        launch() {}
      })"),
                                       {.workers = workers});
    SilentLayer layer;
    scheduler->attach_cluster(&layer);
    scheduler->begin_hosting();
    std::vector<MessagePayload> args;
    args.emplace_back(static_cast<double>(kRounds));
    ASSERT_TRUE(scheduler->start_actor(2, "taker", std::move(args)));
    auto parked_again = [&] {
      // Until the actor has taken the message and parked; a lost wake-up is
      // for ever, so the bound only has to outlast a loaded machine.
      auto give_up = std::chrono::steady_clock::now() + 10s;
      while (scheduler->busy() != 0)
        if (std::chrono::steady_clock::now() > give_up) return false;
      return true;
    };
    ASSERT_TRUE(parked_again());
    // The last message lets the actor end, so nothing is left behind.
    for (int i = 0; i < kRounds; ++i) {
      // A pause of 0 to 40 microseconds before the message: the wake-up finds
      // the workers spinning, about to sleep or asleep.
      auto resume = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 7919) % 41);
      while (std::chrono::steady_clock::now() < resume) {
      }
      scheduler->deliver(2, static_cast<double>(i));
      if (!parked_again()) {
        std::fprintf(stderr, "%zu worker(s): message %d was never taken\n", workers, i);
        std::abort();  // the actor stays queued: the scheduler cannot be stopped cleanly
      }
    }
  }
}

}  // namespace
}  // namespace vorlu
