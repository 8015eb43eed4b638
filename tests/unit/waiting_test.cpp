#include "runtime/waiting.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlu {
namespace {

using namespace std::chrono_literals;

/// Collects what the waiter reports ready, in order, and lets a test wait
/// for a number of reports.
struct Reports {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<intptr_t> ready;

  Waiter::Ready callback() {
    return [this](void* who) {
      std::lock_guard g(lock);
      ready.push_back(reinterpret_cast<intptr_t>(who));
      cv.notify_all();
    };
  }
  /// The reports once there are n of them (fails the test after 20 s).
  std::vector<intptr_t> wait_for(size_t n) {
    std::unique_lock g(lock);
    EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return ready.size() >= n; })) << "only " << ready.size() << " of " << n;
    return ready;
  }
};

void* who(intptr_t n) { return reinterpret_cast<void*>(n); }

WaitFor timer_in(std::chrono::milliseconds ms) {
  WaitFor w;
  w.kind = WaitFor::Kind::Time;
  w.deadline_ns = waiting::now_ns() + std::chrono::nanoseconds(ms).count();
  return w;
}

TEST(Waiter, TimersEndInDeadlineOrderAndNeverEarly) {
  Reports reports;
  Waiter waiter(reports.callback());
  // Set out of order; the order of the reports is the deadlines' even when
  // the poller is late (a late poller ends every due timer in one batch).
  const std::pair<intptr_t, int> timers[] = {{3, 120}, {1, 40}, {4, 160}, {2, 80}, {5, 0}};
  int64_t base = waiting::now_ns() + 50'000'000;
  for (auto [id, ms] : timers) {
    WaitFor w;
    w.kind = WaitFor::Kind::Time;
    w.deadline_ns = base + int64_t{ms} * 1'000'000;
    waiter.wait(who(id), w);
  }
  EXPECT_EQ(reports.wait_for(5), (std::vector<intptr_t>{5, 1, 2, 3, 4}));
  EXPECT_GE(waiting::now_ns() - base, 160'000'000) << "the last timer ended early";
  EXPECT_EQ(waiter.pending(), 0u);
}

TEST(Waiter, AnEarlierTimerWakesThePollerSleepingTowardALaterOne) {
  Reports reports;
  Waiter waiter(reports.callback());
  WaitFor late = timer_in(10s);
  waiter.wait(who(1), late);
  WaitFor soon = timer_in(20ms);
  auto started = std::chrono::steady_clock::now();
  waiter.wait(who(2), soon);
  EXPECT_EQ(reports.wait_for(1), (std::vector<intptr_t>{2}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(waiter.pending(), 1u);
  waiter.stop();  // the ten-second timer is forgotten, not waited for
}

TEST(Waiter, DescriptorsAreReportedOnceWhenReady) {
  Reports reports;
  Waiter waiter(reports.callback());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  WaitFor readable;
  readable.kind = WaitFor::Kind::Readable;
  readable.fd = fds[0];
  waiter.wait(who(7), readable);
  WaitFor writable;
  writable.kind = WaitFor::Kind::Writable;
  writable.fd = fds[1];
  waiter.wait(who(8), writable);  // an empty socket buffer: ready at once
  EXPECT_EQ(reports.wait_for(1), (std::vector<intptr_t>{8}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waiter.pending(), 1u) << "nothing was written, yet the reader was reported";
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(reports.wait_for(2), (std::vector<intptr_t>{8, 7}));
  // Armed again, the same descriptor reports again (it is still readable).
  waiter.wait(who(9), readable);
  EXPECT_EQ(reports.wait_for(3), (std::vector<intptr_t>{8, 7, 9}));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Waiter, ADescriptorWaitWithADeadlineEndsOnceByWhicheverComesFirst) {
  Reports reports;
  Waiter waiter(reports.callback());
  int quiet[2], lively[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, quiet), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, lively), 0);
  // Data comes on `lively` before its deadline: the data ends the wait.
  WaitFor ready = timer_in(300ms);
  ready.kind = WaitFor::Kind::Readable;
  ready.fd = lively[0];
  waiter.wait(who(2), ready);
  ASSERT_EQ(::write(lively[1], "x", 1), 1);
  EXPECT_EQ(reports.wait_for(1), (std::vector<intptr_t>{2}));
  // Nothing comes on `quiet`: its deadline ends the wait.
  WaitFor timed = timer_in(60ms);
  timed.kind = WaitFor::Kind::Readable;
  timed.fd = quiet[0];
  auto started = std::chrono::steady_clock::now();
  waiter.wait(who(1), timed);
  EXPECT_EQ(reports.wait_for(2), (std::vector<intptr_t>{2, 1}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms) << "the deadline ended the wait early";
  // Neither ends a second time: not the lively one's deadline, not data that
  // comes after the quiet one's deadline.
  ASSERT_EQ(::write(quiet[1], "x", 1), 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(reports.wait_for(2).size(), 2u);
  EXPECT_EQ(waiter.pending(), 0u);
  // The descriptor the deadline took out of the poller can wait again.
  WaitFor again;
  again.kind = WaitFor::Kind::Readable;
  again.fd = quiet[0];
  waiter.wait(who(3), again);
  EXPECT_EQ(reports.wait_for(3), (std::vector<intptr_t>{2, 1, 3}));
  for (int fd : {quiet[0], quiet[1], lively[0], lively[1]}) ::close(fd);
}

TEST(Waiter, JobsRunOnPoolThreadsAtOnceAndTheirWaiterIsReportedAfter) {
  Reports reports;
  Waiter waiter(reports.callback());
  // Eight jobs that each wait for all eight to have started: they finish only
  // if they run at the same time.
  constexpr int kJobs = 8;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    WaitFor w;
    w.kind = WaitFor::Kind::Job;
    w.job = [&] {
      started.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + 20s;
      while (started.load() < kJobs && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      finished.fetch_add(1);
    };
    waiter.wait(who(i), w);
    EXPECT_FALSE(w.job) << "the job was not taken over";
  }
  EXPECT_EQ(reports.wait_for(kJobs).size(), size_t{kJobs});
  EXPECT_EQ(finished.load(), kJobs);
  EXPECT_EQ(started.load(), kJobs);
}

TEST(Waiter, BlockWaitsOnTheCallingThread) {
  WaitFor t = timer_in(30ms);
  auto started = std::chrono::steady_clock::now();
  waiting::block(t);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  bool ran = false;
  WaitFor job;
  job.kind = WaitFor::Kind::Job;
  job.job = [&] { ran = true; };
  waiting::block(job);
  EXPECT_TRUE(ran);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  WaitFor silent = timer_in(30ms);
  silent.kind = WaitFor::Kind::Readable;
  silent.fd = fds[0];
  started = std::chrono::steady_clock::now();
  waiting::block(silent);  // nothing to read: back at the deadline
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorlu
