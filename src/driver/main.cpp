// The command-line driver: argument handling, loading the source, the launch
// pipeline, the check command and every terminal line the driver itself
// prints. On a terminal, failures of `launch` also show where in the source
// they happened; elsewhere (pipes, files) the output is the plain lines.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "cluster/cluster.hpp"
#include "driver/commands.hpp"
#include "driver/native_compile.hpp"
#include "front/diagnostics.hpp"
#include "front/pipeline.hpp"
#include "host/output.hpp"
#include "launch/run.hpp"
#include "lsp/server.hpp"
#include "runtime/os.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "runtime/value.hpp"
#include "runtime/vm.hpp"

namespace vorlu {
namespace {

constexpr int kStatusUsage = 64;
constexpr int kStatusNoInput = 66;

#ifndef VORLU_VERSION
#define VORLU_VERSION "unknown"
#endif

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

SourceSpan span_of(const PipelineError& error) { return SourceSpan::of(error.start, error.end); }

/// On a terminal, under a failure line of the front end: where it happened.
void print_location(const std::string& path, std::string_view source, const PipelineError& error) {
  if (error.kind == PipelineError::Kind::Runtime) return;
  std::fputs(source_map::location_block(path, SourceText(source), span_of(error)).c_str(), stderr);
}

void print_usage() {
  std::fputs(
      "Vorlu Language Toolchain v1.0\n"
      "\n"
      "Usage:\n"
      "  Vorlu launch  <file.vrl>            Interpret and run\n"
      "  Vorlu compile <file.vrl> [output]    Compile to native binary\n",
      stderr);
}

/// Prints the failure line of a pipeline stage; returns the exit status.
int report_failure(const PipelineError& error) {
  // The message may quote the program or its input: shown on one line.
  const std::string message = text::escape_controls(error.message);
  switch (error.kind) {
    case PipelineError::Kind::Lex:
      std::fprintf(stderr, "[X] Lex error at byte %zu..%zu: %s\n", error.start, error.end, message.c_str());
      break;
    case PipelineError::Kind::Parse:
      std::fprintf(stderr, "[X] Parser failure: %s\n", message.c_str());
      break;
    case PipelineError::Kind::Security:
      std::fprintf(stderr, "[X] Security analysis failed: %s\n", message.c_str());
      break;
    case PipelineError::Kind::Compile:
      std::fprintf(stderr, "[X] Code gen failed: %s\n", message.c_str());
      break;
    case PipelineError::Kind::Runtime:
      std::fprintf(stderr, "[X] Runtime error: %s\n", message.c_str());
      break;
  }
  return 1;
}

int launch(const std::string& path) {
  auto source = os::read_text_file(path);
  if (!source) {
    std::fprintf(stderr, "[X] Unable to read '%s': %s\n", text::escape_controls(path).c_str(),
                 source.error().c_str());
    return kStatusNoInput;
  }
  output::write_now("[v] Source Loaded (" + std::to_string(source->size()) + " bytes)\n");
  bool terminal = stderr_is_terminal();
  RunOptions options;
  if (terminal) options.context_path = path;
  auto result = run_source(*source, options);
  flush_transmit_output();
  if (!result) {
    int status = report_failure(result.error());
    if (terminal) print_location(path, *source, result.error());
    return status;
  }
  return 0;
}

/// launch --cluster URL FILE: the program with its home here and its spawned
/// actors on the cluster's nodes.
int launch_on_cluster(const std::vector<std::string>& args) {
  if (args.size() < 5) {
    std::fputs("[X] Missing argument. Use 'launch --cluster <url> <file.vrl>'.\n", stderr);
    return kStatusUsage;
  }
  const std::string& path = args[4];
  auto source = os::read_text_file(path);
  if (!source) {
    std::fprintf(stderr, "[X] Unable to read '%s': %s\n", path.c_str(), source.error().c_str());
    return kStatusNoInput;
  }
  output::write_now("[v] Source Loaded (" + std::to_string(source->size()) + " bytes)\n");
  auto program = front_end(*source);
  if (!program) return report_failure(program.error());
  auto run = cluster::run_home(cluster::Settings{args[3], ""}, std::move(*program));
  flush_transmit_output();
  if (!run) {
    std::fprintf(stderr, "[X] Cluster: %s\n", run.error().c_str());
    return 1;
  }
  return 0;
}

/// node --cluster URL [--name NAME]: serves a cluster's runs until stopped.
int node(const std::vector<std::string>& args) {
  if (args[2] == "--host-run") return cluster::host_run();
  cluster::Settings settings;
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || (args[i] != "--cluster" && args[i] != "--name")) {
      std::fputs("[X] Bad arguments. Use 'node --cluster <url> [--name <name>]'.\n", stderr);
      return kStatusUsage;
    }
    (args[i] == "--cluster" ? settings.url : settings.name) = args[i + 1];
  }
  if (settings.url.empty()) {
    std::fputs("[X] Missing --cluster. Use 'node --cluster <url> [--name <name>]'.\n", stderr);
    return kStatusUsage;
  }
  return cluster::run_node(settings);
}

