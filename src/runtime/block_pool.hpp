// Block pools: fixed-size memory blocks for records that are made and
// destroyed in great numbers on many threads (actors).
//
// Why not malloc: a program may hold a million actors at once. Taken from
// the general heap, their memory arrives one 4 KiB page fault at a time and
// each block freed on another thread than the one that made it goes back
// under that thread's heap lock. Here blocks come from large mappings that
// the kernel may back with huge pages, and each thread keeps the blocks it
// frees for its own next allocations; surplus moves between threads in
// batches, under one lock per batch.
//
// Giving memory back. Blocks are carved from page-aligned regions of a few
// pages each. A free block on the shared stack links the next one through its
// own first bytes, so its pages cannot simply be dropped; give_back, called
// when the program has stopped taking blocks (a wave of actors has ended),
// counts the free blocks per region in a table kept outside the blocks,
// unlinks the blocks of every region that is wholly free, and hands those
// regions' pages back to the system. A released region is carved again,
// fresh from the kernel's zero pages, before any new mapping is made. The
// allocation and release paths do not change: the count of idle bytes is
// kept per batch, and regions are recorded once, when first carved.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace vorlu {

namespace block_pool {

/// Bytes the pools' regions are made of: pages.
inline constexpr size_t kPage = 4096;

/// `bytes` of fresh memory (rounded up to whole pages, page-aligned), from
/// the current mapping or a new one. Throws std::bad_alloc when the system
/// has none.
/// @threadsafe
void* map_bytes(size_t bytes);

/// How many bytes map_bytes has handed out so far, in all pools.
/// @threadsafe
size_t mapped_bytes();

/// Bytes of free blocks on the shared stacks of all pools: memory that no
/// thread uses or holds in its cache. A hint (read without locking).
/// @threadsafe
size_t idle_bytes();

/// How many times blocks have moved between the threads' caches and the
/// pools (in batches): unchanged for a while means no thread makes or frees
/// blocks in numbers. A hint (read without locking).
/// @threadsafe
uint64_t moves();

/// Gives the pages of every wholly free region of every pool back to the
/// system (the memory stays mapped and is reused before new mappings are
/// made). Returns the bytes given back. Takes each pool's lock in turn for a
/// pass over its free blocks: call it when the program is not allocating.
/// @threadsafe
size_t give_back();

// -- used by BlockPool --
/// Counts a move of blocks that adds or takes `bytes` of idle blocks.
void count_idle(size_t bytes, bool added) noexcept;
void register_pool(size_t (*give_back)());
/// Drops the pages of [p, p + bytes) (page-aligned); they read as zero next.
void release_pages(void* p, size_t bytes) noexcept;

}  // namespace block_pool

/// Blocks of Size bytes (a multiple of 16), one pool per size.
/// @threadsafe: allocate and release may be called from any thread; a block
/// may be released on another thread than the one that allocated it.
template <size_t Size>
class BlockPool {
  static_assert(Size % 16 == 0 && Size >= sizeof(void*) * 3);

 public:
  static void* allocate() {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer sees every block's life only through the heap.
    return ::operator new(Size);
#else
    Cache& c = cache_;
    if (!c.head) refill(c);
    Free* f = c.head;
    c.head = f->next;
    --c.count;
    return f;
#endif
  }

