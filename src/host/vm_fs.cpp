// File system calls (fs.airlock, fs.write, fs.exists, fs.delete) and the text
// helpers every system call shares: operating-system error texts and UTF-8
// validation and repair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "host/security.hpp"
#include "runtime/utf8.hpp"
#include "runtime/vm.hpp"
#include "host/vm_syscall_internal.hpp"

namespace vorlu {

namespace sys {
namespace {

/// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is
/// invalid; `maximal` receives the length of the longest prefix that could
/// still have begun a valid sequence (at least 1), so that lossy decoding
/// replaces one maximal invalid subpart by one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t& maximal) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  maximal = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    if (b0 == 0xED) hi = 0x9F;        // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;        // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    unsigned char b = byte(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    maximal = i + 1;
  }
  return need;
}

/// Decodes the code point at `i` of valid UTF-8 text.
char32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t maximal;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes.substr(i), maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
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
  size_t maximal;
  // Leading: walk forward over whole characters.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = utf8_sequence(text.substr(begin), maximal);
    if (n == 0 || !is_unicode_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  // Trailing: step back to the start of each last character.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t n = utf8_sequence(text.substr(start, end - start), maximal);
    if (n != end - start || !is_unicode_space(decode_at(text, start, n))) break;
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

/// Largest content fs.airlock reads. Files such as /dev/zero never end; the
/// bound turns them into an error instead of exhausting memory.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

Result<std::string> read_file(std::string_view path) {
  auto name = c_path(path);
  if (!name) return name;
  int fd = ::open(name->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys::os_error_text(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(sys::os_error_text(err));
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected("file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(content)) return std::unexpected("stream did not contain valid UTF-8");
  return content;
}

Status write_file(std::string_view path, std::string_view content) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sys::os_error_text(errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? sys::os_error_text(errno) : "failed to write whole buffer";
      ::close(fd);
      return std::unexpected(why);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(sys::os_error_text(errno));
  return {};
}

// -- which file a path names ---------------------------------------------------

/// The path as the kernel will resolve it, when that can be known: the real
/// path of an existing file; for a name that does not exist yet, the real path
/// of its directory with the name appended (after following a dangling link).
/// The process's own /proc/<pid> is written /proc/self, as the rules know it.
std::optional<std::string> resolved_path(std::string path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  for (int hop = 0; hop < 16; ++hop) {  // as many dangling links as the kernel would follow
    std::optional<std::string> real;
    if (char* r = ::realpath(path.c_str(), nullptr)) {
      real = r;
      std::free(r);
    } else {
      size_t slash = path.rfind('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      char target[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0) {  // a link to a name that does not exist yet
        std::string to(target, static_cast<size_t>(n));
        path = to.starts_with('/') ? to : dir + "/" + to;
        continue;
      }
      char* d = ::realpath(dir.c_str(), nullptr);
      if (!d) return std::nullopt;
      real = std::string(d) + (std::string_view(d) == "/" ? "" : "/") + name;
      std::free(d);
    }
    std::string own = "/proc/" + std::to_string(::getpid());
    if (real->starts_with(own) && (real->size() == own.size() || (*real)[own.size()] == '/'))
      real->replace(0, own.size(), "/proc/self");
    return real;
  }
  return std::nullopt;
}

/// The path checks of the file calls. The rules are written for plain paths,
/// so besides the text as given (normalized when it came from outside) they
/// also see its lexical form ("//" and "." collapsed, ".." resolved) and the
/// path the kernel resolves it to; any of them matching refuses the call.
Status check_file_path(const std::string& raw, bool tainted) {
  security::CheckedText checked(raw, tainted);
  if (auto c = security::check_path(checked.view()); !c) return c;
  std::string lexical = std::filesystem::path(std::string(checked.view())).lexically_normal().string();
  if (lexical != checked.view()) {
    if (auto c = security::check_path(lexical); !c) return c;
  }
  auto real = resolved_path(raw);
  if (real && *real != lexical) {
    if (auto c = security::check_path(*real); !c) return c;
  }
  return {};
}

}  // namespace

Status fs_airlock(VM& vm) {
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  auto& [raw, tainted] = *path;
  if (auto c = check_file_path(raw, tainted); !c) return c;
  auto content = read_file(raw);
  if (!content) return std::unexpected("fs.airlock: cannot read '" + raw + "': " + content.error());
  if (auto c = security::check_incoming(*content); !c) return c;
  vm.push_external_string(std::move(*content));
  return {};
}

Status fs_write(VM& vm) {
  auto content = vm.pop_string();
  if (!content) return std::unexpected(content.error());
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  if (auto c = check_file_path(path->first, path->second); !c) return c;
  if (auto c = security::check_write_and_payload(content->first, content->second); !c) return c;
  if (auto w = write_file(path->first, content->first); !w)
    return std::unexpected("fs.write: cannot write '" + path->first + "': " + w.error());
  vm.push(Value::vacuum());
  return {};
}

Status fs_exists(VM& vm) {
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  if (auto c = check_file_path(path->first, path->second); !c) return c;
  auto name = c_path(path->first);
  struct stat st;
  vm.push(Value::boolean(name && ::stat(name->c_str(), &st) == 0));
  return {};
}

Status fs_delete(VM& vm) {
  auto path = vm.pop_string();
  if (!path) return std::unexpected(path.error());
  if (auto c = check_file_path(path->first, path->second); !c) return c;
  auto name = c_path(path->first);
  if (!name) return std::unexpected("fs.delete: cannot delete '" + path->first + "': " + name.error());
  // unlink removes files and links only; a directory gives EISDIR.
  if (::unlink(name->c_str()) != 0)
    return std::unexpected("fs.delete: cannot delete '" + path->first + "': " + sys::os_error_text(errno));
  vm.push(Value::vacuum());
  return {};
}

}  // namespace syscall
}  // namespace vorlu
