// Standard output of a running program: the process-wide buffer of transmit,
// the server that bounds how long a line may wait in it (run by the thread
// that waits for the program's end, which has nothing else to do), and the
// signal handling that writes it out before the process is ended.
#include "host/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "host/call_helpers.hpp"

namespace vorlu::output {
namespace {

constexpr size_t kFlushAt = size_t{1} << 16;     // a full buffer is written at once
constexpr int kFlushDelayMs = 25;                // longest a line waits while actors run
constexpr long kSignalFlushWaitNs = 300'000'000;  // longest an ending signal waits for the output
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct Output {
  std::mutex lock;
  std::string buffer;
  std::atomic<bool> pending{false};      // buffer non-empty; read without the lock
  std::atomic<bool> server_idle{false};  // the server waits for a wake-up, not a deadline
  bool started = false;
  bool interactive = isatty(STDOUT_FILENO) == 1;
  int failure = 0;                       // errno of the first failed write
  std::string* capture = nullptr;        // tests: where lines go instead
  // The server's wake-up pipe: a zero byte asks it to look again, any other
  // byte is the number of an ending signal. Read by signal handlers, so the
  // descriptors are atomics; -1 until the first serve.
  std::atomic<int> wake_read{-1}, wake_write{-1};
  std::mutex serving;                    // held by the one thread that serves
};

Output& state() {
  static Output* out = new Output;  // never destroyed: threads may print during exit
  return *out;
}

/// Writes all of text to descriptor 1 unless an earlier write failed; a
/// failure is remembered and everything after it is dropped.
void write_all(Output& out, std::string_view text) {
  while (!text.empty() && out.failure == 0) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};  // a non-blocking descriptor we inherited
      ::poll(&p, 1, -1);
    } else {
      out.failure = n < 0 ? errno : EIO;
    }
  }
}

void write_buffer(Output& out) {
  write_all(out, out.buffer);
  out.buffer.clear();
  out.pending = false;
}

void flush_at_exit() { flush(); }

// -- the server and the ending signals ------------------------------------------

void send_wake_byte(unsigned char byte) {
  int fd = state().wake_write.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
}

/// One timer per ending signal, made with the wake-up pipe: the signal's
/// handler arms it, and when it fires the signal is back at its default
/// action (SA_RESETHAND), so the process ends by that signal even if the
/// thread that serves output waits in a write to a pipe nobody reads.
struct Deadline {
  timer_t timer{};
  bool ready = false;
};
Deadline g_deadlines[std::size(kEndingSignals)];

void make_deadlines() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kEndingSignals[i];
    g_deadlines[i].ready = ::timer_create(CLOCK_MONOTONIC, &event, &g_deadlines[i].timer) == 0;
  }
}

/// Async-signal-safe: timer_settime may be called from a handler.
void arm_deadline(int sig) {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] != sig || !g_deadlines[i].ready) continue;
    itimerspec when{};
    when.it_value.tv_nsec = kSignalFlushWaitNs;
    ::timer_settime(g_deadlines[i].timer, 0, &when, nullptr);
  }
}

void on_ending_signal(int sig) {
  int saved = errno;
  arm_deadline(sig);
  send_wake_byte(static_cast<unsigned char>(sig));
  errno = saved;
}

/// Writes out what is buffered, then ends the process by the same signal,
/// with its default action, so the parent sees the usual status. The signal's
/// handler armed a deadline first, so a wait here for the buffer's lock or
/// for a reader that never comes ends the process by that signal as well.
[[noreturn]] void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  Output& out = state();
  out.lock.lock();  // kept to the end: nothing is written after the buffer
  write_buffer(out);
  ::raise(sig);
  std::_Exit(128 + sig);
}

/// Waits up to timeout_ms (-1: without limit) for a wake-up; a signal number
/// among the bytes read ends the process, except SIGQUIT, which calls
/// on_quit (when there is one) and ends nothing.
void wait_for_wake(int timeout_ms, const std::function<void()>& on_quit = {}) {
  int fd = state().wake_read.load();
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  unsigned char bytes[64];
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  for (ssize_t i = 0; i < n; ++i) {
    if (bytes[i] == SIGQUIT) {
      if (on_quit) on_quit();  // after the program's end, there is nothing to report
    } else if (bytes[i] != 0) {
      end_by_signal(bytes[i]);
    }
  }
}

void on_quit_signal(int) {
  int saved = errno;
  send_wake_byte(static_cast<unsigned char>(SIGQUIT));
  errno = saved;
}

