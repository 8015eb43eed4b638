// Channels: multi-producer, multi-consumer FIFO queues between threads, the
// only way the scheduler's threads and the actors' VMs hand work to each other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace vorlu {

namespace channel {

/// The texts a disconnected channel reports, as the actor instructions show them.
inline constexpr std::string_view kSendDisconnected = "sending on a disconnected channel";
inline constexpr std::string_view kRecvDisconnected = "receiving on an empty and disconnected channel";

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

/// The state both ends share: a deque under one mutex, and the number of live
/// sending and receiving ends. A channel is closed for receivers once every
/// sender is gone and for senders once every receiver is gone.
///
/// Waiters are counted so that the common case (nobody waiting) costs no
/// notification system call.
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  std::mutex lock;
  std::condition_variable not_empty;  // receivers wait here
  std::condition_variable not_full;   // senders of a bounded channel wait here
  RingQueue<T> items;
  const size_t capacity;  // 0 = unbounded
  size_t senders = 1;
  size_t receivers = 1;
  size_t waiting_receivers = 0;
  size_t waiting_senders = 0;

  bool full() const { return capacity != 0 && items.size() >= capacity; }
};

}  // namespace channel

/// The sending end. Copies share the channel; the channel closes for its
/// receivers when the last copy is destroyed. A default-constructed Sender is
/// connected to nothing and every send on it fails.
/// @threadsafe: send and try_send may be called from many threads on one object.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard g(state_->lock);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Queues v; false when every receiver is gone (v is dropped). Never blocks
  /// on an unbounded channel; on a bounded one waits for room.
  bool send(T v) const {
    if (!state_) return false;
    auto& s = *state_;
    std::unique_lock g(s.lock);
    if (s.full() && s.receivers > 0) {
      ++s.waiting_senders;
      s.not_full.wait(g, [&] { return !s.full() || s.receivers == 0; });
      --s.waiting_senders;
    }
    if (s.receivers == 0) return false;
    s.items.push_back(std::move(v));
    bool wake = s.waiting_receivers > 0;
    g.unlock();
    if (wake) s.not_empty.notify_one();
    return true;
  }

  /// Queues v without waiting; false when the channel is full or every
  /// receiver is gone (v is dropped).
  bool try_send(T v) const {
    if (!state_) return false;
    auto& s = *state_;
    std::unique_lock g(s.lock);
    if (s.receivers == 0 || s.full()) return false;
    s.items.push_back(std::move(v));
    bool wake = s.waiting_receivers > 0;
    g.unlock();
    if (wake) s.not_empty.notify_one();
    return true;
  }

  bool connected() const { return state_ != nullptr; }

 private:
  void release() noexcept {
    if (!state_) return;
    auto& s = *state_;
    bool wake;
    {
      std::lock_guard g(s.lock);
      wake = --s.senders == 0 && s.waiting_receivers > 0;
    }
    if (wake) s.not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel::ChannelState<T>> state_;
};

/// The receiving end. Copies share the channel (several threads may take from
/// one queue); the channel closes for its senders when the last copy is
/// destroyed. A default-constructed Receiver is connected to nothing and
/// reports the channel closed.
/// @threadsafe: recv and try_recv may be called from many threads on one object.
template <class T>
class Receiver {
 public:
  enum class Try { Ok, Empty, Closed };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard g(state_->lock);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  /// Takes the oldest item, waiting for one; nullopt once the channel is empty
  /// and every sender is gone.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock g(s.lock);
    if (s.items.empty() && s.senders > 0) {
      ++s.waiting_receivers;
      s.not_empty.wait(g, [&] { return !s.items.empty() || s.senders == 0; });
      --s.waiting_receivers;
    }
    if (s.items.empty()) return std::nullopt;
    return take(s, g);
  }

  /// Takes the oldest item without waiting. Empty: nothing queued but a sender
  /// is still alive; Closed: nothing queued and every sender is gone.
  Try try_recv(T& out) {
    if (!state_) return Try::Closed;
    auto& s = *state_;
    std::unique_lock g(s.lock);
    if (s.items.empty()) return s.senders > 0 ? Try::Empty : Try::Closed;
    out = *take(s, g);
    return Try::Ok;
  }

  /// Number of queued items (a snapshot).
  size_t size() const {
    if (!state_) return 0;
    std::lock_guard g(state_->lock);
    return state_->items.size();
  }

  bool connected() const { return state_ != nullptr; }

 private:
  static std::optional<T> take(channel::ChannelState<T>& s, std::unique_lock<std::mutex>& g) {
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    bool wake = s.capacity != 0 && s.waiting_senders > 0;
    g.unlock();
    if (wake) s.not_full.notify_one();
    return v;
  }

  void release() noexcept {
    if (!state_) return;
    auto& s = *state_;
    bool wake;
    {
      std::lock_guard g(s.lock);
      wake = --s.receivers == 0 && s.waiting_senders > 0;
    }
    if (wake) s.not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel::ChannelState<T>> state_;
};

/// A new channel and its first two ends. capacity 0 = unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0) {
  auto state = std::make_shared<channel::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorlu
