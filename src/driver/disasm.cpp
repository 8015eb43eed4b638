// `vorlu disasm`: the listing of a loaded program, one line per instruction,
// grouped by the body (top level, function, method, closure) that holds it:
//
//   == add (stack 2) ==
//   0001  demo.vrl:3:12   0  GetLocal 0     => LocalLocalArith
//
// address, source position, the operand-stack depth the instruction finds
// (values above its body's entry; "-" unreachable, "?" not the same on every
// path), the instruction with its operands, and what the interpreter
// dispatches there when the load stage replaced it: the fused form that does
// a whole run's work, a jump threaded into a copy of the compare-and-jump it
// targets ("of" the target's address), or a guard for an invalid operand.
// The other instructions of a fused run stay listed: a jump into the middle
// of the run still lands on them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/commands.hpp"
#include "runtime/stack_depth.hpp"

namespace vorlu::commands {
namespace {

std::string address_text(uint64_t address) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04llu", static_cast<unsigned long long>(address));
  return buf;
}

/// For each address, the index in table.functions of the innermost body
/// holding it, or -1 for the top level. Bodies nest (a closure inside a
/// function): the smaller range is the inner one and is written last.
std::vector<int> innermost_bodies(const SpanTable& table, size_t size) {
  std::vector<int> order(table.functions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  auto length = [&](int i) { return table.functions[i].end - table.functions[i].start; };
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return length(x) > length(y); });
  std::vector<int> owner(size, -1);
  for (int i : order)
    for (uint64_t a = table.functions[i].start; a < std::min<uint64_t>(table.functions[i].end, size); ++a) owner[a] = i;
  return owner;
}

std::string depth_text(const stack_depth::Depth& d) {
  switch (d.state) {
    case stack_depth::State::Unreached: return "-";
    case stack_depth::State::Unknown: return "?";
    case stack_depth::State::Known: break;
  }
  return std::to_string(d.depth);
}

/// What the interpreter runs at the address, when the load stage put
/// something else there than the instruction itself.
std::string dispatched_text(const ProgramImage& image, uint64_t address) {
  const Op decoded = image.code[address].op;
  const auto written = static_cast<int>(image.chunk.code[address].op);
  if (written < kOpCodeCount && decoded == static_cast<Op>(written)) return "";
  std::string out = "=> " + std::string(program_image::op_name(decoded));
  if (uint64_t origin = image.origin(address); origin != address) out += " of " + address_text(origin);
  return out;
}

struct Line {
  int body;
  std::string address, position, depth, text, dispatched;
};

std::string pad(std::string s, size_t width, bool right = false) {
  if (s.size() >= width) return s;
  return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

}  // namespace

std::string disassembly(std::string_view path, std::string_view source, const ProgramImage& image,
                        const SpanTable& spans) {
  const size_t size = image.size();
  const SourceText text(source);
  std::vector<int> owner = innermost_bodies(spans, size);
  std::vector<uint64_t> entries{0};
  for (const FunctionRange& f : spans.functions) entries.push_back(f.start);
  stack_depth::Analysis depths = stack_depth::analyse(image, entries);

  std::vector<Line> lines;
  std::vector<uint64_t> deepest(spans.functions.size() + 1, 0);  // by body + 1
  size_t position_width = 0, depth_width = 1, text_width = 0;
  for (uint64_t a = 0; a < size; ++a) {
    Line line{owner[a], address_text(a), source_map::position(path, text, spans.span_at(a).start),
              depth_text(depths.depths[a]), bytecode::instruction_text(image.chunk, a), dispatched_text(image, a)};
    if (depths.depths[a].state == stack_depth::State::Known)
      deepest[owner[a] + 1] = std::max(deepest[owner[a] + 1], depths.depths[a].depth);
    position_width = std::max(position_width, line.position.size());
    depth_width = std::max(depth_width, line.depth.size());
    if (!line.dispatched.empty()) text_width = std::max(text_width, line.text.size());
    lines.push_back(std::move(line));
  }

  std::string out;
  int previous = -2;
  std::vector<bool> opened(spans.functions.size() + 1, false);
  for (const Line& line : lines) {
    if (line.body != previous) {
      const bool again = opened[line.body + 1];
      opened[line.body + 1] = true;
      out += "== ";
      out += line.body < 0 ? std::string("<top level>") : spans.functions[line.body].name;
      out += again ? " (continued)" : " (stack " + std::to_string(deepest[line.body + 1]) + ")";
      out += " ==\n";
      previous = line.body;
    }
    std::string row = line.address + "  " + pad(line.position, position_width) + "  " +
                      pad(line.depth, depth_width, true) + "  ";
    row += line.dispatched.empty() ? line.text : pad(line.text, text_width) + "  " + line.dispatched;
    out += row + "\n";
  }
  return out;
}

}  // namespace vorlu::commands
