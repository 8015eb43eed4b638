// The operating system as every layer meets it: error texts and whole-file
// reads.
#include "runtime/os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/utf8.hpp"

namespace vorlu {

std::string os_error_text(int err) {
  char buf[256];
  // With the GNU form the result may point at a static text rather than buf, so the returned
  // pointer is what gets copied.
  const char* text = strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

namespace os {

Result<std::string> read_fd(int fd, size_t max_bytes) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other failure ends the read with the system's
    // error text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    // The bound is checked before appending, so content never exceeds max_bytes: with max_bytes
    // 10, reads of 6 then 5 bytes fail on the second.
    if (content.size() + static_cast<size_t>(n) > max_bytes)
      return std::unexpected("file is larger than " + std::to_string(max_bytes) + " bytes");
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Result<std::string> read_file(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto content = read_fd(fd, max_bytes);
  ::close(fd);
  return content;
}

Result<std::string> read_text_file(const std::string& path) {
  auto content = read_file(path);
  // Checked only after a successful read, so a read failure passes through unchanged.
  if (content && !utf8::is_valid(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

Result<std::string> read_text_fd(int fd) {
  auto content = read_fd(fd, kMaxFileBytes);
  if (content && !utf8::is_valid(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

namespace {
sigset_t pipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

SigpipeGuard::SigpipeGuard() {
  sigset_t pending;
  sigpending(&pending);
  // Recorded before blocking, so the destructor consumes only a SIGPIPE raised while the guard
  // lived.
  already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t set = pipe_only();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  sigset_t set = pipe_only();
  if (!already_pending_) {
    sigset_t now;
    sigpending(&now);
    if (sigismember(&now, SIGPIPE) == 1) {
      timespec zero{0, 0};
      // A zero timeout takes the pending signal without waiting, so restoring the mask does not
      // deliver it.
      sigtimedwait(&set, nullptr, &zero);
    }
  }
  // Restores the saved mask rather than just unblocking SIGPIPE, so a block set by the caller
  // stays.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace os
}  // namespace vorlu
