// The command-line driver: argument handling, loading the source, the launch
// pipeline and every terminal line the driver itself prints.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/native_compile.hpp"
#include "front/pipeline.hpp"
#include "runtime/utf8.hpp"
#include "runtime/value.hpp"
#include "runtime/vm.hpp"

namespace vorlu {
namespace {

constexpr int kStatusUsage = 64;
constexpr int kStatusNoInput = 66;

void print_usage() {
  std::fputs(
      "Vorlu Language Toolchain v1.0\n"
      "\n"
      "Usage:\n"
      "  Vorlu launch  <file.vrl>            Interpret and run\n"
      "  Vorlu compile <file.vrl> [output]    Compile to native binary\n",
      stderr);
}

/// Reads a whole file as UTF-8 text; the failure is the text the driver shows.
Result<std::string> read_source(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int e = errno;
    return std::unexpected(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
  }
  std::string text;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  bool failed = std::ferror(f);
  int e = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
  if (!utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

/// Prints the failure line of a pipeline stage; returns the exit status.
int report_failure(const PipelineError& error) {
  switch (error.kind) {
    case PipelineError::Kind::Lex:
      std::fprintf(stderr, "[X] Lex error at byte %zu..%zu: %s\n", error.start, error.end, error.message.c_str());
      break;
    case PipelineError::Kind::Parse:
      std::fprintf(stderr, "[X] Parser failure: %s\n", error.message.c_str());
      break;
    case PipelineError::Kind::Security:
      std::fprintf(stderr, "[X] Security analysis failed: %s\n", error.message.c_str());
      break;
    case PipelineError::Kind::Compile:
      std::fprintf(stderr, "[X] Code gen failed: %s\n", error.message.c_str());
      break;
    case PipelineError::Kind::Runtime:
      std::fprintf(stderr, "[X] Runtime error: %s\n", error.message.c_str());
      break;
  }
  return 1;
}

int launch(const std::string& path) {
  auto source = read_source(path);
  if (!source) {
    std::fprintf(stderr, "[X] Unable to read '%s': %s\n", path.c_str(), source.error().c_str());
    return kStatusNoInput;
  }
  std::printf("[v] Source Loaded (%zu bytes)\n", source->size());
  std::fflush(stdout);
  auto result = run_source(*source);
  flush_transmit_output();
  if (!result) return report_failure(result.error());
  return 0;
}

/// The compile command; the native builder prints its own progress lines.
int compile(const std::vector<std::string>& args) {
  std::optional<std::string> output;
  if (args.size() > 3) output = args[3];
  auto written = native_compile::compile_to_binary(args[2], output);
  if (!written) {
    const PipelineError& error = written.error();
    if (error.kind == PipelineError::Kind::Compile) {
      std::fprintf(stderr, "[X] Compilation failed: %s\n", error.message.c_str());
      return 1;
    }
    if (error.kind == PipelineError::Kind::Runtime) {
      std::fprintf(stderr, "[X] %s\n", error.message.c_str());
      return 1;
    }
    return report_failure(error);
  }
  std::printf("[v] Compilation successful: %s\n", value::debug_quote(*written).c_str());
  return 0;
}

}  // namespace
}  // namespace vorlu

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 3) {
    vorlu::print_usage();
    return vorlu::kStatusUsage;
  }
  const std::string& command = args[1];
  if (command != "launch" && command != "compile") {
    std::fprintf(stderr, "[X] Unknown command '%s'. Use 'launch' or 'compile'.\n", command.c_str());
    return vorlu::kStatusUsage;
  }
  // The actors' own failures never get here (each slice catches its own); this
  // is for the front end on a source too large for memory.
  try {
    return command == "launch" ? vorlu::launch(args[2]) : vorlu::compile(args);
  } catch (const std::bad_alloc&) {
    vorlu::flush_transmit_output();
    std::fputs("[X] Out of memory\n", stderr);
    return 1;
  }
}
