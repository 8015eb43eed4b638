// Native compile: the steps of `vorlu compile`, from the source file to the
// executable at the output path.
#include "driver/native_compile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "driver/native_compile_project.hpp"
#include "host/output.hpp"
#include "runner/program_trailer.hpp"
#include "runtime/serialize.hpp"
#include "runtime/utf8.hpp"
#include "runtime/value.hpp"

#ifndef VORLU_RUNTIME_SOURCE_DIR
#error "VORLU_RUNTIME_SOURCE_DIR must name the directory of the runtime sources"
#endif

namespace vorlu::native_compile {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBlobName = "program.vrb";
constexpr const char* kEntryName = "main.cpp";
constexpr const char* kLibName = "lib.cpp";
constexpr const char* kRunnerName = "vorlu-runner";  // beside vorlu, in a build tree as when installed
constexpr const char* kRunnerFolder = "runner";      // its sources, under the runtime source directory

using Failure = std::unexpected<CompileFailure>;

Failure compile_error(std::string message, const fs::path& kept_project = {}) {
  return std::unexpected(
      CompileFailure{PipelineError{PipelineError::Kind::Compile, std::move(message), 0, 0}, kept_project.string()});
}

void progress(const std::string& line) { output::write_now(line); }


Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Status written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) return std::unexpected(os_error_text(errno));
  return written;
}

/// The build directory's name is predictable, so another local user could
/// create it first, or plant a symbolic link there, to read or replace what
/// we build. Create it private (0700); accept an existing one only when it is
/// a real directory of ours (a reused process id), and then empty it so that
/// no stale file takes part in the build.
Status make_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int e = errno;
  if (e != EEXIST) return std::unexpected(os_error_text(e));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  std::string shown = value::debug_quote(dir.string());
  if (S_ISLNK(st.st_mode)) return std::unexpected(shown + " is a symbolic link; refusing to use it");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(shown + " exists and is not a directory");
  if (st.st_uid != ::geteuid())
    return std::unexpected(shown + " belongs to another user (uid " + std::to_string(st.st_uid) +
                           "); refusing to use it");
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error_text(errno));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) break;
  }
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

