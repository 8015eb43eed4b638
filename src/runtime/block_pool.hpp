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
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace vorlu {

namespace block_pool {

/// `bytes` of fresh memory (rounded up to a multiple of 64, 64-aligned), from the current
/// mapping or a new one. Never returned to the system: freed blocks are
/// reused by their pool. Throws std::bad_alloc when the system has none.
/// @threadsafe
void* map_bytes(size_t bytes);

/// How many bytes map_bytes has handed out so far, in all pools.
/// @threadsafe
size_t mapped_bytes();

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

  /// Moves the first n blocks of the cache onto the shared stack as one batch.
  static void spill(Cache& c, size_t n) noexcept {
    Free* first = c.head;
    Free* last = first;
    for (size_t i = 1; i < n; ++i) last = last->next;
    c.head = last->next;
    c.count -= n;
    last->next = nullptr;
    first->batch_count = n;
    std::lock_guard g(lock_);
    first->next_batch = batches_;
    batches_ = first;
  }

  /// Fills an empty cache: a batch from the shared stack, or fresh blocks.
  static void refill(Cache& c) {
    {
      std::lock_guard g(lock_);
      if (Free* b = batches_) {
        batches_ = b->next_batch;
        c.head = b;
        c.count = b->batch_count;
        return;
      }
    }
    char* mem = static_cast<char*>(block_pool::map_bytes(Size * kBatch));
    for (size_t i = 0; i < kBatch; ++i) {
      auto* f = reinterpret_cast<Free*>(mem + i * Size);
      f->next = i + 1 < kBatch ? reinterpret_cast<Free*>(mem + (i + 1) * Size) : nullptr;
    }
    c.head = reinterpret_cast<Free*>(mem);
    c.count = kBatch;
  }

  static inline std::mutex lock_;
  static inline Free* batches_ = nullptr;  // guarded by lock_
  static inline thread_local Cache cache_;
};

}  // namespace vorlu
