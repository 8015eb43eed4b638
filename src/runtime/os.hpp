// The operating system as every layer meets it: the text of a failed system
// operation, the one reader of whole files and the count of processors. Kept in the runtime, the
// lowest layer, so that the scheduler, the system calls and the driver share
// it without the runtime reaching up.
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/result.hpp"

namespace vorlu {

/// "<description> (os error <n>)", the form of every failed system operation.
/// Safe to call from any thread.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

namespace os {

/// The most a whole-file read takes in. Files such as /dev/zero never end;
/// the bound turns them into an error instead of exhausting memory.
inline constexpr size_t kMaxFileBytes = size_t{256} << 20;

/// The bytes of a whole file, at most max_bytes of them. The failure is the
/// text a user is shown: the operating system's error text, or "file is
/// larger than {max_bytes} bytes".
Result<std::string> read_file(const std::string& path, size_t max_bytes = kMaxFileBytes);

/// The rest of an open descriptor's bytes, at most max_bytes of them (the
/// descriptor stays open).
Result<std::string> read_fd(int fd, size_t max_bytes = kMaxFileBytes);

/// The same, as UTF-8 text (see read_text_file).
Result<std::string> read_text_fd(int fd);

/// A whole file that must be UTF-8 text; "stream did not contain valid
/// UTF-8" when it is not.
Result<std::string> read_text_file(const std::string& path);

/// Writing to a connection the peer has closed raises SIGPIPE, which would
/// end the whole process. Plain sockets avoid it with MSG_NOSIGNAL; the TLS
/// layer writes through its own socket calls, so around those the signal is
/// blocked for this thread while a guard lives, and a SIGPIPE raised
/// meanwhile is consumed before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool already_pending_ = false;
};

// -- processors (os_processors.cpp) ---------------------------------------------

/// The number of processors this process may use: its CPU affinity mask,
/// limited by a cgroup CPU quota when one is set; nullopt when unknown.
std::optional<size_t> available_processors();

/// The CPUs in this process's affinity mask (one system call).
std::optional<size_t> affinity_cpu_count();

/// The tightest CPU quota on this process's cgroup and its parents, in CPUs
/// rounded up (file reads); nullopt when there is none.
std::optional<size_t> cgroup_cpu_limit();

/// The CPUs a cgroup v2 cpu.max text ("<quota> <period>" or "max <period>")
/// grants, rounded up; nullopt for no limit or an unreadable text.
std::optional<size_t> parse_cpu_max(std::string_view text);

}  // namespace os
}  // namespace vorlu
