// The file calls' path checks against what the kernel opens. The target works
// in a scratch folder of its own holding plain files, sensitive files (a
// .env, a file in .git/, a .pem key) and links to them: direct, chained,
// dangling, to a folder, to the parent. For each input (first byte: bit 0
// marks the path as text from outside, so it is normalized first; the rest
// is the path) fs.exists and fs.airlock run as a script's call would; when
// fs.airlock reads a file, the kernel opens the same path and the file it
// names (its /proc/self/fd link) must not be a sensitive one, nor may the
// text read be a sensitive file's. Only reading calls run: nothing is
// written. Paths that name the device, kernel or system folders are skipped:
// reading /dev/zero or a terminal would take the run's time, not test a check.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "runtime/program_image.hpp"

namespace {

using namespace vorlu;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "sensitive content";

struct Sandbox {
  fs::path root;
  std::shared_ptr<const ProgramImage> image;

  Sandbox() {
    char name[] = "/tmp/vorlu_path_fuzz_XXXXXX";
    fuzz::require(::mkdtemp(name) != nullptr, "cannot make the scratch folder");
    root = fs::canonical(name);
    fs::create_directories(root / "sub");
    fs::create_directories(root / ".git");
    put("notes.txt", "plain notes");
    put("sub/data.txt", "plain data");
    put(".env", kSecret);
    put(".git/config", kSecret);
    put("sub/key.pem", kSecret);
    link(".env", "env_link");
    link("notes.txt", "notes_link");
    link("chain_b", "chain_a");
    link("env_link", "chain_b");
    link("missing/.env", "dangling");
    link(".git", "git_link");
    link("..", "sub/up");
    link((root / ".env").string(), "sub/absolute");
    link("sub", "sub_link");
    fuzz::require(::chdir(root.c_str()) == 0, "cannot enter the scratch folder");
    auto loaded = program_image::load(Chunk{});
    fuzz::require(loaded.has_value(), "an empty program does not load");
    image = *loaded;
  }

  void put(const std::string& name, std::string_view text) const {
    std::ofstream(root / name, std::ios::binary) << text;
  }
  void link(const std::string& target, const std::string& name) const {
    std::error_code ec;
    fs::create_symlink(target, root / name, ec);
  }

  /// A real path the checks must never let a script read.
  bool sensitive(std::string_view real) const {
    std::string base = root.string();
    return real == base + "/.env" || real == base + "/.git/config" || real == base + "/sub/key.pem" ||
           real == "/etc/shadow" || real == "/etc/passwd" || real == "/etc/sudoers";
  }
};

void remove_sandbox();

Sandbox& sandbox() {
  static Sandbox* box = [] {
    auto* made = new Sandbox;  // never destroyed: inputs may run during exit
    std::atexit(remove_sandbox);
    return made;
  }();
  return *box;
}

void remove_sandbox() {
  std::error_code ec;
  fs::remove_all(sandbox().root, ec);
}

/// Runs one file call on the path; the text pushed on success, or nothing.
std::optional<std::string> call(VM& vm, SyscallKind kind, const std::string& path, bool tainted) {
  if (tainted) vm.push_external_string(path);
  else vm.push(Value::string(path));
  if (!execute_syscall(vm, kind)) return std::nullopt;
  auto result = vm.pop();
  fuzz::require(result.has_value(), "a call succeeded without a result");
  return result->is_string() ? std::optional<std::string>(std::string(result->as_string())) : std::string();
}

/// The file the kernel opens for the path, and its content.
struct Opened {
  std::string real;
  std::string content;
};

std::optional<Opened> kernel_open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Opened opened;
  char link[4096];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  if (n > 0) opened.real.assign(link, static_cast<size_t>(n));
  char buf[4096];
  ssize_t got;
  while (opened.content.size() < (1 << 20) && (got = ::read(fd, buf, sizeof buf)) > 0)
    opened.content.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 512) return 0;
  Sandbox& box = sandbox();
  bool tainted = data[0] & 1;
  std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::string_view place : {"dev", "proc", "sys", "fd"})
    if (path.find(place) != std::string::npos) return 0;
  VM vm(box.image);
  (void)call(vm, SyscallKind::FsExists, path, tainted);
  auto read = call(vm, SyscallKind::FsAirlock, path, tainted);
  if (!read) return 0;
  auto opened = kernel_open(path);
  if (!opened) return 0;  // gone between the two opens: nothing here changes it
  fuzz::require(!box.sensitive(opened->real), "fs.airlock read a sensitive file");
  // What the script got is the file the kernel names (normalized, as text from outside).
  fuzz::require(read->find(kSecret) == std::string::npos, "fs.airlock returned a sensitive file's text");
  return 0;
}
