// Running a program from its source text.
#include "launch/run.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "front/source_map.hpp"
#include "host/system.hpp"
#include "runtime/scheduler.hpp"

namespace vorlu {

// Connects the host's system calls, runs the front end, then runs the program under a scheduler
// until it completes.
std::expected<void, PipelineError> run_source(std::string_view source, const RunOptions& options) {
  host::connect();
  auto spans = std::make_shared<SpanTable>();
  // Spans are recorded only when a context path asks for source positions.
  auto program = front_end(source, options.context_path ? spans.get() : nullptr);
  if (!program) return std::unexpected(std::move(program.error()));
  SchedulerOptions scheduling;
  if (options.context_path) {
    // Workers call this concurrently; it only reads the source and the table.
    auto text = std::make_shared<const SourceText>(source);
    scheduling.failure_context = [path = *options.context_path, text, spans](const std::vector<uint64_t>& sites) {
      return source_map::call_stack(path, *text, *spans, sites);
    };
    scheduling.locate = [path = *options.context_path, text, spans](uint64_t address) {
      return SourceSite{source_map::position(path, *text, spans->span_at(address).start),
                        std::string(spans->function_at(address))};
    };
  }
  auto scheduler = Scheduler::create(std::move(*program), scheduling);
  // A runtime failure is returned as a PipelineError of kind Runtime, apart from front-end errors.
  if (auto run = scheduler->run_to_completion(); !run)
    return std::unexpected(PipelineError{PipelineError::Kind::Runtime, std::move(run.error())});
  return {};
}

}  // namespace vorlu