/// SIGQUIT asks for a report and ends nothing: its handler stays in place.
bool install_quit_handler() {
  struct sigaction old{};
  if (::sigaction(SIGQUIT, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return false;
  struct sigaction sa{};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGQUIT, &sa, nullptr) == 0;
}

/// The wake-up pipe, made by the first serve and kept for later ones.
bool open_wake_pipe(Output& out) {
  if (out.wake_read.load() >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  make_deadlines();
  out.wake_read = fds[0];
  out.wake_write = fds[1];
  return true;
}

/// The ending signals whose handlers serving installed, to be put back after.
struct SignalHandlers {
  bool installed[std::size(kEndingSignals)] = {};
};

SignalHandlers install_signal_handlers() {
  SignalHandlers taken;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    int sig = kEndingSignals[i];
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // ignored or taken
    struct sigaction sa{};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;  // a second signal ends the process at once
    taken.installed[i] = ::sigaction(sig, &sa, nullptr) == 0;
  }
  return taken;
}

/// Puts back the default action of the signals served: nobody would read the
/// wake-up pipe any more. A signal that came meanwhile is still in the pipe
/// and ends the process at the next serve.
void restore_signal_handlers(const SignalHandlers& taken) {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (taken.installed[i]) ::signal(kEndingSignals[i], SIG_DFL);
}

/// Serving without a wake-up pipe (none could be had, or another thread
/// serves): buffered lines go out every kFlushDelayMs, when slices end and at
/// exit; the end of the program is seen within kFlushDelayMs.
void serve_by_polling(const std::atomic<bool>& finished) {
  while (!finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kFlushDelayMs));
    flush();
  }
}

/// First line: the exit hook that writes out what is left. Called under the lock.
void start(Output& out) {
  out.started = true;
  std::atexit(flush_at_exit);
}

/// Writes as much of the buffer as standard output takes without waiting,
/// in pieces a pipe takes whole once it is writable; the rest stays
/// buffered. Nothing is done while a writer holds the buffer (it is writing
/// it already). The server writes only this way: a thread that waits in a
/// write is, under some runtimes' signal handling, deaf to an ending signal.
void flush_without_waiting(Output& out) {
  if (!out.pending) return;
  std::unique_lock guard(out.lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  size_t done = 0;
  while (done < out.buffer.size() && out.failure == 0) {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) break;  // not writable now (an error shows as writable)
    size_t piece = std::min(out.buffer.size() - done, size_t{PIPE_BUF});
    ssize_t n = ::write(STDOUT_FILENO, out.buffer.data() + done, piece);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (n == 0 || errno != EINTR) {
      out.failure = n < 0 ? errno : EIO;
    }
  }
  if (out.failure != 0) done = out.buffer.size();  // dropped, as write_all does
  out.buffer.erase(0, done);
  out.pending = !out.buffer.empty();
}

void wake_server(Output& out) {
  if (out.server_idle.load() && out.server_idle.exchange(false)) send_wake_byte(0);
}

}  // namespace

void claim_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
    if (fd == STDOUT_FILENO) state().failure = EBADF;
  }
}

namespace {
std::function<void(std::string)> line_sink;
}  // namespace

void set_line_sink(std::function<void(std::string)> sink) { line_sink = std::move(sink); }

void write_line(std::string line) {
  if (line_sink) [[unlikely]] {
    line_sink(std::move(line));
    return;
  }
  line += '\n';
  Output& out = state();
  std::lock_guard guard(out.lock);
  if (out.capture) {
    *out.capture += line;
    return;
  }
  if (!out.started) start(out);
  if (out.buffer.empty() && line.size() >= kFlushAt) {
    write_all(out, line);
    return;
  }
  out.buffer += line;
  if (out.interactive || out.buffer.size() >= kFlushAt) write_buffer(out);
  out.pending = !out.buffer.empty();
  if (out.pending) wake_server(out);
}

void write_now(std::string_view text) {
  Output& out = state();
  std::lock_guard guard(out.lock);
  write_buffer(out);
  write_all(out, text);
}

void flush() {
  Output& out = state();
  if (!out.pending) return;
  std::lock_guard guard(out.lock);
  write_buffer(out);
}

void serve(const std::atomic<bool>& finished, const std::function<void()>& on_quit) {
  Output& out = state();
  std::unique_lock serving(out.serving, std::try_to_lock);
  if (!serving.owns_lock() || !open_wake_pipe(out)) return serve_by_polling(finished);
  SignalHandlers taken = install_signal_handlers();
  bool quit_taken = on_quit && install_quit_handler();
  // While output is waiting, it is written out kFlushDelayMs later;
  // otherwise the server sleeps until a line arrives, a signal, or the end.
  while (!finished.load()) {
    if (!out.pending) {
      out.server_idle = true;
      if (!out.pending && !finished.load()) wait_for_wake(-1, on_quit);  // re-checked: a line may have come meanwhile
      out.server_idle = false;
      continue;
    }
    wait_for_wake(kFlushDelayMs, on_quit);
    flush_without_waiting(out);
  }
  restore_signal_handlers(taken);
  if (quit_taken) ::signal(SIGQUIT, SIG_DFL);
  // A signal that came just before the end still ends the process.
  wait_for_wake(0);
}

void wake() { send_wake_byte(0); }

void capture_for_testing(std::string* sink) {
  Output& out = state();
  std::lock_guard guard(out.lock);
  out.capture = sink;
}

Status finish() {
  Output& out = state();
  std::lock_guard guard(out.lock);
  write_buffer(out);
  if (out.failure == 0) return {};
  return std::unexpected("Cannot write to standard output: " + os_error_text(out.failure));
}

}  // namespace vorlu::output
