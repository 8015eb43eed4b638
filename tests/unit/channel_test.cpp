#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vorlu {
namespace {

using namespace std::chrono_literals;

// Every item sent by many producers arrives exactly once, and each consumer
// sees any one producer's items in the order they were sent.
TEST(Channel, ManyProducersManyConsumersDeliverEachItemOnceInOrder) {
  constexpr int kProducers = 8, kConsumers = 8, kPerProducer = 20000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();

  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c, rx = rx]() mutable {
      while (auto item = rx.recv()) got[c].push_back(*item);
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  for (auto& t : producers) t.join();
  { auto last = std::move(tx); }  // the final sender goes: consumers drain and stop
  for (auto& t : consumers) t.join();

  std::vector<int> count(kProducers, 0);
  for (const auto& seen : got) {
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : seen) {
      EXPECT_GT(i, last[p]) << "producer " << p << " reordered";
      last[p] = i;
      ++count[p];
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kPerProducer);
}

TEST(Channel, TryRecvTellsEmptyFromClosedAndDrainsBeforeClosing) {
  auto [tx, rx] = make_channel<std::string>();
  std::string out;
  EXPECT_EQ(rx.try_recv(out), Receiver<std::string>::Try::Empty);

  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  { auto gone = std::move(tx); }
  // Items queued before the last sender went are still delivered, in order.
  ASSERT_EQ(rx.try_recv(out), Receiver<std::string>::Try::Ok);
  EXPECT_EQ(out, "a");
  EXPECT_EQ(rx.recv(), std::optional<std::string>("b"));
  EXPECT_EQ(rx.try_recv(out), Receiver<std::string>::Try::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, StaysOpenUntilTheLastSenderCopyIsGone) {
  auto [tx, rx] = make_channel<int>();
  int out = 0;
  {
    Sender<int> copy = tx;
    Sender<int> assigned;
    assigned = copy;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(out), Receiver<int>::Try::Empty);
    { auto gone = std::move(copy); }
    EXPECT_EQ(rx.try_recv(out), Receiver<int>::Try::Empty);
    EXPECT_TRUE(assigned.send(7));
  }
  EXPECT_EQ(rx.try_recv(out), Receiver<int>::Try::Ok);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(rx.try_recv(out), Receiver<int>::Try::Closed);
}

// Receivers blocked in recv wake up with nullopt when the last sender goes.
TEST(Channel, BlockedReceiversWakeWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::future<std::optional<int>>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(std::async(std::launch::async, [rx = rx]() mutable { return rx.recv(); }));
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(tx); }
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::nullopt);
  }
}

TEST(Channel, SendFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  Receiver<int> copy = rx;
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.send(1));  // one receiver is left
  { auto gone = std::move(copy); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.try_send(3));
}

TEST(Channel, CapacityOneRefusesASecondItemAndBlocksSendUntilTaken) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));  // full

  std::atomic<bool> sent{false};
  std::thread sender([&, tx = tx] {
    EXPECT_TRUE(tx.send(3));  // waits for room
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, CapacityOneBlockedSenderFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto blocked = std::async(std::launch::async, [tx = tx] { return tx.send(2); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

// The spawn reply pattern: one answer on a capacity-1 channel, across threads,
// many times over, with the requester sometimes already gone.
TEST(Channel, CapacityOneReplyUnderManyThreads) {
  constexpr int kThreads = 8, kRounds = 2000;
  auto [req_tx, req_rx] = make_channel<Sender<uint64_t>>();
  uint64_t served = 0;
  std::thread server([&served, rx = std::move(req_rx)]() mutable {
    while (auto reply = rx.recv()) reply->try_send(++served);
  });
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t, tx = req_tx] {
      for (int i = 0; i < kRounds; ++i) {
        auto [reply_tx, reply_rx] = make_channel<uint64_t>(1);
        ASSERT_TRUE(tx.send(std::move(reply_tx)));
        if ((i + t) % 7 == 0) continue;  // gives up its reply end
        auto pid = reply_rx.recv();
        ASSERT_TRUE(pid.has_value());
        got[t].push_back(*pid);
      }
    });
  for (auto& c : clients) c.join();
  { auto gone = std::move(req_tx); }
  server.join();

  EXPECT_EQ(served, uint64_t{kThreads} * kRounds);
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a reply was delivered twice";
  size_t skipped = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) skipped += (i + t) % 7 == 0;
  EXPECT_EQ(all.size(), size_t{kThreads} * kRounds - skipped);
}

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
    channel::RingQueue<Counted> q;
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

TEST(Channel, ItemsLeftInAChannelAreDestroyedWithIt) {
  {
    auto [tx, rx] = make_channel<Counted>();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(Counted(i)));
    EXPECT_EQ(rx.recv()->v, 0);
    EXPECT_EQ(Counted::live, 99);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(Channel, UnconnectedEndsReportDisconnection) {
  Sender<int> tx;
  Receiver<int> rx;
  int out;
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(out), Receiver<int>::Try::Closed);
}

}  // namespace
}  // namespace vorlu