Status create_build_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (auto ok = make_private_directory(dir); !ok) return ok;
  fs::create_directory(dir / "src", ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

/// Copies one source folder, with its subfolders, into the project under the
/// same name, leaving out the files named in skip.
std::expected<void, CompileFailure> copy_source_folder(const fs::path& from, const fs::path& to,
                                                       std::initializer_list<std::string_view> skip = {}) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return compile_error("Cannot create " + to.filename().string() + ": " + os_error_text(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return compile_error("Cannot read vorlu src: " + os_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return compile_error(os_error_text(ec));
    std::string name = it->path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    if (it->is_directory(ec)) {
      if (auto ok = copy_source_folder(it->path(), to / name); !ok) return ok;
      continue;
    }
    fs::copy_file(it->path(), to / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return compile_error("Cannot copy " + name + ": " + os_error_text(ec));
  }
  if (ec) return compile_error(os_error_text(ec));
  return {};
}

/// Copies the runtime's source folders into the project's src directory,
/// each under its own name, so that their includes resolve as they do here;
/// and the runner's loading code, without the runner's own entry.
std::expected<void, CompileFailure> copy_runtime_sources(const fs::path& from, const fs::path& to) {
  for (const std::string& layer : runtime_layers())
    if (auto ok = copy_source_folder(from / layer, to / layer); !ok) return ok;
  return copy_source_folder(from / kRunnerFolder, to / kRunnerFolder, {kEntryName});
}

/// Ends this process by sig, as if its action had never been held back:
/// what is written so far goes out first.
[[noreturn]] void end_by_signal(int sig) {
  output::flush();
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

/// The way without a runner: a CMake project in a private temporary
/// directory, built, and its product copied to the output. The directory is
/// removed once done; a failed step keeps it for inspection.
std::expected<std::string, CompileFailure> build_with_cmake(const std::string& blob, const std::string& output) {
  EndingSignalsHeld held;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return compile_error("Cannot create temp dir: " + os_error_text(ec));
  fs::path dir = tmp / ("vorlu_compile_" + std::to_string(::getpid()));
  if (auto ok = create_build_directory(dir); !ok) return compile_error("Cannot create temp dir: " + ok.error());
  fs::path src = dir / "src";

  if (auto ok = write_file(src / kBlobName, blob); !ok)
    return compile_error("Cannot write bytecode: " + ok.error(), dir);
  if (auto ok = write_file(dir / kManifestName, manifest_text()); !ok)
    return compile_error(std::string("Cannot write ") + kManifestName + ": " + ok.error(), dir);
  fs::path runtime_src(VORLU_RUNTIME_SOURCE_DIR);
  if (auto ok = copy_runtime_sources(runtime_src, src); !ok)
    return compile_error(std::move(ok.error().error.message), dir);
  if (auto ok = write_file(src / kEntryName, entry_source_text()); !ok)
    return compile_error("Cannot write main: " + ok.error(), dir);
  fs::remove(src / kLibName, ec);  // the project always builds an executable

  progress("[v] Building native binary...\n");
  auto product = run_build(dir, find_prebuilt_runtime(runtime_src));
  if (!product && product.error().signal != 0) {
    fs::remove_all(dir, ec);
    end_by_signal(product.error().signal);
  }
  if (!product) return compile_error(product.error().message, dir);

  fs::copy_file(*product, output, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return compile_error("Cannot copy binary from " + value::debug_quote(product->string()) + " to " +
                             value::debug_quote(output) + ": " + os_error_text(ec),
                         dir);
  fs::permissions(output, fs::perms(0755), fs::perm_options::replace, ec);
  fs::remove_all(dir, ec);
  progress("[v] Binary written and signed: " + value::debug_quote(output) + "\n");
  return output;
}

// -- joining the prebuilt runner ------------------------------------------------

/// A file descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// The runner, open, with its size.
struct Runner {
  fs::path path;
  OwnedFd fd;
  uint64_t size = 0;
};

/// Where the runner is: beside this executable, in a build tree as in an
/// installed one.
Result<fs::path> runner_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find this executable: " + os_error_text(ec));
  return self.parent_path() / kRunnerName;
}

/// Opens the runner and checks that it is one: an executable file that holds
/// no program yet. The failure says why not.
Result<Runner> open_runner(const fs::path& path) {
  Runner runner{path, OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (runner.fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st;
  if (::fstat(runner.fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  runner.size = static_cast<uint64_t>(st.st_size);
  char head[4] = {}, tail[runner::kTrailerSize] = {};
  if (runner.size < sizeof tail || ::pread(runner.fd.get(), head, sizeof head, 0) != sizeof head ||
      std::string_view(head, sizeof head) != "\x7f" "ELF")
    return std::unexpected(std::string("not an executable"));
  if (::pread(runner.fd.get(), tail, sizeof tail, static_cast<off_t>(runner.size - sizeof tail)) != sizeof tail ||
      runner::ends_with_trailer_magic(std::string_view(tail, sizeof tail)))
    return std::unexpected(std::string("it already holds a program"));
  return runner;
}

/// Copies n bytes from the start of in to out's position: in the kernel,
/// sharing blocks where the file system can.
Status copy_bytes(int in, int out, uint64_t n) {
  loff_t from = 0;
  bool ranges = true;
  while (n > 0) {
    ssize_t done = ranges ? ::copy_file_range(in, &from, out, nullptr, n, 0) : ::sendfile(out, in, &from, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && ranges && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      ranges = false;
      continue;
    }
    if (done < 0) return std::unexpected(os_error_text(errno));
    if (done == 0) return std::unexpected(std::string("the runner ended early"));
    n -= static_cast<uint64_t>(done);
  }
  return {};
}

/// Writes runner, blob and trailer to a new file in the output's folder, mode
/// 0755, and renames it over the output: the output path never holds a part
/// of a product. Ending signals wait until the temporary file is renamed or
/// removed.
Status join_runner(const Runner& runner, const std::string& blob, const std::string& output) {
  EndingSignalsHeld held;
  fs::path folder = fs::path(output).parent_path();
  std::string temp = (folder.empty() ? fs::path(".") : folder) / ".vorlu-compile-XXXXXX";
  OwnedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  Status written = copy_bytes(runner.fd.get(), fd.get(), runner.size);
  if (written) written = write_all(fd.get(), blob + runner::encode_trailer(runner.size, blob));
  if (written && ::fchmod(fd.get(), 0755) != 0) written = std::unexpected(os_error_text(errno));
  if (::close(fd.release()) != 0 && written) written = std::unexpected(os_error_text(errno));
  if (written && ::rename(temp.c_str(), output.c_str()) != 0) written = std::unexpected(os_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

/// Whether writing the executable to output would replace the source file:
/// the same path once links and "." or ".." are resolved, or another name
/// (a hard or symbolic link) of the same file.
bool is_source_file(const std::string& source, const std::string& output) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(source, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(output, ec);
  if (ec) return false;
  if (a == b) return true;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::string program_name(const std::string& source_path) {
  // The last component, ignoring trailing separators and "." components.
  std::string path = source_path;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.resize(path.size() - 1);
      continue;
    }
    break;
  }
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") return "output";
  size_t dot = file.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? file : file.substr(0, dot);
  if (!utf8::is_valid(stem)) return "output";
  return stem;
}

std::expected<std::string, CompileFailure> compile_to_binary(const std::string& source_path,
                                                             const std::optional<std::string>& output_path) {
  std::string output = output_path ? *output_path : "./" + program_name(source_path);
  if (is_source_file(source_path, output))
    return compile_error("The output path " + value::debug_quote(output) +
                         " is the source file itself; refusing to overwrite it");

  auto source = os::read_text_file(source_path);
  if (!source) return compile_error("Cannot read '" + source_path + "': " + source.error());
  progress("[v] Source Loaded (" + std::to_string(source->size()) + " bytes)\n");

  auto program = front_end(*source);
  if (!program) return std::unexpected(CompileFailure{std::move(program.error()), {}});
  progress("[v] Compiled: " + std::to_string(program->chunk.code.size()) + " opcodes, " +
           std::to_string(program->chunk.constants.size()) + " constants, " +
           std::to_string(program->fn_addresses.size()) + " fns\n");

  if (auto ok = serialize::check_storable(*program); !ok) return compile_error(ok.error());
  std::string blob = serialize::serialize_blob(*program);
  progress("[v] Bytecode blob: " + std::to_string(blob.size()) + " bytes\n");

  auto path = runner_path();
  auto runner = path ? open_runner(*path) : std::unexpected(path.error());
  if (!runner) {
    std::string where = path ? " at " + value::debug_quote(path->string()) : "";
    std::fprintf(stderr, "[Vorlu] No usable runner%s (%s); building from the runtime sources with %s\n",
                 where.c_str(), runner.error().c_str(), kBuildTool);
    return build_with_cmake(blob, output);
  }
  progress("[v] Building native binary...\n");
  if (auto ok = join_runner(*runner, blob, output); !ok)
    return compile_error("Cannot copy binary from " + value::debug_quote(runner->path.string()) + " to " +
                         value::debug_quote(output) + ": " + ok.error());
  progress("[v] Binary written and signed: " + value::debug_quote(output) + "\n");
  return output;
}

}  // namespace vorlu::native_compile
