// Helpers shared by the fuzz targets: the whole front end driven stage by
// stage, a bounded run of a compiled program on one VM, and the check that
// stops a run on a broken invariant.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "front/pipeline.hpp"
#include "host/output.hpp"
#include "host/system.hpp"
#include "runtime/chunk.hpp"
#include "runtime/utf8.hpp"
#include "runtime/value.hpp"
#include "runtime/vm.hpp"
#include "runtime/waiting.hpp"

namespace vorlu::fuzz {

/// Aborts (a finding for the fuzzer, a failure for the replay) when an
/// invariant does not hold.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

/// Lexes, parses, permit-checks and compiles a source text, as `launch` does.
inline Result<CompiledProgram> compile_source(std::string_view source) {
  auto program = front_end(source);
  if (!program) return std::unexpected(std::move(program.error().message));
  return std::move(*program);
}

/// Whether two programs are the same: instructions, constants (compared by
/// their debug form, which tells every kind and value apart) and both
/// function tables. Blobs are not compared byte for byte: the tables are
/// written in hash-map order, which depends on how the maps were filled.
inline bool same_program(const CompiledProgram& a, const CompiledProgram& b) {
  if (a.chunk.code != b.chunk.code || a.chunk.constants.size() != b.chunk.constants.size()) return false;
  for (size_t i = 0; i < a.chunk.constants.size(); ++i)
    if (value::debug(a.chunk.constants[i]) != value::debug(b.chunk.constants[i])) return false;
  return a.fn_addresses == b.fn_addresses && a.fn_arities == b.fn_arities;
}

/// Whether the program's system calls touch nothing outside the process and
/// never wait: transmit (captured, see run_program) and the clock's calls.
/// Actor instructions need no check: a VM that runs alone fails them.
inline bool stays_inside(const Chunk& chunk) {
  for (const Instruction& in : chunk.code) {
    if (in.op != OpCode::Syscall) continue;
    switch (static_cast<SyscallKind>(in.a())) {
      case SyscallKind::Transmit:
      case SyscallKind::TimeNow:
      case SyscallKind::TimeFormat:
      case SyscallKind::TimeDiff:
      case SyscallKind::TimeParse:
      case SyscallKind::TimeComponents:
        break;
      default:
        return false;
    }
  }
  return true;
}

/// Whether the program reads the wall clock: two runs of it may then differ
/// in anything the time flows into.
inline bool reads_clock(const Chunk& chunk) {
  for (const Instruction& in : chunk.code)
    if (in.op == OpCode::Syscall && static_cast<SyscallKind>(in.a()) == SyscallKind::TimeNow) return true;
  return false;
}

/// Whether running the program on one VM must end by itself: every jump and
/// handler target lies ahead of its instruction and nothing calls (a call can
/// return to any address). Builds without a step limit run only these.
inline bool has_bounded_run(const Chunk& chunk) {
  for (size_t at = 0; at < chunk.code.size(); ++at) {
    const Instruction& in = chunk.code[at];
    switch (in.op) {
      case OpCode::Jump:
      case OpCode::JumpIfFalse:
      case OpCode::PushHandler:
        if (in.a() <= at) return false;
        break;
      case OpCode::Call:
      case OpCode::CallMethod:
      case OpCode::CallSuper:
        return false;
      default:
        break;
    }
  }
  return stays_inside(chunk);
}

/// What one run of a program on one VM showed.
struct RunRecord {
  SlotOutcome::Kind kind = SlotOutcome::Kind::Finished;
  std::string error;
  std::vector<uint64_t> sites;  // after a failure: where, then each call site
  std::string output;           // transmit's lines
  std::string stack;            // the values left on the stack, printed
  bool out_of_steps = false;  // stopped by the step limit, its deadline or the text budget
};

#if VORLU_STEP_LIMIT
inline constexpr bool kStepLimit = true;
#else
inline constexpr bool kStepLimit = false;
#endif
/// Instructions one fuzzed run may execute (builds with a step limit). A
/// build that collects on every allocation marks the whole heap each time,
/// so there a run of many allocations costs the square of their number.
#if VORLU_GC_STRESS
inline constexpr uint64_t kFuzzSteps = 20'000;
#else
inline constexpr uint64_t kFuzzSteps = 200'000;
#endif
/// Bytes of text one fuzzed run may make (builds with a step limit): a loop
/// that doubles a text, or formats a 300-digit number a hundred times a step,
/// stays within the step limit and still runs for minutes or fills memory.
inline constexpr uint64_t kFuzzTextBytes = uint64_t{4} << 20;

/// Time one fuzzed run may take (builds with a step limit): a run that takes
/// longer is stopped as out of steps, so one slow input is not taken for a
/// hang.
inline constexpr int64_t kFuzzRunNs = 1'000'000'000;

/// The text budget of the calling thread, set for one run and lifted after.
class TextBudget {
 public:
  TextBudget() { set(kFuzzTextBytes); }
  ~TextBudget() { set(UINT64_MAX); }
  TextBudget(const TextBudget&) = delete;
  TextBudget& operator=(const TextBudget&) = delete;

