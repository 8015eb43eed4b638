// Native compile, build side: the generated CMake project (manifest and entry
// source), the search for an up-to-date prebuilt runtime library, and the run
// of the build tool.
#pragma once

#include <signal.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <system_error>

#include "runtime/os.hpp"
#include "runtime/value.hpp"

namespace vorlu::native_compile {

inline constexpr const char* kBuildTool = "cmake";
inline constexpr const char* kManifestName = "CMakeLists.txt";

/// The source folders under src/ that make the runtime library, as the build
/// states them (VORLU_RUNTIME_LAYERS, a comma-separated list); the driver's folder is not among them.
std::vector<std::string> runtime_layers();

/// The CMake manifest of the project: a fixed text, the same for every program.
std::string manifest_text();

/// The generated entry source: embeds src/program.vrb, reads it back and runs
/// it on the scheduler.
std::string entry_source_text();

/// The runtime libraries built together with this toolchain (the host layer
/// and the runtime layer, in link order), and the settings they were
/// compiled with, so that the product links compatible objects.
struct PrebuiltRuntime {
  std::vector<std::filesystem::path> libraries;
  std::string compiler;
  std::string cxx_flags;
  std::string linker_flags;
  bool gc_stress = false;
};

/// Finds libvorlu_host.a and libvorlu_runtime.a beside this executable, and
/// accepts them only when their build compiled these very runtime sources in
/// an optimised configuration and each is newer than every one of them.
std::optional<PrebuiltRuntime> find_prebuilt_runtime(const std::filesystem::path& runtime_src);

/// Holds SIGTERM, SIGINT, SIGHUP (and SIGCHLD) blocked while it lives, so
/// that an ending signal waits until the build can clean up after itself:
/// run_build watches for them, and one still pending when the holder goes
/// ends the process then, by its usual action.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

/// Why run_build produced no product: the error text, or the ending signal
/// that came while it ran (0 if none); the build tool's whole process group
/// has ended by then.
struct BuildFailure {
  std::string message;
  int signal = 0;
};

/// Configures and builds the project in dir (CMake, quiet, release), the tool
/// in a process group of its own. Returns the product's path, or "Cannot
/// invoke cmake: ..." / "cmake build failed", or the ending signal that
/// stopped it. Call with an EndingSignalsHeld alive.
std::expected<std::filesystem::path, BuildFailure> run_build(const std::filesystem::path& dir,
                                                             const std::optional<PrebuiltRuntime>& prebuilt);

}  // namespace vorlu::native_compile
