#include "runtime/actors/ring_queue.hpp"

#include <gtest/gtest.h>

namespace vorlu::actors {
namespace {

// An item type that counts live instances, to catch lost or doubled items.
struct Counted {
  static inline int live = 0;
  int v;
  explicit Counted(int x) : v(x) { ++live; }
  Counted(Counted&& o) noexcept : v(o.v) { ++live; }
  ~Counted() { --live; }
};

TEST(RingQueue, KeepsOrderThroughWrapGrowthAndShrinkAndDestroysLeftovers) {
  {
    RingQueue<Counted> q;
    int next_in = 0, next_out = 0;
    // Interleave pushes and pops so the head wraps at every capacity, then
    // drain most of it so the buffer shrinks, then refill.
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 50 * (round + 1); ++i) q.push_back(Counted(next_in++));
      for (int i = 0; i < 30 * (round + 1); ++i) {
        ASSERT_EQ(q.front().v, next_out++);
        q.pop_front();
      }
    }
    ASSERT_EQ(q.size(), size_t(next_in - next_out));
    while (q.size() > 3) {
      ASSERT_EQ(q.front().v, next_out++);
      q.pop_front();
    }
    EXPECT_EQ(Counted::live, 3);
  }
  EXPECT_EQ(Counted::live, 0);  // the three left over were destroyed with the queue
}

// A mailbox's receive swaps the senders' queue with its drained one: the
// items change sides in order, and the drained buffer is reused.
TEST(RingQueue, SwapHandsOverItemsAndKeepsTheDrainedBuffer) {
  RingQueue<int> inbox, unread;
  for (int i = 0; i < 5; ++i) inbox.push_back(int{i});
  unread.push_back(99);
  unread.pop_front_keep();
  size_t drained_capacity = unread.capacity();
  inbox.swap(unread);
  EXPECT_TRUE(inbox.empty());
  EXPECT_EQ(inbox.capacity(), drained_capacity);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(unread.front(), i);
    unread.pop_front_keep();
  }
  EXPECT_EQ(unread.capacity(), 8u);  // popping with keep never shrinks
  unread.release_buffer();
  EXPECT_EQ(unread.capacity(), 0u);
}

}  // namespace
}  // namespace vorlu::actors
