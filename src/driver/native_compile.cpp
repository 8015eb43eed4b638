// Native compile: the steps of `vorlu compile`, from the source file to the
// executable at the output path.
#include "driver/native_compile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "driver/native_compile_project.hpp"
#include "host/output.hpp"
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

using Failure = std::unexpected<PipelineError>;

Failure compile_error(std::string message) {
  return std::unexpected(PipelineError{PipelineError::Kind::Compile, std::move(message), 0, 0});
}

void progress(const std::string& line) { output::write_now(line); }


Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(os_error_text(e));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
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

/// Copies the runtime's source folders into the project's src directory,
/// each under its own name, so that their includes resolve as they do here.
std::expected<void, PipelineError> copy_runtime_sources(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const std::string& layer : runtime_layers()) {
    fs::create_directory(to / layer, ec);
    if (ec) return compile_error("Cannot create " + layer + ": " + os_error_text(ec));
    fs::directory_iterator it(from / layer, ec);
    if (ec) return compile_error("Cannot read vorlu src: " + os_error_text(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return compile_error(os_error_text(ec));
      std::string name = it->path().filename().string();
      fs::copy_file(it->path(), to / layer / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return compile_error("Cannot copy " + name + ": " + os_error_text(ec));
    }
    if (ec) return compile_error(os_error_text(ec));
  }
  return {};
}

/// Steps after the front end: the project, the build, the copy to the output.
std::expected<std::string, PipelineError> build_executable(const std::string& blob, const std::string& output) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return compile_error("Cannot create temp dir: " + os_error_text(ec));
  fs::path dir = tmp / ("vorlu_compile_" + std::to_string(::getpid()));
  if (auto ok = create_build_directory(dir); !ok) return compile_error("Cannot create temp dir: " + ok.error());
  fs::path src = dir / "src";

  if (auto ok = write_file(src / kBlobName, blob); !ok) return compile_error("Cannot write bytecode: " + ok.error());
  if (auto ok = write_file(dir / kManifestName, manifest_text()); !ok)
    return compile_error(std::string("Cannot write ") + kManifestName + ": " + ok.error());
  fs::path runtime_src(VORLU_RUNTIME_SOURCE_DIR);
  if (auto ok = copy_runtime_sources(runtime_src, src); !ok) return std::unexpected(ok.error());
  if (auto ok = write_file(src / kEntryName, entry_source_text()); !ok)
    return compile_error("Cannot write main: " + ok.error());
  fs::remove(src / kLibName, ec);  // the project always builds an executable

  progress("[v] Building native binary...\n");
  auto product = run_build(dir, find_prebuilt_runtime(runtime_src));
  if (!product) return compile_error(product.error());

  fs::copy_file(*product, output, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return compile_error("Cannot copy binary from " + value::debug_quote(product->string()) + " to " +
                         value::debug_quote(output) + ": " + os_error_text(ec));
  fs::permissions(output, fs::perms(0755), fs::perm_options::replace, ec);
  fs::remove_all(dir, ec);
  progress("[v] Binary written and signed: " + value::debug_quote(output) + "\n");
  return output;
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

std::expected<std::string, PipelineError> compile_to_binary(const std::string& source_path,
                                                            const std::optional<std::string>& output_path) {
  std::string output = output_path ? *output_path : "./" + program_name(source_path);
  if (is_source_file(source_path, output))
    return compile_error("The output path " + value::debug_quote(output) +
                         " is the source file itself; refusing to overwrite it");

  auto source = os::read_text_file(source_path);
  if (!source) return compile_error("Cannot read '" + source_path + "': " + source.error());
  progress("[v] Source Loaded (" + std::to_string(source->size()) + " bytes)\n");

  auto program = front_end(*source);
  if (!program) return std::unexpected(std::move(program.error()));
  progress("[v] Compiled: " + std::to_string(program->chunk.code.size()) + " opcodes, " +
           std::to_string(program->chunk.constants.size()) + " constants, " +
           std::to_string(program->fn_addresses.size()) + " fns\n");

  if (auto ok = serialize::check_storable(*program); !ok) return compile_error(ok.error());
  std::string blob = serialize::serialize_blob(*program);
  progress("[v] Bytecode blob: " + std::to_string(blob.size()) + " bytes\n");

  return build_executable(blob, output);
}

}  // namespace vorlu::native_compile
