// Standard output of a running program: the process-wide buffer of transmit,
// the flusher thread that bounds how long a line may wait in it, and the
// signal handling that writes it out before the process is ended.
#include "host/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/vm_syscall_internal.hpp"

namespace vorlu::output {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFlushAt = size_t{1} << 16;  // a full buffer is written at once
constexpr int kFlushDelayMs = 25;             // longest a line waits while actors run
constexpr auto kSignalFlushWait = 2s;         // a writer stuck on a full pipe cannot hold the exit
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct Output {
  std::timed_mutex lock;
  std::string buffer;
  std::atomic<bool> pending{false};       // buffer non-empty; read without the lock
  std::atomic<bool> flusher_idle{false};  // the flusher waits for a wake-up, not a deadline
  bool started = false;
  bool interactive = isatty(STDOUT_FILENO) == 1;
  int failure = 0;                        // errno of the first failed write
  int wake_read = -1, wake_write = -1;    // wake-ups and signal numbers for the flusher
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

// -- the flusher thread and the ending signals ----------------------------------

void on_ending_signal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(state().wake_write, &byte, 1);
  errno = saved;
}

/// Writes out what is buffered, then ends the process by the same signal,
/// with its default action, so the parent sees the usual status.
[[noreturn]] void end_by_signal(int sig) {
  Output& out = state();
  if (out.lock.try_lock_for(kSignalFlushWait)) {
    write_buffer(out);
    out.lock.unlock();
  }
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

/// Waits up to timeout_ms (-1: without limit) for a wake-up; a signal number
/// among the bytes read ends the process.
void wait_for_wake(int timeout_ms) {
  Output& out = state();
  pollfd p{out.wake_read, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  unsigned char bytes[64];
  ssize_t n = ::read(out.wake_read, bytes, sizeof bytes);
  for (ssize_t i = 0; i < n; ++i)
    if (bytes[i] != 0) end_by_signal(bytes[i]);
}

/// While output is waiting, writes it out kFlushDelayMs later; otherwise
/// sleeps until a line arrives (or a signal).
void flusher_loop() {
  Output& out = state();
  for (;;) {
    if (!out.pending) {
      out.flusher_idle = true;
      if (!out.pending) wait_for_wake(-1);  // re-checked: a line may have come meanwhile
      out.flusher_idle = false;
      continue;
    }
    wait_for_wake(kFlushDelayMs);
    flush();
  }
}

void install_signal_handlers() {
  for (int sig : kEndingSignals) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // ignored or taken
    struct sigaction sa{};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;  // a second signal ends the process at once
    ::sigaction(sig, &sa, nullptr);
  }
}

/// First line: the exit hook, and, when the wake-up pipe and the thread can be
/// had, the flusher and the signal handlers. Called under the lock.
void start(Output& out) {
  out.started = true;
  std::atexit(flush_at_exit);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  out.wake_read = fds[0];
  out.wake_write = fds[1];
  try {
    std::thread(flusher_loop).detach();
  } catch (...) {
    return;  // lines still go out when slices end and at exit
  }
  install_signal_handlers();
}

void wake_flusher(Output& out) {
  if (out.flusher_idle.load() && out.flusher_idle.exchange(false)) {
    unsigned char zero = 0;
    [[maybe_unused]] ssize_t n = ::write(out.wake_write, &zero, 1);
  }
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

void write_line(std::string line) {
  line += '\n';
  Output& out = state();
  std::lock_guard guard(out.lock);
  if (!out.started) start(out);
  if (out.buffer.empty() && line.size() >= kFlushAt) {
    write_all(out, line);
    return;
  }
  out.buffer += line;
  if (out.interactive || out.buffer.size() >= kFlushAt) write_buffer(out);
  out.pending = !out.buffer.empty();
  if (out.pending) wake_flusher(out);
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

Status finish() {
  Output& out = state();
  std::lock_guard guard(out.lock);
  write_buffer(out);
  if (out.failure == 0) return {};
  return std::unexpected("Cannot write to standard output: " + os_error_text(out.failure));
}

}  // namespace vorlu::output
