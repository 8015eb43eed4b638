// File system calls (fs.airlock, fs.write, fs.exists, fs.delete) and the text
// helpers every system call shares: UTF-8 repair and trimming. Reads and
// writes of anything but a regular file (a FIFO, a device) may wait for ever,
// so they run on the blocking pool while the actor waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/security.hpp"
#include "runtime/os.hpp"
#include "runtime/utf8.hpp"
#include "runtime/vm.hpp"
#include "runtime/waiting.hpp"
#include "host/call_helpers.hpp"

namespace vorlu {

namespace sys {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    utf8::Char c = utf8::decode_at(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
      i += c.len;
    } else {
      out += "\xEF\xBF\xBD";
      i += c.maximal;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward over whole characters.
  size_t begin = 0;
  while (begin < text.size()) {
    utf8::Char c = utf8::decode_at(text, begin);
    if (!c.valid || !is_unicode_space(c.cp)) break;
    begin += c.len;
  }
  // Trailing: step back to the start of each last character.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && utf8::is_continuation(text[start])) --start;
    utf8::Char c = utf8::decode_at(text.substr(0, end), start);
    if (!c.valid || c.len != end - start || !is_unicode_space(c.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace sys

namespace syscall {
namespace {

/// open(2) needs a NUL-terminated name; a name with a NUL inside would be cut
/// short and name a different file.
Result<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected("file name contained an unexpected NUL byte");
  return std::string(path);
}

/// Owns a descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes now, reporting a failure (a write-back error shows up here).
  Status close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
  }

 private:
  int fd_;
};

Descriptor open_path(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return Descriptor(fd);
}

// -- which file a path names ---------------------------------------------------
//
// A path is checked in every form the file system gives it, and the last of
// these checks is made on the object actually used: the calls open first and
// check the opened descriptor's real path, so a link swapped between a check
// and the use cannot lead them elsewhere. Names only checked, never opened,
// are what a refusal reports; everything the kernel touches has been checked
// as what it is.

/// The kernel follows at most this many links while resolving one path.
constexpr int kMaxLinks = 40;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Entries of /proc/<n>/ that expose a process's memory, environment,
/// command line or open files.
bool exposes_process(std::string_view entry) {
  static constexpr std::string_view kEntries[] = {"environ", "cmdline", "mem",     "fd",        "fdinfo",
                                                  "maps",    "smaps",   "pagemap", "map_files", "auxv"};
  return std::find(std::begin(kEntries), std::end(kEntries), entry) != std::end(kEntries);
}

/// Whether <n> of /proc/<n> is this process or one of its threads.
bool is_own_id(std::string_view id) {
  if (id == std::to_string(::getpid())) return true;
  std::string own_task = "/proc/self/task/" + std::string(id);
  struct stat st;
  return ::stat(own_task.c_str(), &st) == 0;
}

/// Whether a /proc path names a file of this process.
bool is_own_process(std::string_view path) {
  if (!path.starts_with("/proc/")) return false;
  size_t end = path.find('/', 6);
  std::string_view id = path.substr(6, end == std::string_view::npos ? std::string_view::npos : end - 6);
  return all_digits(id) && is_own_id(id);
}

/// /proc/<n>/… as the path rules know it. The process's own pid and the ids
/// of its threads are /proc/self. Another process's files that expose it
/// (environ, cmdline, mem, fd, ...) are judged as this process's own would
/// be: they hold its secrets just the same. Anything else is returned as is.
std::string as_rules_know_it(std::string_view path) {
  if (!path.starts_with("/proc/")) return std::string(path);
  size_t end = path.find('/', 6);
  std::string_view id = path.substr(6, end == std::string_view::npos ? std::string_view::npos : end - 6);
  if (!all_digits(id)) return std::string(path);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(end);
  if (!is_own_id(id)) {
    std::string_view entry = rest.empty() ? rest : rest.substr(1);
    if (entry.starts_with("task/")) {  // task/<tid>/<entry>
      size_t slash = entry.find('/', 5);
      entry = slash == std::string_view::npos ? std::string_view() : entry.substr(slash + 1);
    }
    entry = entry.substr(0, entry.find('/'));
    if (!exposes_process(entry)) return std::string(path);
  }
  return "/proc/self" + std::string(rest);
}

/// Length of the working directory's real path plus its '/' when `resolved`
/// lies inside it, else 0: that part of a resolved path is where the program
/// was started, not something the script named.
size_t working_dir_prefix(std::string_view resolved) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return 0;
  std::string_view cwd(buf);
  if (cwd == "/" || resolved.size() <= cwd.size() || !resolved.starts_with(cwd) || resolved[cwd.size()] != '/')
    return 0;
  return cwd.size() + 1;
}

/// The place rules on a resolved form of `written`.
Status check_resolved(std::string_view written, const std::string& resolved) {
  std::string checked = as_rules_know_it(resolved);
  size_t prefix = checked == resolved ? working_dir_prefix(resolved) : 0;
  // Files of this process are shown as /proc/self/…, as the rules know them;
  // another process's are shown by their own name.
  bool own_process = checked != resolved && is_own_process(resolved);
  std::string_view shown = own_process ? std::string_view(checked) : std::string_view(resolved);
  return security::check_resolved_path(written, checked, shown, prefix);
}

std::string real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

/// A path split at its last '/': the directory ("." when there is none) and
/// the last name.
std::pair<std::string, std::string> split_last(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string dir(path.substr(0, slash));
  if (dir.empty()) dir = "/";
  return {dir, std::string(path.substr(slash + 1))};
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

/// Where a path leads when only its last name is taken as written: the real
/// path of its directory with that name, then, while that name is a link,
/// the same for the link's target. Every step is checked, so a link is
/// judged as its target even when the target does not exist yet. Returns
/// the last step (empty when a directory on the way does not exist), or
/// ELOOP's error when the chain is longer than the kernel would follow.
Result<std::string> check_link_chain(std::string_view written, std::string path) {
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    auto [dir, name] = split_last(path);
    std::string real_dir = real_path(dir);
    if (real_dir.empty()) return std::string();
    std::string step = name.empty() || name == "." || name == ".." ? real_dir : join(real_dir, name);
    if (auto c = check_resolved(written, step); !c) return std::unexpected(c.error());
    char target[PATH_MAX];
    ssize_t n = ::readlink(step.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return step;
    std::string to(target, static_cast<size_t>(n));
    path = to.starts_with('/') ? to : join(real_dir, to);
  }
  return std::unexpected(std::string("\x01") + os_error_text(ELOOP));
}

/// The real path of an opened descriptor, or empty when it cannot be known.
std::string descriptor_path(int fd) {
  char link[32], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
  std::string path(target, static_cast<size_t>(n));
  struct stat st;
  if (path.ends_with(" (deleted)") && ::fstat(fd, &st) == 0 && st.st_nlink == 0)
    path.resize(path.size() - 10);  // removed since it was opened: still that file
  return path;
}

/// The place rules on what a descriptor opened by `written` really is. Where
/// /proc cannot say, the name's real path is used if it names the same
/// object (device and inode); otherwise the file cannot be vouched for.
Status check_opened(std::string_view written, int fd, const std::string& path) {
  std::string real = descriptor_path(fd);
  if (real.empty()) {
    struct stat opened, named;
    std::string by_name = real_path(path);
    if (by_name.empty() || ::fstat(fd, &opened) != 0 || ::stat(by_name.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
      return std::unexpected(std::string("\x01") + "cannot tell which file this path names");
    real = std::move(by_name);
  }
  return check_resolved(written, real);
}

/// The checks every file call makes before it touches the file: the text as
/// given (normalized when it came from outside) against every path rule;
/// then, against the rules about places, its lexical form ("//" and "."
/// collapsed, ".." resolved) and each step of where its last name leads.
/// Operating-system failures found on the way are marked with a leading
/// \x01 (see os_failure) so the caller can word them as its own.
Result<std::string> check_file_path(const std::string& raw, bool tainted) {
  security::CheckedText checked(raw, tainted);
  if (auto c = security::check_path(checked.view()); !c) return std::unexpected(c.error());
  std::string lexical = std::filesystem::path(std::string(checked.view())).lexically_normal().string();
  if (lexical != checked.view() || lexical.starts_with("/proc/")) {
    if (auto c = check_resolved(checked.view(), lexical); !c) return std::unexpected(c.error());
  }
  if (raw.empty() || raw.find('\0') != std::string::npos) return std::string();
  return check_link_chain(checked.view(), raw);
}

/// A failure of check_file_path or check_opened that is an operating-system
/// error rather than a refusal: its text without the mark, to be reported as
/// the call's own failure.
std::optional<std::string> os_failure(const std::string& error) {
  if (error.starts_with('\x01')) return error.substr(1);
  return std::nullopt;
}

/// A failed check as the call reports it: a refusal as it is, an
/// operating-system error in the call's words.
std::string failure(const std::string& error, std::string_view call_words, std::string_view raw) {
  if (auto os = os_failure(error)) return std::string(call_words) + " '" + std::string(raw) + "': " + *os;
  return error;
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? os_error_text(errno) : std::string("failed to write whole buffer"));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

/// Opens the file fs.write writes to, checked as what it is. An existing file
/// is opened without truncation, checked, then truncated. A new one is
/// created in the directory where the path's link chain ends, opened and
/// checked first, with O_EXCL, so that a link planted meanwhile makes the
/// creation fail and the whole step start again instead of being followed.
Result<Descriptor> open_for_write(const std::string& raw, std::string_view written, std::string_view call) {
  constexpr int kAttempts = 8;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Descriptor fd = open_path(raw, O_WRONLY | O_NOCTTY);
    if (fd) {
      if (auto c = check_opened(written, fd.get(), raw); !c) return std::unexpected(failure(c.error(), call, raw));
      struct stat st;
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0)
        return std::unexpected(std::string(call) + " '" + raw + "': " + os_error_text(errno));
      return fd;
    }
    if (errno != ENOENT) return std::unexpected(std::string(call) + " '" + raw + "': " + os_error_text(errno));
    auto end = check_link_chain(written, raw);
    if (!end) return std::unexpected(failure(end.error(), call, raw));
    auto [dir, name] = split_last(*end);
    if (end->empty() || name.empty())
      return std::unexpected(std::string(call) + " '" + raw + "': " + os_error_text(ENOENT));
    Descriptor dir_fd = open_path(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(std::string(call) + " '" + raw + "': " + os_error_text(errno));
    std::string real_dir = descriptor_path(dir_fd.get());
    if (real_dir.empty()) return std::unexpected(std::string(call) + " '" + raw + "': cannot tell which file this path names");
    if (auto c = check_resolved(written, join(real_dir, name)); !c) return std::unexpected(c.error());
    int created;
    do created = ::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    while (created < 0 && errno == EINTR);
    if (created >= 0) return Descriptor(created);
    last_error = errno;
    if (last_error != EEXIST) break;  // EEXIST: something appeared there meanwhile; look again
  }
  return std::unexpected(std::string(call) + " '" + raw + "': " + os_error_text(last_error));
}

/// Whether a file call on this path may block: it names something other than
/// a regular file or a directory (a FIFO waits for its other end, a device
/// for its data). Such calls run on the blocking pool; regular files are
/// read and written on the actor's own thread, which is faster than handing
/// them over. (A path switched to a FIFO between this look and the open
/// blocks that one call's thread, as every call did before.)
bool may_block(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

/// A file call on something that may block: its operation runs on the
/// blocking pool while the actor waits, and `finish` completes the call on
/// the actor's own thread.
class BlockingFileCall final : public PendingCall {
 public:
  using Operation = std::function<Result<std::string>()>;
  using Finish = std::function<Status(VM&, std::string)>;

  BlockingFileCall(Operation operation, Finish finish) : finish_(std::move(finish)) {
    wait.kind = WaitFor::Kind::Job;
    wait.job = [this, operation = std::move(operation)] { result_ = operation(); };
  }
  std::optional<Status> resume(VM& vm) override {
    if (!result_) return std::unexpected(std::move(result_.error()));
    return finish_(vm, std::move(*result_));
  }

 private:
  Finish finish_;
  Result<std::string> result_ = std::unexpected(std::string("file call did not run"));
};

/// Runs operation now, or on the blocking pool when the file may block; then
/// finish completes the call.
Status run_file_call(VM& vm, const std::string& name, BlockingFileCall::Operation operation,
                     BlockingFileCall::Finish finish) {
  if (!may_block(name)) {
    auto done = operation();
    if (!done) return std::unexpected(std::move(done.error()));
    return finish(vm, std::move(*done));
  }
  vm.wait_for(std::make_unique<BlockingFileCall>(std::move(operation), std::move(finish)));
  return {};
}

}  // namespace

Status fs_airlock(VM& vm) {
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  auto& [raw, tainted] = *path;
  static constexpr std::string_view kCall = "fs.airlock: cannot read";
  if (auto c = check_file_path(raw, tainted); !c) return std::unexpected(failure(c.error(), kCall, raw));
  std::string written(security::CheckedText(raw, tainted).view());
  auto name = c_path(raw);
  if (!name) return std::unexpected(std::string(kCall) + " '" + raw + "': " + name.error());
  auto read = [raw, written, name = *name]() -> Result<std::string> {
    Descriptor fd = open_path(name, O_RDONLY);
    if (!fd) return std::unexpected(std::string(kCall) + " '" + raw + "': " + os_error_text(errno));
    if (auto c = check_opened(written, fd.get(), name); !c) return std::unexpected(failure(c.error(), kCall, raw));
    auto content = os::read_text_fd(fd.get());
    if (!content) return std::unexpected(std::string(kCall) + " '" + raw + "': " + content.error());
    return content;
  };
  return run_file_call(vm, *name, std::move(read), [](VM& vm, std::string content) -> Status {
    if (auto c = security::check_incoming(content); !c) return c;
    vm.push_external_string(std::move(content));
    return {};
  });
}

Status fs_write(VM& vm) {
  auto content = vm.pop_string();
  if (!content) return std::unexpected(content.error());
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  const std::string& raw = path->first;
  static constexpr std::string_view kCall = "fs.write: cannot write";
  if (auto c = check_file_path(raw, path->second); !c) return std::unexpected(failure(c.error(), kCall, raw));
  if (auto c = security::check_write_and_payload(content->first, content->second); !c) return c;
  auto name = c_path(raw);
  if (!name) return std::unexpected(std::string(kCall) + " '" + raw + "': " + name.error());
  std::string written(security::CheckedText(raw, path->second).view());
  auto write = [raw, written, name = *name, text = std::move(content->first)]() -> Result<std::string> {
    auto fd = open_for_write(name, written, kCall);
    if (!fd) return std::unexpected(fd.error());
    Status done = write_all(fd->get(), text);
    if (done) done = fd->close();
    if (!done) return std::unexpected(std::string(kCall) + " '" + raw + "': " + done.error());
    return std::string();
  };
  return run_file_call(vm, *name, std::move(write), [](VM& vm, std::string) -> Status {
    vm.push(Value::vacuum());
    return {};
  });
}

Status fs_exists(VM& vm) {
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  const std::string& raw = path->first;
  auto c = check_file_path(raw, path->second);
  if (!c && !os_failure(c.error())) return std::unexpected(c.error());
  auto name = c_path(raw);
  Descriptor fd = name && c ? open_path(*name, O_PATH) : Descriptor();
  if (fd) {
    std::string written(security::CheckedText(raw, path->second).view());
    if (auto k = check_opened(written, fd.get(), *name); !k && !os_failure(k.error())) return std::unexpected(k.error());
  }
  vm.push(Value::boolean(static_cast<bool>(fd)));
  return {};
}

Status fs_delete(VM& vm) {
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  const std::string& raw = path->first;
  constexpr std::string_view kCall = "fs.delete: cannot delete";
  // Only the entry is removed, never what a link leads to; still, deleting a
  // link to a refused file is refused, as the chain check judges links.
  auto c = check_file_path(raw, path->second);
  if (!c && !os_failure(c.error())) return std::unexpected(c.error());
  auto name = c_path(raw);
  if (!name) return std::unexpected(std::string(kCall) + " '" + raw + "': " + name.error());
  auto [dir, last] = split_last(*name);
  int removed;
  if (last.empty() || last == "." || last == "..") {
    removed = ::unlink(name->c_str());  // names no entry of its own: fails as unlink does
  } else {
    // The directory is pinned by a descriptor and checked as what it is, so
    // the entry removed is the one checked.
    Descriptor dir_fd = open_path(dir, O_PATH | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(std::string(kCall) + " '" + raw + "': " + os_error_text(errno));
    std::string real_dir = descriptor_path(dir_fd.get());
    if (real_dir.empty()) return std::unexpected(std::string(kCall) + " '" + raw + "': cannot tell which file this path names");
    std::string written(security::CheckedText(raw, path->second).view());
    if (auto k = check_resolved(written, join(real_dir, last)); !k) return k;
    removed = ::unlinkat(dir_fd.get(), last.c_str(), 0);
  }
  // unlink removes files and links only; a directory gives EISDIR.
  if (removed != 0) return std::unexpected(std::string(kCall) + " '" + raw + "': " + os_error_text(errno));
  vm.push(Value::vacuum());
  return {};
}

}  // namespace syscall
}  // namespace vorlu
