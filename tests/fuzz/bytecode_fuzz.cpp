// A bytecode blob, as a built executable reads it: the strict reader, then
// the disassembler and the stack-depth analysis, a second round trip through the writer, and a run of the
// program fused and unfused (see run_and_compare).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/bytecode.hpp"
#include "fuzz_support.hpp"
#include "runtime/program_image.hpp"
#include "runtime/serialize.hpp"
#include "runtime/stack_depth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlu;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto program = serialize::deserialize_blob(bytes);
  if (!program) {
    fuzz::require(!program.error().empty(), "blob refused without a reason");
    return 0;
  }
  (void)bytecode::disassemble(program->chunk);
  if (auto image = program_image::load(program->chunk)) {
    // Every function and the top level as entries, as the listing takes them.
    std::vector<uint64_t> entries{0};
    for (const auto& [name, address] : program->fn_addresses) entries.push_back(address);
    auto depths = stack_depth::analyse(**image, entries);
    fuzz::require(depths.depths.size() == program->chunk.code.size(), "a depth for every instruction");
  }
  fuzz::require(serialize::check_storable(*program).has_value(), "a read blob cannot be stored again");
  std::string blob = serialize::serialize_blob(*program);
  auto again = serialize::deserialize_blob(blob);
  fuzz::require(again.has_value() && fuzz::same_program(*again, *program), "blob rewritten reads back as another program");
  fuzz::run_and_compare(program->chunk);
  return 0;
}