 private:
  static void set([[maybe_unused]] uint64_t bytes) {
#if VORLU_STEP_LIMIT
    TextRep::fuzz_bytes_left = bytes;
#endif
  }
};

/// Loads the program (fused or not) and runs it as the scheduler runs its
/// main actor, with transmit's lines captured; nullopt when it does not load.
inline std::optional<RunRecord> run_program(const Chunk& chunk, bool fused) {
  auto image = program_image::load(chunk, fused);
  if (!image) return std::nullopt;
  RunRecord record;
  host::connect();
  output::capture_for_testing(&record.output);
  {
    VM vm(*image);
#if VORLU_STEP_LIMIT
    vm.steps_left = kFuzzSteps;
    vm.step_deadline_ns = waiting::now_ns() + kFuzzRunNs;
#endif
    TextBudget budget;
    SlotOutcome outcome = vm.run_to_yield();
    require(outcome.kind != SlotOutcome::Kind::Blocked, "a VM without receive blocked");
    record.kind = outcome.kind;
    record.error = outcome.error;
    // Fused records make fewer intermediate texts, so the two runs may meet
    // the text budget at different places.
    record.out_of_steps = outcome.error == "Step limit reached" || (kStepLimit && outcome.error == "Out of memory");
    if (outcome.kind == SlotOutcome::Kind::Failed) record.sites = vm.active_sites();
    // Printing every value left behind exercises the printed forms of
    // whatever the program built.
    for (size_t i = 0; i < vm.stack_size(); ++i) record.stack += vm.format_for_print(vm.stack_at(i)) + "\n";
  }
  output::capture_for_testing(nullptr);
  return record;
}

/// Instructions a fused record may stand for: a failure inside a fused run
/// may be reported at the run's first instruction.
inline constexpr uint64_t kLongestFusedRun = 8;

/// Runs every program that loads and touches nothing outside (with a step
/// limit; without one, only those whose run is bounded), fused and unfused,
/// and requires both runs to agree: outcome, error text, output, the values
/// left by a finished run, and the failure's position up to the length of a
/// fused run. Runs that meet a budget, or programs that read the clock, are
/// run both ways but not compared.
inline void run_and_compare(const Chunk& chunk) {
  if (!stays_inside(chunk) || (!kStepLimit && !has_bounded_run(chunk))) return;
  auto fused = run_program(chunk, true);
  auto plain = run_program(chunk, false);
  require(fused.has_value() == plain.has_value(), "the program loads fused or unfused only");
  // The two count steps differently, and the clock moves between them.
  if (!fused || fused->out_of_steps || plain->out_of_steps || reads_clock(chunk)) return;
  require(fused->kind == plain->kind, "fused and unfused runs end differently");
  require(fused->error == plain->error, "fused and unfused runs fail with different errors");
  require(fused->output == plain->output, "fused and unfused runs print differently");
  // A failed fused run may fail before it pushed what the plain one did: the
  // values left count only after a finished run.
  require(fused->kind == SlotOutcome::Kind::Failed || fused->stack == plain->stack,
          "fused and unfused runs leave different values");
  require(fused->sites.size() == plain->sites.size(), "fused and unfused runs fail at different depths");
  for (size_t i = 0; i < fused->sites.size(); ++i) {
    uint64_t f = fused->sites[i], p = plain->sites[i];
    bool same = i == 0 ? (p >= f && p - f < kLongestFusedRun) : p == f;
    require(same, "fused and unfused runs fail at different places");
  }
}

/// Whether text is one JSON value and nothing else (RFC 8259, strictly).
class JsonReader {
 public:
  static bool valid(std::string_view text) {
    if (!utf8::is_valid(text)) return false;
    JsonReader r;
    r.s = text;
    r.space();
    if (!r.value(0)) return false;
    r.space();
    return r.at == text.size();
  }

 private:
  std::string_view s;
  size_t at = 0;
  bool more() const { return at < s.size(); }
  char peek() const { return more() ? s[at] : '\0'; }
  void space() {
    while (more() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool literal(std::string_view word) {
    if (s.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  bool digits() {
    size_t from = at;
    while (more() && s[at] >= '0' && s[at] <= '9') ++at;
    return at > from;
  }
  bool number() {
    if (peek() == '-') ++at;
    if (peek() == '0') ++at;
    else if (!digits()) return false;
    if (peek() == '.' && (++at, !digits())) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++at;
      if (peek() == '+' || peek() == '-') ++at;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (peek() != '"') return false;
    ++at;
    while (more()) {
      unsigned char c = static_cast<unsigned char>(s[at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      char e = peek();
      ++at;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++at)
          if (!more() || !std::isxdigit(static_cast<unsigned char>(s[at]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool value(int depth) {
    if (depth > 64) return false;
    switch (peek()) {
      case '{': return sequence('}', depth, true);
      case '[': return sequence(']', depth, false);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool sequence(char close, int depth, bool object) {
    ++at;
    space();
    if (peek() == close) return ++at, true;
    for (;;) {
      space();
      if (object) {
        if (!string()) return false;
        space();
        if (peek() != ':') return false;
        ++at;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
      if (peek() == close) return ++at, true;
      if (peek() != ',') return false;
      ++at;
    }
  }
};

}  // namespace vorlu::fuzz
