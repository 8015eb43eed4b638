// Helpers shared by the fuzz targets: the whole front end driven stage by
// stage, a bounded run of a compiled program on one VM, and the check that
// stops a run on a broken invariant.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "front/pipeline.hpp"
#include "runtime/chunk.hpp"
#include "runtime/value.hpp"
#include "runtime/vm.hpp"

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

/// Whether running the program on one VM must end by itself and touches
/// nothing outside the process: every jump and handler target lies ahead of
/// its instruction, nothing calls (a call can return to any address), no
/// actor instruction needs a scheduler, and the only system calls are
/// transmit (run the fuzzer with -close_fd_mask=1 to drop its output) and the
/// clock's, none of which waits.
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
      case OpCode::Spawn:
      case OpCode::Send:
      case OpCode::Receive:
        return false;
      case OpCode::Syscall:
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
        break;
      default:
        break;
    }
  }
  return true;
}

/// Loads the program and runs it as the scheduler runs its main actor, when
/// the run is bounded.
inline void run_bounded(const Chunk& chunk) {
  if (!has_bounded_run(chunk)) return;
  auto image = program_image::load(chunk);
  if (!image) return;
  VM vm(*image);
  SlotOutcome outcome = vm.run_to_yield();
  require(outcome.kind != SlotOutcome::Kind::Blocked, "a VM without receive blocked");
  if (outcome.kind == SlotOutcome::Kind::Finished) {
    // Printing every value left behind exercises the printed forms of
    // whatever the program built.
    for (size_t i = 0; i < vm.stack_size(); ++i) (void)vm.format_for_print(vm.stack_at(i));
  }
}

}  // namespace vorlu::fuzz
