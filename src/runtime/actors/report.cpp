// Diagnostics the scheduler writes from any thread: an actor's runtime error,
// the deadlock lines, an internal error's text.
#include <charconv>
#include <cstdio>

#include "runtime/actors/core.hpp"
#include "runtime/text.hpp"

namespace vorlu::actors {

/// The parts are joined here; should even that fail for want of memory, they
/// go out piece by piece rather than throwing out of a worker.
namespace {
std::atomic<ClusterPort*> line_port{nullptr};
}  // namespace

void set_line_port(ClusterPort* port) noexcept { line_port.store(port); }

void print_line(std::initializer_list<std::string_view> parts) noexcept {
  try {
    std::string out;
    for (auto p : parts) out += p;
    if (ClusterPort* port = line_port.load(std::memory_order_relaxed)) [[unlikely]] {
      port->error_line(std::move(out));
      return;
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
  } catch (...) {
    for (auto p : parts) std::fwrite(p.data(), 1, p.size(), stderr);
    std::fputc('\n', stderr);
  }
}

Decimal::Decimal(uint64_t v) noexcept {
  len = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

void report_runtime_error(uint64_t pid, std::string_view text, std::string_view context) noexcept {
  if (context.ends_with('\n')) context.remove_suffix(1);
  // The text may quote a path, a URL or data from outside: its control
  // characters are shown escaped, so it stays one line of its own.
  std::string shown;
  try {
    shown = text::escape_controls(text);
    text = shown;
  } catch (...) {
    text = "(the error text could not be shown: out of memory)";
  }
  if (context.empty()) print_line({"[Vorlu] actor ", Decimal(pid).view(), " runtime error: ", text});
  else print_line({"[Vorlu] actor ", Decimal(pid).view(), " runtime error: ", text, "\n", context});
}

/// Never throws: without memory for the details the text is just "internal
/// error", which needs none.
std::string internal_error(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::string("internal error: ") + x.what();
    }
  } catch (...) {
  }
  return "internal error";
}

}  // namespace vorlu::actors
