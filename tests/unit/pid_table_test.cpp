#include "runtime/pid_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace vorlu {
namespace {

int cells[97];

/// A value that tells pids apart, so a slot moved with the wrong value shows.
int* value_for(uint64_t pid) { return cells + pid % 97; }

/// Random inserts and erases, checked against a std::map as they go:
/// growth, shrinking and the closing of gaps inside probe runs (including
/// runs that wrap around the table's end) must leave every live pid findable
/// with its value and every erased one gone. Pids one apart (stride 1) share
/// homes in runs of 64 in a table for stride 64, which makes long probe runs.
TEST(PidTable, AgreesWithAMapThroughGrowthShrinkAndErases) {
  struct Case {
    uint64_t stride, residue;
    size_t live;  // pids live at the peak
  };
  for (const Case& c : {Case{1, 0, 40}, Case{64, 5, 3000}, Case{64, 0, 200}, Case{7, 3, 1000}}) {
    std::map<uint64_t, int*> model;
    std::mt19937_64 rng(c.stride * 1000 + c.residue);
    std::vector<uint64_t> drawn;
    uint64_t next = c.residue == 0 ? c.stride : c.residue;
    auto check = [&](PidTable<int*, 64>& t) {
      ASSERT_EQ(t.size(), model.size());
      for (uint64_t pid : drawn) {
        auto it = model.find(pid);
        ASSERT_EQ(t.find(pid), it == model.end() ? nullptr : it->second) << "pid " << pid;
      }
    };
    PidTable<int*, 64> table;
    // Fill to the peak with some erases on the way, then drain to empty.
    for (int phase = 0; phase < 2; ++phase) {
      for (size_t step = 0; step < c.live * 3; ++step) {
        bool grow = phase == 0 ? model.size() < c.live && rng() % 4 != 0 : rng() % 4 == 0;
        if (grow) {
          table.insert(next, value_for(next));
          model[next] = value_for(next);
          drawn.push_back(next);
          next += c.stride;
        } else if (!model.empty()) {
          auto it = model.begin();
          std::advance(it, static_cast<long>(rng() % model.size()));
          table.erase(it->first);
          model.erase(it);
        }
        if (step % 37 == 0) check(table);
      }
      check(table);
    }
    while (!model.empty()) {
      table.erase(model.begin()->first);
      model.erase(model.begin());
    }
    check(table);
    EXPECT_LE(table.capacity(), 16u) << "an emptied table keeps little room";
  }
}

TEST(PidTable, EraseOfAnAbsentPidChangesNothing) {
  PidTable<int*, 64> table;
  table.erase(64);  // empty table
  table.insert(64, value_for(64));
  table.erase(128);
  table.erase(0);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(64), value_for(64));
  EXPECT_EQ(table.find(128), nullptr);
}

}  // namespace
}  // namespace vorlu