/// check [--format text|json] [--deny-warnings] FILE: the front end alone,
/// nothing run. Errors and warnings are reported in the compiler convention
/// on standard error, or as JSON on standard output. The status is 1 after an
/// error (or a warning, with --deny-warnings), otherwise 0.
int check(const std::vector<std::string>& args) {
  bool json = false, deny_warnings = false;
  std::optional<std::string> file;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--format" || arg.starts_with("--format=")) {
      std::string format = arg == "--format" ? (i + 1 < args.size() ? args[++i] : "") : arg.substr(9);
      if (format != "text" && format != "json") {
        std::fprintf(stderr, "[X] Unknown check format '%s'. Use 'text' or 'json'.\n", format.c_str());
        return kStatusUsage;
      }
      json = format == "json";
    } else if (arg == "--deny-warnings") {
      deny_warnings = true;
    } else if (arg.starts_with("--") || file) {
      std::fprintf(stderr, "[X] Unknown check argument '%s'.\n", arg.c_str());
      return kStatusUsage;
    } else {
      file = arg;
    }
  }
  if (!file) {
    std::fputs("[X] Missing file. Use 'check [--format text|json] [--deny-warnings] <file.vrl>'.\n", stderr);
    return kStatusUsage;
  }
  const std::string& path = *file;
  auto source = os::read_text_file(path);
  if (!source) {
    std::fprintf(stderr, "[X] Unable to read '%s': %s\n", text::escape_controls(path).c_str(),
                 source.error().c_str());
    return kStatusNoInput;
  }
  std::vector<Diagnostic> found = diagnostics::check_source(*source);
  SourceText text(*source);
  bool failed = false;
  std::string out;
  for (const Diagnostic& d : found) {
    failed |= d.severity == Severity::Error || deny_warnings;
    std::string_view severity = diagnostics::severity_name(d.severity);
    if (json) out += (out.empty() ? "" : ",") + source_map::json_report(path, text, d.span, d.stage, d.message, severity);
    else out += source_map::report(path, text, d.span, severity, d.message);
  }
  if (json) output::write_now("[" + out + "]\n");
  else std::fputs(out.c_str(), stderr);
  return failed ? 1 : 0;
}

