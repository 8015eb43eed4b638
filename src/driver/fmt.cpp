// `vorlu fmt`: the formatter over files. A file that does not parse is left
// as it is and its error reported as `check` reports it.
#include <cstdio>
#include <fstream>

#include "driver/commands.hpp"
#include "front/formatter.hpp"
#include "runtime/os.hpp"

namespace vorlu::commands {
namespace {

constexpr int kStatusUsage = 64;
constexpr int kStatusNoInput = 66;

// Truncates, then writes the whole text; the stream state is tested after close, so a failure to
// open, write or close gives false.
bool write_whole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int fmt(const std::vector<std::string>& args) {
  bool check_only = false;
  std::vector<std::string> files;
  // Starts at 2 to skip the program name and the command; anything not starting with -- counts as
  // a file, including a single-dash argument.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--check") {
      check_only = true;
    } else if (args[i].starts_with("--")) {
      std::fprintf(stderr, "[X] Unknown fmt argument '%s'.\n", args[i].c_str());
      return kStatusUsage;
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty()) {
    std::fputs("[X] Missing file. Use 'fmt [--check] <file.vrl>...'.\n", stderr);
    return kStatusUsage;
  }
  int status = 0;
  for (const std::string& path : files) {
    auto source = os::read_text_file(path);
    if (!source) {
      std::fprintf(stderr, "[X] Unable to read '%s': %s\n", path.c_str(), source.error().c_str());
      status = kStatusNoInput;
      continue;
    }
    auto formatted = formatter::format_source(*source);
    if (!formatted) {
      const PipelineError& e = formatted.error();
      std::fputs(source_map::error_report(path, SourceText(*source), SourceSpan::of(e.start, e.end), e.message).c_str(),
                 stderr);
      // Status 1 never replaces a 66 from an earlier unreadable file, so a read failure stays in
      // the exit status whatever order the files came in.
      if (status == 0) status = 1;
      continue;
    }
    // A file already in the layout is neither listed nor written, so it is not touched on disk.
    if (*formatted == *source) continue;
    if (check_only) {
      std::printf("%s\n", path.c_str());
      // Any file that would change makes --check end with 1, as the help text promises.
      if (status == 0) status = 1;
    } else if (!write_whole(path, *formatted)) {
      std::fprintf(stderr, "[X] Unable to write '%s'.\n", path.c_str());
      if (status == 0) status = 1;
    }
  }
  return status;
}

}  // namespace vorlu::commands
