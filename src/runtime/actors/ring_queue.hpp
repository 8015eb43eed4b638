// A FIFO in one circular buffer: the mailboxes of actors and the run queues
// of the scheduler's workers.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace vorlu::actors {

/// A FIFO of T in one circular buffer. Unlike std::deque it allocates
/// nothing while empty, which matters for the one mailbox every idle actor
/// owns; it doubles when full and halves when mostly drained.
template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    while (size_ > 0) pop_front();
    release(buf_);
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  T& front() { return buf_[head_]; }

  /// Exchanges contents and buffers: a consumer takes a whole queue at once
  /// and hands back its own drained buffer for reuse.
  void swap(RingQueue& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

  /// Frees the buffer of an empty queue.
  void release_buffer() noexcept {
    if (size_ != 0) return;
    release(buf_);
    buf_ = nullptr;
    cap_ = head_ = 0;
  }

  void push_back(T&& v) {
    if (size_ == cap_) resize(cap_ == 0 ? kFirstCapacity : cap_ * 2);
    new (&buf_[(head_ + size_) & (cap_ - 1)]) T(std::move(v));
    ++size_;
  }

  void pop_front() {
    pop_front_keep();
    if (cap_ > kShrinkFloor && size_ * 4 < cap_) resize(cap_ / 2);
  }

  /// Like pop_front, but keeps the buffer's size: for a queue that is drained
  /// to empty and then refilled, where shrinking on the way would only copy.
  void pop_front_keep() {
    buf_[head_].~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }

 private:
  // Capacities are powers of two. A first buffer holds one item: most
  // mailboxes never hold more than one message at a time, and a million
  // actors each waiting for one should not pay for four.
  static constexpr size_t kFirstCapacity = 1;
  static constexpr size_t kShrinkFloor = 4;  // no shrinking below this: a queue that breathes keeps its buffer

  static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static T* allocate(size_t n) {
    if constexpr (kOverAligned) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    else return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  static void release(T* p) {
    if (!p) return;
    if constexpr (kOverAligned) ::operator delete(p, std::align_val_t{alignof(T)});
    else ::operator delete(p);
  }

  void resize(size_t cap) {
    T* fresh = allocate(cap);
    for (size_t i = 0; i < size_; ++i) {
      T& item = buf_[(head_ + i) & (cap_ - 1)];
      new (&fresh[i]) T(std::move(item));
      item.~T();
    }
    release(buf_);
    buf_ = fresh;
    cap_ = cap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  size_t cap_ = 0;  // 0 or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace vorlu::actors
