// Edge feedback for libFuzzer when the code under test is built by g++.
//
// g++ has no -fsanitize=fuzzer. It does emit a call to __sanitizer_cov_trace_pc
// at every basic block (-fsanitize-coverage=trace-pc) and the comparison hooks
// libFuzzer already implements (trace-cmp). This file turns the block calls
// into counters in the section libFuzzer scans for extra coverage counters:
// each block is hashed together with the previous one, so a counter stands for
// an edge between two blocks rather than for a single block.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounters = size_t{1} << 18;
}

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t vorlu_fuzz_edge_counters[kCounters];

// Per thread, so actors on worker threads do not mix their paths.
static thread_local uintptr_t previous_block;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  uintptr_t block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t mixed = (block * 0x9E3779B97F4A7C15ull) >> 40;
  uint8_t& counter = vorlu_fuzz_edge_counters[(mixed ^ previous_block) & (kCounters - 1)];
  counter = static_cast<uint8_t>(counter + 1);
  previous_block = mixed >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer does not take.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