  static void release(void* p) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(p);
#else
    Cache& c = cache_;
    auto* f = static_cast<Free*>(p);
    f->next = c.head;
    c.head = f;
    if (++c.count >= 2 * kBatch) spill(c, kBatch);
#endif
  }

  /// See block_pool::give_back: this pool's part.
  static size_t give_back() {
    std::lock_guard g(lock_);
    if (!batches_) return 0;
    std::vector<char*> sorted(regions_);
    std::sort(sorted.begin(), sorted.end());
    // Regions are carved one after another from a few large mappings: runs
    // of adjacent regions, few enough for a search to stay in the cache.
    struct Run {
      char* start;
      char* end;
      size_t first;  // index of its first region in sorted
    };
    std::vector<Run> runs;
    for (size_t r = 0; r < sorted.size(); ++r) {
      if (runs.empty() || sorted[r] != runs.back().end) runs.push_back(Run{sorted[r], sorted[r], r});
      runs.back().end = sorted[r] + kRegionBytes;
    }
    std::vector<uint32_t> free_in(sorted.size(), 0);
    // Free blocks were mostly carved and freed in order: the run of the
    // previous block is tried before a search.
    size_t last = 0;
    auto region_of = [&](Free* f) {
      auto* at = reinterpret_cast<char*>(f);
      if (at < runs[last].start || at >= runs[last].end)
        last = static_cast<size_t>(std::upper_bound(runs.begin(), runs.end(), at,
                                                    [](char* a, const Run& run) { return a < run.start; }) -
                                   runs.begin()) - 1;
      return runs[last].first + static_cast<size_t>(at - runs[last].start) / kRegionBytes;
    };
    for (Free* b = batches_; b; b = b->next_batch)
      for (Free* f = b; f; f = f->next) ++free_in[region_of(f)];

    // The blocks of regions that stay in use go back on the stack, in
    // batches as spill makes them.
    Free* kept = nullptr;
    Free* open = nullptr;  // the batch being filled, linked through next
    size_t open_count = 0, dropped_blocks = 0;
    for (Free* b = batches_; b;) {
      Free* next_batch = b->next_batch;
      for (Free* f = b; f;) {
        Free* next = f->next;
        if (free_in[region_of(f)] == kBlocksPerRegion) {
          ++dropped_blocks;
        } else {
          f->next = open;
          open = f;
          if (++open_count == kBatch) {
            open->batch_count = open_count;
            open->next_batch = kept;
            kept = open;
            open = nullptr;
            open_count = 0;
          }
        }
        f = next;
      }
      b = next_batch;
    }
    if (open) {
      open->batch_count = open_count;
      open->next_batch = kept;
      kept = open;
    }
    batches_ = kept;
    // Adjacent free regions go back in one call: on some systems each call
    // costs as much as thousands of page faults.
    size_t released = 0;
    for (size_t r = 0; r < sorted.size();) {
      if (free_in[r] != kBlocksPerRegion) {
        ++r;
        continue;
      }
      size_t end = r;
      while (end < sorted.size() && free_in[end] == kBlocksPerRegion &&
             (end == r || sorted[end] == sorted[end - 1] + kRegionBytes)) {
        released_.push_back(sorted[end]);  // room reserved when the region was recorded
        ++end;
      }
      block_pool::release_pages(sorted[r], (end - r) * kRegionBytes);
      released += (end - r) * kRegionBytes;
      r = end;
    }
    block_pool::count_idle(dropped_blocks * Size, false);
    return released;
  }

 private:
  /// A free block. The first block of a batch on the shared stack also
  /// links the next batch and counts its own.
  struct Free {
    Free* next;
    Free* next_batch;
    size_t batch_count;
  };

  /// The calling thread's free blocks: what it releases it reuses first.
  struct Cache {
    Free* head = nullptr;
    size_t count = 0;
    ~Cache() {
      if (count > 0) spill(*this, count);
    }
  };

  /// Blocks moved between a thread's cache and the shared stack at a time.
  static constexpr size_t kBatch = 64;
  /// A region: the whole pages that hold at least a batch of blocks, all
  /// carved at once. It is the unit in which memory goes back to the system.
  static constexpr size_t kRegionBytes = (Size * kBatch + block_pool::kPage - 1) / block_pool::kPage * block_pool::kPage;
  static constexpr size_t kBlocksPerRegion = kRegionBytes / Size;

  /// Moves the first n blocks of the cache onto the shared stack as one batch.
  static void spill(Cache& c, size_t n) noexcept {
    Free* first = c.head;
    Free* last = first;
    for (size_t i = 1; i < n; ++i) last = last->next;
    c.head = last->next;
    c.count -= n;
    last->next = nullptr;
    first->batch_count = n;
    {
      std::lock_guard g(lock_);
      first->next_batch = batches_;
      batches_ = first;
    }
    block_pool::count_idle(n * Size, true);
  }

  /// Fills an empty cache: a batch from the shared stack, a region given
  /// back earlier, or a fresh region.
  static void refill(Cache& c) {
    char* region = nullptr;
    {
      std::lock_guard g(lock_);
      if (Free* b = batches_) {
        batches_ = b->next_batch;
        c.head = b;
        c.count = b->batch_count;
        block_pool::count_idle(c.count * Size, false);
        return;
      }
      if (!released_.empty()) {
        region = released_.back();
        released_.pop_back();
      }
    }
    if (!region) region = fresh_region();
    block_pool::count_idle(0, false);  // a move all the same: the pools are not quiet
    for (size_t i = 0; i < kBlocksPerRegion; ++i) {
      auto* f = reinterpret_cast<Free*>(region + i * Size);
      f->next = i + 1 < kBlocksPerRegion ? reinterpret_cast<Free*>(region + (i + 1) * Size) : nullptr;
    }
    c.head = reinterpret_cast<Free*>(region);
    c.count = kBlocksPerRegion;
  }

  /// A new region, recorded for give_back.
  static char* fresh_region() {
    std::call_once(registered_, [] { block_pool::register_pool(&give_back); });
    char* region = static_cast<char*>(block_pool::map_bytes(kRegionBytes));
    std::lock_guard g(lock_);
    regions_.push_back(region);
    // give_back then never allocates while it holds released blocks.
    released_.reserve(regions_.capacity());
    return region;
  }

  static inline std::mutex lock_;
  static inline Free* batches_ = nullptr;        // guarded by lock_
  static inline std::vector<char*> regions_;     // every region carved; guarded by lock_
  static inline std::vector<char*> released_;    // regions given back, not carved again; guarded by lock_
  static inline std::once_flag registered_;
  static inline thread_local Cache cache_;
};

}  // namespace vorlu
