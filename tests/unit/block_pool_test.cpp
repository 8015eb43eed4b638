#include "runtime/block_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace vorlu {
namespace {

using Pool = BlockPool<208>;

/// Blocks are distinct and whole: each is filled with its own byte pattern,
/// and every pattern is intact after all were written.
TEST(BlockPool, BlocksDoNotOverlap) {
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 1000; ++i) {
    auto* p = static_cast<unsigned char*>(Pool::allocate());
    std::memset(p, i & 0xff, 208);
    blocks.push_back(p);
  }
  for (int i = 0; i < 1000; ++i)
    for (int j = 0; j < 208; ++j) ASSERT_EQ(blocks[i][j], i & 0xff) << "block " << i << " byte " << j;
  for (auto* p : blocks) Pool::release(p);
}

#if !defined(__SANITIZE_ADDRESS__)
/// One thread makes blocks and another frees them, over and over (as a
/// spawning actor and the workers its actors end on): the freed blocks must
/// come back to the maker instead of the pool mapping new memory each round.
TEST(BlockPool, BlocksFreedOnAnotherThreadAreReused) {
  constexpr int kRounds = 20, kBlocks = 5000;
  std::vector<void*> blocks(kBlocks);
  size_t before = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::thread maker([&] {
      for (auto& p : blocks) p = Pool::allocate();
    });
    maker.join();
    if (round == 1) before = block_pool::mapped_bytes();
    std::thread freer([&] {
      for (auto* p : blocks) Pool::release(p);
    });
    freer.join();
  }
  // Rounds after the second may map a few batches more, never a round's worth.
  EXPECT_LT(block_pool::mapped_bytes() - before, size_t{208} * kBlocks / 4);
}
#endif

}  // namespace
}  // namespace vorlu
