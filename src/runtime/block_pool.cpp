// Block pools: the mappings their blocks are carved from, and giving idle
// regions back to the system.
#include "runtime/block_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorlu::block_pool {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
/// The first mapping is small, so a program with a handful of actors touches
/// a few pages only; each next one doubles, up to the largest.
constexpr size_t kFirstMapping = size_t{256} << 10;
constexpr size_t kLargestMapping = size_t{64} << 20;

std::mutex lock;
char* cursor = nullptr;  // the unused rest of the current mapping (page-aligned)
size_t left = 0;
size_t next_size = kFirstMapping;
size_t handed_out = 0;

std::atomic<size_t> idle{0};
std::atomic<uint64_t> moved{0};

/// One give_back function per pool in use (a handful of block sizes at most).
std::mutex pools_lock;
std::array<size_t (*)(), 16> pools{};
size_t pool_count = 0;

/// A new mapping of at least `bytes`. From 2 MiB on it is aligned to and
/// advised for huge pages: touching it then costs one fault per 2 MiB
/// instead of one per 4 KiB.
void map_more(size_t bytes) {
  size_t size = std::max(next_size, bytes);
  bool huge = size >= kHugePage;
  if (huge) size = (size + kHugePage - 1) / kHugePage * kHugePage;
  size_t slack = huge ? kHugePage : 0;
  void* p = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(p);
  if (huge) {
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
    if (aligned > base) munmap(base, static_cast<size_t>(aligned - base));
    char* end = aligned + size;
    if (base + size + slack > end) munmap(end, static_cast<size_t>(base + size + slack - end));
    base = aligned;
    madvise(base, size, MADV_HUGEPAGE);  // advice only: without it, plain pages
  }
  cursor = base;
  left = size;
  next_size = std::min(size * 2, kLargestMapping);
}

}  // namespace

void* map_bytes(size_t bytes) {
  bytes = (bytes + kPage - 1) & ~(kPage - 1);
  std::lock_guard g(lock);
  // The rest of a mapping too small for this request is left unused.
  if (left < bytes) map_more(bytes);
  void* p = cursor;
  cursor += bytes;
  left -= bytes;
  handed_out += bytes;
  return p;
}

size_t mapped_bytes() {
  std::lock_guard g(lock);
  return handed_out;
}

size_t idle_bytes() { return idle.load(std::memory_order_relaxed); }

uint64_t moves() { return moved.load(std::memory_order_relaxed); }

void count_idle(size_t bytes, bool added) noexcept {
  moved.fetch_add(1, std::memory_order_relaxed);
  if (added) idle.fetch_add(bytes, std::memory_order_relaxed);
  else idle.fetch_sub(bytes, std::memory_order_relaxed);
}

void register_pool(size_t (*give_back)()) {
  std::lock_guard g(pools_lock);
  if (pool_count < pools.size()) pools[pool_count++] = give_back;
}

void release_pages(void* p, size_t bytes) noexcept {
  // MADV_DONTNEED, not MADV_FREE: the pages leave the resident set now, not
  // when the system runs short of memory.
  madvise(p, bytes, MADV_DONTNEED);
}

size_t give_back() {
  std::array<size_t (*)(), 16> copy;
  size_t n;
  {
    std::lock_guard g(pools_lock);
    copy = pools;
    n = pool_count;
  }
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += copy[i]();
  return total;
}

}  // namespace vorlu::block_pool
