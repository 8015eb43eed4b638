// File system calls (fs.airlock, fs.write, fs.exists, fs.delete) and the text
// helpers every system call shares: UTF-8 repair and trimming.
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
#include "runtime/os.hpp"
#include "runtime/utf8.hpp"
#include "runtime/vm.hpp"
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

Result<std::string> read_file(std::string_view path) {
  auto name = c_path(path);
  if (!name) return name;
  return os::read_text_file(*name);
}

Status write_file(std::string_view path, std::string_view content) {
  auto name = c_path(path);
  if (!name) return std::unexpected(name.error());
  int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? os_error_text(errno) : "failed to write whole buffer";
      ::close(fd);
      return std::unexpected(why);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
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
    return std::unexpected("fs.delete: cannot delete '" + path->first + "': " + os_error_text(errno));
  vm.push(Value::vacuum());
  return {};
}

}  // namespace syscall
}  // namespace vorlu
