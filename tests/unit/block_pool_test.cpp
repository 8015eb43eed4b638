#include "runtime/block_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>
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

/// Resident bytes of this process, from /proc/self/statm.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/// After a wave of blocks is freed, give_back returns the regions that are
/// wholly free to the system (the resident size drops), keeps the blocks of
/// regions still in use, and the next wave is carved from the regions given
/// back, not from new mappings.
TEST(BlockPool, IdleRegionsGoBackAndAreCarvedAgain) {
  constexpr size_t kBlocks = 20000;
  std::vector<unsigned char*> blocks(kBlocks);
  for (auto& p : blocks) {
    p = static_cast<unsigned char*>(Pool::allocate());
    std::memset(p, 0xA5, 208);
  }
  // One block in the middle stays: its region must stay whole.
  unsigned char* kept = blocks[kBlocks / 2];
  for (auto* p : blocks)
    if (p != kept) Pool::release(p);

  size_t resident_before = resident_bytes();
  size_t given = block_pool::give_back();
  size_t resident_after = resident_bytes();
  EXPECT_GT(given, size_t{208} * kBlocks * 3 / 4);
  EXPECT_GT(resident_before - std::min(resident_before, resident_after), given / 2);
  EXPECT_LT(block_pool::idle_bytes(), size_t{208} * kBlocks / 4);
  for (int j = 0; j < 208; ++j) ASSERT_EQ(kept[j], 0xA5) << "kept block changed at byte " << j;

  size_t mapped = block_pool::mapped_bytes();
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks[i] = static_cast<unsigned char*>(Pool::allocate());
    ASSERT_NE(blocks[i], kept);
    std::memset(blocks[i], static_cast<int>(i & 0xff), 208);
  }
  for (size_t i = 0; i < kBlocks; ++i)
    for (int j = 0; j < 208; j += 51) ASSERT_EQ(blocks[i][j], i & 0xff) << "block " << i << " byte " << j;
  EXPECT_EQ(block_pool::mapped_bytes(), mapped) << "a wave after give_back mapped new memory";
  for (auto* p : blocks) Pool::release(p);
  Pool::release(kept);
}
#endif

}  // namespace
}  // namespace vorlu
