// The scheduler's spin lock: one byte where a mutex takes forty, which counts
// with a million idle actors, for critical sections of a few pointer moves.
#pragma once

#include <atomic>
#include <thread>

namespace vorlu::actors {

/// A hint to the processor that this thread is waiting in a loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Pauses before a waiter yields its processor: long enough to outlast a
/// queue of a few holders (many actors sending to one), since a yield is a
/// system call.
inline constexpr int kSpinsBeforeYield = 2000;

/// A waiter spins briefly, then yields its processor until the holder is
/// done. lock() acquires and unlock() releases, so the section's writes are
/// seen by the next holder.
class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0;;) {
      if (!flag_.exchange(true, std::memory_order_acquire)) return;
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < kSpinsBeforeYield) cpu_relax();
        else std::this_thread::yield();
      }
    }
  }
  bool try_lock() noexcept { return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace vorlu::actors
