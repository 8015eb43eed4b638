// The waiter: a poller thread with a timer heap and an epoll set, and a
// bounded pool of threads for operations that can only block.
//
// Why a poller thread of its own rather than idle workers polling: workers
// sleep on a condition variable, and a worker blocked in epoll_wait could not
// be woken for new work without a second wake-up path. One thread that only
// waits costs one wake-up per batch of ready events; the events it finds are
// queued like any other runnable actors and picked up by the workers.
#include "runtime/waiting.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vorlu {

namespace waiting {

int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void block(WaitFor& what) {
  switch (what.kind) {
    case WaitFor::Kind::Time: {
      // The steady clock is CLOCK_MONOTONIC: sleep to the absolute instant, so
      // that a signal's interruption loses no time.
      timespec until{static_cast<time_t>(what.deadline_ns / 1'000'000'000),
                     static_cast<long>(what.deadline_ns % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
      return;
    }
    case WaitFor::Kind::Readable:
    case WaitFor::Kind::Writable: {
      pollfd p{what.fd, static_cast<short>(what.kind == WaitFor::Kind::Readable ? POLLIN : POLLOUT), 0};
      for (;;) {
        int timeout = -1;
        if (what.deadline_ns > 0) {
          int64_t left = what.deadline_ns - now_ns();
          if (left <= 0) return;
          timeout = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, INT_MAX));
        }
        if (::poll(&p, 1, timeout) >= 0 || errno != EINTR) return;
      }
    }
    case WaitFor::Kind::Job: {
      auto job = std::move(what.job);
      if (job) job();
      return;
    }
  }
}

}  // namespace waiting

namespace {

/// A descriptor wait with a deadline: the readiness event and the timer both
/// point here, and whichever the poller sees first ends the wait. Touched
/// only under the waiter's lock.
struct Watch {
  void* who;
  int fd;
  bool over = false;
};

/// Epoll events carry either the waiter's pointer (plain descriptor waits) or
/// a Watch, told apart by the top bit, which no user-space address has.
constexpr uintptr_t kWatchTag = uintptr_t{1} << 63;

struct Timer {
  int64_t deadline;
  uint64_t seq;  // equal deadlines end in the order they were set
  void* who;
  Watch* watch;  // set for the deadline of a descriptor wait, who is then null
};

struct Later {
  bool operator()(const Timer& a, const Timer& b) const {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
  }
};

struct Job {
  void* who;
  std::function<void()> run;
};

constexpr int kEventsPerWait = 256;

void name_thread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

/// Milliseconds epoll_wait may sleep to reach a deadline, rounded up so that
/// a timer never ends early.
int timeout_ms(int64_t deadline, int64_t now) {
  if (deadline <= now) return 0;
  int64_t ms = (deadline - now + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

struct Waiter::State {
  explicit State(Ready r) : ready(std::move(r)) {}

  Ready ready;
  std::atomic<uint64_t> pending{0};

  /// Advanced just before each descriptor is armed, read once the poller
  /// has its events: the kernel orders an arming before its event, and this
  /// pair says so in the language's terms, so that what the waiting thread
  /// wrote before arming (its actor, its pending call) is seen written by
  /// whoever runs the actor next.
  std::atomic<uint64_t> armings{0};

  std::mutex lock;  // guards everything below except the descriptors' use
  bool stopping = false;

  // The poller: started with the first timer or descriptor wait.
  bool poller_tried = false;
  bool poller_running = false;
  int epoll_fd = -1;
  int wake_fd = -1;  // an eventfd in the epoll set, with no data pointer
  std::thread poller;
  std::priority_queue<Timer, std::vector<Timer>, Later> timers;
  uint64_t timer_seq = 0;
  /// The deadline the poller sleeps toward; a new earlier timer wakes it.
  int64_t poller_deadline = INT64_MAX;

  // The blocking pool.
  std::deque<Job> jobs;
  std::condition_variable jobs_cv;
  std::vector<std::thread> pool;
  size_t pool_idle = 0;

  void went_ready(void* who) {
    pending.fetch_sub(1);
    ready(who);
  }

  void wake_poller() {
    uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  /// Starts the poller unless it runs or could not be started. Under lock.
  bool ensure_poller() {
    if (poller_tried) return poller_running;
    poller_tried = true;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_fd < 0 || wake_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) return false;
    try {
      poller = std::thread([this] { poll_loop(); });
      name_thread(poller, "vorlu-poller");
    } catch (...) {
      return false;
    }
    poller_running = true;
    return true;
  }

  void poll_loop() {
    epoll_event events[kEventsPerWait];
    std::vector<void*> due;
    for (;;) {
      int timeout;
      {
        std::lock_guard g(lock);
        if (stopping) return;
        int64_t now = waiting::now_ns();
        while (!timers.empty() && timers.top().deadline <= now) {
          const Timer& t = timers.top();
          if (!t.watch) {
            due.push_back(t.who);
          } else if (timed_out(t.watch)) {
            due.push_back(t.watch->who);
            delete t.watch;
          } else {
            delete t.watch;  // its descriptor was ready first
          }
          timers.pop();
        }
        poller_deadline = timers.empty() ? INT64_MAX : timers.top().deadline;
        timeout = !due.empty() ? 0 : timers.empty() ? -1 : timeout_ms(poller_deadline, now);
      }
      for (void* who : due) went_ready(who);
      due.clear();
      int n = ::epoll_wait(epoll_fd, events, kEventsPerWait, timeout);
      if (n > 0) armings.load(std::memory_order_acquire);
      for (int i = 0; i < n; ++i) {
        auto tagged = reinterpret_cast<uintptr_t>(events[i].data.ptr);
        if (tagged & kWatchTag) {
          auto* w = reinterpret_cast<Watch*>(tagged & ~kWatchTag);
          void* who;
          {
            // The timer still holds the Watch and frees it when it comes due.
            std::lock_guard g(lock);
            who = w->over ? nullptr : w->who;
            w->over = true;
          }
          if (who) went_ready(who);
        } else if (tagged) {
          went_ready(events[i].data.ptr);
        } else {
          uint64_t count;
          while (::read(wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
          }
        }
      }
    }
  }

  /// The deadline of a descriptor wait has come: true when it ends the wait
  /// (the descriptor was not ready first). Its descriptor leaves the epoll
  /// set, which also drops an event the kernel may hold for it, so nothing
  /// reaches the Watch after this. Under lock, on the poller.
  bool timed_out(Watch* w) {
    if (w->over) return false;
    w->over = true;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, w->fd, nullptr);
    return true;
  }

  void pool_loop() {
    std::unique_lock g(lock);
    for (;;) {
      jobs_cv.wait(g, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      --pool_idle;
      g.unlock();
      if (job.run) job.run();
      job.run = nullptr;  // what the job holds goes before its waiter runs on
      went_ready(job.who);
      g.lock();
      ++pool_idle;
    }
  }

  /// Queues a job, starting a pool thread when no idle one is left for it
  /// and the pool may grow. False when no thread runs it (none could be started).
  bool queue_job(void* who, std::function<void()>& run) {
    std::lock_guard g(lock);
    if (stopping) return false;
    // Idle threads that have not taken a queued job yet are spoken for.
    if (jobs.size() >= pool_idle && pool.size() < kMaxBlockingThreads) {
      try {
        pool.emplace_back([this] { pool_loop(); });
        name_thread(pool.back(), "vorlu-blocking");
        ++pool_idle;
      } catch (...) {
        if (pool.empty()) return false;
      }
    }
    jobs.push_back(Job{who, std::move(run)});
    jobs_cv.notify_one();
    return true;
  }

  /// Pushes a timer; under lock. True when the poller sleeps toward a later
  /// instant and must be woken.
  bool push_timer(int64_t deadline, void* who, Watch* watch) {
    timers.push(Timer{deadline, timer_seq++, who, watch});
    if (deadline >= poller_deadline) return false;
    poller_deadline = deadline;
    return true;
  }

  bool add_timer(void* who, int64_t deadline) {
    bool wake;
    {
      std::lock_guard g(lock);
      if (stopping || !ensure_poller()) return false;
      wake = push_timer(deadline, who, nullptr);
    }
    if (wake) wake_poller();
    return true;
  }

  /// Arms a one-shot readiness event for fd that carries who, ended by the
  /// deadline if there is one (0: none).
  bool watch(void* who, int fd, bool readable, int64_t deadline) {
    epoll_event ev{};
    ev.events = (readable ? EPOLLIN | EPOLLRDHUP : EPOLLOUT) | EPOLLONESHOT;
    ev.data.ptr = who;
    Watch* w = nullptr;
    {
      std::lock_guard g(lock);
      if (stopping || !ensure_poller()) return false;
      if (deadline > 0) {
        w = new Watch{who, fd};
        ev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(w) | kWatchTag);
      }
    }
    // A descriptor stays in the set, disarmed, between waits; a closed one
    // leaves it by itself.
    armings.fetch_add(1, std::memory_order_acq_rel);
    bool armed = ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ||
                 (errno == ENOENT && ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0);
    if (!w) return armed;
    if (!armed) {
      delete w;
      return false;
    }
    // The event may have come already: the Watch is then over and the timer
    // only frees it.
    bool wake;
    {
      std::lock_guard g(lock);
      wake = push_timer(deadline, nullptr, w);
    }
    if (wake) wake_poller();
    return true;
  }
};

Waiter::Waiter(Ready ready) : state_(std::make_shared<State>(std::move(ready))) {}

Waiter::~Waiter() { stop(); }

uint64_t Waiter::pending() const { return state_->pending.load(); }

void Waiter::wait(void* who, WaitFor& what) {
  State& s = *state_;
  s.pending.fetch_add(1);
  bool started = false;
  switch (what.kind) {
    case WaitFor::Kind::Time:
      started = s.add_timer(who, what.deadline_ns);
      break;
    case WaitFor::Kind::Readable:
    case WaitFor::Kind::Writable:
      started = s.watch(who, what.fd, what.kind == WaitFor::Kind::Readable, what.deadline_ns);
      if (!started) {
        // A descriptor epoll refuses is waited for by poll on a pool thread.
        WaitFor polled = what;
        what.kind = WaitFor::Kind::Job;
        what.job = [polled]() mutable { waiting::block(polled); };
        started = s.queue_job(who, what.job);
      }
      break;
    case WaitFor::Kind::Job:
      started = s.queue_job(who, what.job);
      break;
  }
  if (!started) {
    waiting::block(what);
    s.went_ready(who);
  }
}

void Waiter::stop() {
  State& s = *state_;
  std::thread poller;
  std::vector<std::thread> pool;
  {
    std::lock_guard g(s.lock);
    if (s.stopping && !s.poller.joinable() && s.pool.empty()) return;
    s.stopping = true;
    poller.swap(s.poller);
    pool.swap(s.pool);
  }
  s.jobs_cv.notify_all();
  if (poller.joinable()) {
    s.wake_poller();
    poller.join();
  }
  for (auto& t : pool) t.join();
  std::lock_guard g(s.lock);
  for (; !s.timers.empty(); s.timers.pop()) delete s.timers.top().watch;
  if (s.epoll_fd >= 0) ::close(s.epoll_fd);
  if (s.wake_fd >= 0) ::close(s.wake_fd);
  s.epoll_fd = s.wake_fd = -1;
}

}  // namespace vorlu
