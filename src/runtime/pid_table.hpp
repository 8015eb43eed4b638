// Pid tables: the scheduler's map from process id to actor.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorlu {

/// pid -> T (a pointer; null means absent) for pids that share one residue
/// modulo Stride, as the scheduler's registry shards hold them. Open
/// addressing with linear probing over (pid, value) slots: no allocation per
/// entry, and growing reads the table alone, never what the values point to.
/// Pid 0, which no actor has, marks an empty slot. Not thread-safe.
template <class T, uint64_t Stride>
class PidTable {
  static_assert(Stride > 0);

 public:
  T find(uint64_t pid) const {
    if (count_ == 0) return nullptr;
    for (size_t i = home(pid);; i = (i + 1) & mask_) {
      if (slots_[i].pid == pid) return slots_[i].value;
      if (slots_[i].pid == 0) return nullptr;
    }
  }

  /// Adds a pid (not 0) that is not in the table. Throws std::bad_alloc.
  void insert(uint64_t pid, T value) {
    if ((count_ + 1) * 4 > capacity() * 3) resize(std::max(kMinCapacity, capacity() * 2));
    size_t i = home(pid);
    while (slots_[i].pid != 0) i = (i + 1) & mask_;
    slots_[i] = {pid, value};
    ++count_;
  }

  void erase(uint64_t pid) {
    if (count_ == 0 || pid == 0) return;
    size_t i = home(pid);
    while (slots_[i].pid != pid) {
      if (slots_[i].pid == 0) return;
      i = (i + 1) & mask_;
    }
    // Close the gap: move back each later entry of the probe run whose home
    // is not cyclically within (i, j], so that every entry stays reachable
    // from its home without crossing an empty slot.
    for (size_t j = i;;) {
      j = (j + 1) & mask_;
      if (slots_[j].pid == 0) break;
      size_t k = home(slots_[j].pid);
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = {};
    --count_;
    // Give back the room of a crowd that has ended; keeping it is harmless.
    if (capacity() > kMinCapacity && count_ * 8 < capacity()) {
      try {
        resize(capacity() / 2);
      } catch (...) {
      }
    }
  }

  size_t size() const { return count_; }
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

  template <class F>
  void for_each(F f) const {
    for (size_t i = 0; i < capacity(); ++i)
      if (slots_[i].pid != 0) f(slots_[i].pid, slots_[i].value);
  }

 private:
  struct Slot {
    uint64_t pid = 0;
    T value = nullptr;
  };
  static constexpr size_t kMinCapacity = 16;  // a power of two, like every capacity

  /// A multiplicative hash of pid / Stride (pids of one residue differ by
  /// multiples of Stride). Scattered, not consecutive: consecutive homes
  /// would pack live pids into one long run, which every erase walks to its end.
  size_t home(uint64_t pid) const { return static_cast<size_t>(((pid / Stride) * 0x9E3779B97F4A7C15ULL) >> shift_); }

  void resize(size_t cap) {
    auto fresh = std::make_unique<Slot[]>(cap);
    size_t old_cap = capacity();
    std::swap(slots_, fresh);
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    for (size_t i = 0; i < old_cap; ++i) {
      if (fresh[i].pid == 0) continue;
      size_t j = home(fresh[i].pid);
      while (slots_[j].pid != 0) j = (j + 1) & mask_;
      slots_[j] = fresh[i];
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 63;  // 64 - log2(capacity)
  size_t count_ = 0;
};

}  // namespace vorlu