/// disasm FILE: the front end and the load stage, then the listing of what
/// the interpreter would run, on standard output; nothing is run. Failures
/// print the lines `launch` prints.
int disasm(const std::vector<std::string>& args) {
  if (args.size() > 3) {
    std::fprintf(stderr, "[X] Unknown disasm argument '%s'. Use 'disasm <file.vrl>'.\n",
                 text::escape_controls(args[3]).c_str());
    return kStatusUsage;
  }
  const std::string& path = args[2];
  auto source = os::read_text_file(path);
  if (!source) {
    std::fprintf(stderr, "[X] Unable to read '%s': %s\n", text::escape_controls(path).c_str(),
                 source.error().c_str());
    return kStatusNoInput;
  }
  SpanTable spans;
  auto program = front_end(*source, &spans);
  if (!program) {
    int status = report_failure(program.error());
    if (stderr_is_terminal()) print_location(path, *source, program.error());
    return status;
  }
  auto image = program_image::load(program->chunk);
  if (!image) return report_failure(PipelineError{PipelineError::Kind::Runtime, std::move(image.error())});
  output::write_now(commands::disassembly(path, *source, **image, spans));
  return 0;
}

/// The compile command; the native builder prints its own progress lines.
int compile(const std::vector<std::string>& args) {
  std::optional<std::string> output;
  if (args.size() > 3) output = args[3];
  auto written = native_compile::compile_to_binary(args[2], output);
  if (!written) {
    const PipelineError& error = written.error().error;
    if (error.kind == PipelineError::Kind::Compile) {
      std::fprintf(stderr, "[X] Compilation failed: %s\n", text::escape_controls(error.message).c_str());
      // The failure line is a fixed text; where the failed build left its
      // project follows on a line of its own.
      if (!written.error().kept_project.empty())
        std::fprintf(stderr, "[X] The build project is kept for inspection in %s\n",
                     value::debug_quote(written.error().kept_project).c_str());
      return 1;
    }
    if (error.kind == PipelineError::Kind::Runtime) {
      std::fprintf(stderr, "[X] %s\n", text::escape_controls(error.message).c_str());
      return 1;
    }
    return report_failure(error);
  }
  output::write_now("[v] Compilation successful: " + value::debug_quote(*written) + "\n");
  return 0;
}

/// Runs a command; the actors' own failures never get here (each slice
/// catches its own): this is for the front end on a source too large for memory.
int run_command(const std::vector<std::string>& args) {
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "help")) return commands::help(args);
  if (args.size() >= 2 && args[1] == "--version") {
    output::write_now("vorlu " VORLU_VERSION "\n");
    return 0;
  }
  // `lsp` serves an editor on standard input and output; it takes no file
  // (`--stdio`, which some clients add, names the only transport there is).
  if (args.size() >= 2 && args[1] == "lsp" && (args.size() == 2 || (args.size() == 3 && args[2] == "--stdio")))
    return lsp::serve();
  if (args.size() < 3) {
    print_usage();
    return kStatusUsage;
  }
  const std::string& command = args[1];
  // `check`, `disasm` and `fmt` are not named in the unknown-command line: that text
  // is fixed.
  if (command == "fmt") return commands::fmt(args);
  // Nor is `node`, the host of a cluster's actors.
  if (command == "node") return node(args);
  if (command != "launch" && command != "compile" && command != "check" && command != "disasm") {
    std::fprintf(stderr, "[X] Unknown command '%s'. Use 'launch' or 'compile'.\n",
                 text::escape_controls(command).c_str());
    return kStatusUsage;
  }
  try {
    if (command == "check") return check(args);
    if (command == "disasm") return disasm(args);
    if (command == "launch" && args[2] == "--cluster") return launch_on_cluster(args);
    return command == "launch" ? launch(args[2]) : compile(args);
  } catch (const std::bad_alloc&) {
    flush_transmit_output();
    std::fputs("[X] Out of memory\n", stderr);
    return 1;
  }
}

}  // namespace
}  // namespace vorlu

int main(int argc, char** argv) {
  vorlu::output::claim_standard_streams();
  int status = vorlu::run_command(std::vector<std::string>(argv, argv + argc));
  // Output that could not be written is a failure of the command, reported once.
  if (auto written = vorlu::output::finish(); !written) {
    std::fprintf(stderr, "[X] %s\n", written.error().c_str());
    return 1;
  }
  return status;
}
