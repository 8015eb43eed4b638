// Native compile, build side: the generated CMake project (manifest and entry
// source), the search for an up-to-date prebuilt runtime library, and the run
// of the build tool.
#pragma once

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

/// The runtime library built together with this toolchain, and the settings
/// it was compiled with, so that the product links compatible objects.
struct PrebuiltRuntime {
  std::filesystem::path library;
  std::string compiler;
  std::string cxx_flags;
  std::string linker_flags;
  bool gc_stress = false;
};

/// Finds libvorlu_runtime.a beside this executable, and accepts it only when
/// its build compiled these very runtime sources in an optimised
/// configuration and it is newer than every one of them.
std::optional<PrebuiltRuntime> find_prebuilt_runtime(const std::filesystem::path& runtime_src);

/// Configures and builds the project in dir (CMake, quiet, release). Returns
/// the product's path, or "Cannot invoke cmake: ..." / "cmake build failed".
Result<std::filesystem::path> run_build(const std::filesystem::path& dir,
                                        const std::optional<PrebuiltRuntime>& prebuilt);

}  // namespace vorlu::native_compile
