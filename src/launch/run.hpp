// Running a program from its source text: the front end, then the actor
// runtime with the host's system calls connected. The one module that joins
// the front end, the runtime and the host.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "front/pipeline.hpp"

namespace vorlu {

struct RunOptions {
  /// When set, an actor's runtime error line is followed by where the actor
  /// stood in the source, shown under this file name; so is a deadlock line
  /// (where the actor waited), and the report that SIGQUIT prints names the
  /// receive each waiting actor is in.
  std::optional<std::string> context_path;
};

/// The launch pipeline: the front end, then the program run to completion.
std::expected<void, PipelineError> run_source(std::string_view source, const RunOptions& options = {});

}  // namespace vorlu
