// Garbage collector: the per-VM object heap, stop-the-world mark-and-sweep,
// and the pacing rule that says when the next collection is due. Objects
// never move. A collected object's index goes back to a free list and is
// handed out again: no script can still hold it, so an index is a stable
// identity for as long as its object lives. The VM allocates and finds the
// roots; this module only marks, sweeps and paces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/value.hpp"

namespace vorlu::gc {

/// A heap object as the VM stores it: one of the four kinds a program makes.
using HeapObject = std::variant<CapsuleObj, ClosureObj, ListObj, ReferenceObj>;

/// The debug form of a stored object.
std::string debug(const HeapObject& object);

// -- byte accounting ----------------------------------------------------------

/// Collections are paced by bytes. A heap whose live bytes stay under this
/// floor collects each time this many bytes were allocated: small enough that
/// a program that only makes garbage keeps its whole heap in the processor's
/// cache, large enough that the fixed cost of a collection (scanning the
/// roots) stays small against the allocations between two of them.
inline constexpr uint64_t kMinThreshold = 1 << 20;

/// A heap larger than the floor collects once it has allocated as many bytes
/// again as were live after the last collection, so the collector's work
/// stays proportional to the allocation, and the heap at most doubles.
inline uint64_t next_threshold(uint64_t live_bytes) {
  uint64_t doubled = live_bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * live_bytes;
  return doubled > kMinThreshold ? doubled : kMinThreshold;
}

/// The bytes a value holds outside its own 16 bytes: a text's buffer. A text
/// shared by several holders is counted for each, which can only make a
/// collection come sooner.
inline uint64_t held_bytes(const Value& v) {
  return v.is_string() ? sizeof(TextRep) + v.as_string().size() : 0;
}

struct GcBox;

/// The bytes an object of kind T with n values (list items, captured
/// values, capsule fields) costs, its box and table entry included, but not
/// the texts it holds (held_bytes of each value adds those).
template <class T>
uint64_t object_bytes(uint64_t n);

/// The bytes an object costs, with the texts it holds.
uint64_t bytes_of(const HeapObject& object);

// -- the heap -----------------------------------------------------------------

/// One object with its collector bookkeeping. Boxes never move, so pointers
/// into a live object stay valid while the heap grows.
struct GcBox {
  HeapObject object;
  uint64_t size = 0;     // bytes charged at allocation
  bool marked = false;
};

template <class T>
uint64_t object_bytes(uint64_t n) {
  uint64_t each = 0;
  if constexpr (std::is_same_v<T, CapsuleObj>) each = sizeof(std::pair<std::string, Value>);
  else if constexpr (std::is_same_v<T, ClosureObj> || std::is_same_v<T, ListObj>) each = sizeof(Value);
  uint64_t base = sizeof(GcBox) + sizeof(GcBox*);
  return n > (UINT64_MAX - base) / (each ? each : 1) ? UINT64_MAX : base + n * each;
}

/// The objects of one VM, indexed by Object values. The indices of collected
/// objects are handed out again, lowest first, so the table grows only as far
/// as the most objects ever alive at once. The boxes of collected objects are
/// kept for the next object of the same kind (with the capacity of their
/// lists), and new boxes are carved from arenas that grow geometrically, so
/// allocation rarely reaches malloc.
class GcHeap {
 public:
  GcHeap() = default;
  GcHeap(const GcHeap&) = delete;
  GcHeap& operator=(const GcHeap&) = delete;

  /// The length of the slot table: one more than the highest index in use
  /// since the heap was made.
  size_t size() const { return slots_.size(); }
  /// The number of live objects.
  size_t live_count() const { return slots_.size() - (more_ ? more_->free.size() : 0); }
  /// The box at index i, or null when the slot is empty.
  GcBox* box(uint64_t i) const { return i < slots_.size() ? slots_[i] : nullptr; }
  /// Stores object in a free slot charged size bytes; returns its index.
  uint64_t add(HeapObject&& object, uint64_t size);
  /// Makes an empty T in a free slot for the caller to fill in place (and to
  /// charge through the box's size); a reused box keeps the capacity of the
  /// collected object's lists.
  template <class T>
  std::pair<uint64_t, T*> emplace(uint64_t size = 0) {
    constexpr size_t kind = variant_index<T>();
    GcBox* b = reuse_box(kind);
    if (!b) {
      b = new_box();
      b->object.template emplace<T>();
    }
    b->size = size;
    b->marked = false;
    return {take_slot(b), std::get_if<T>(&b->object)};
  }

  /// Frees every unmarked object and clears the marks of the survivors.
  struct SweepResult {
    uint64_t freed_objects = 0;
    uint64_t freed_bytes = 0;
    uint64_t live_bytes = 0;  // the charges of the survivors
  };
  SweepResult sweep();

  /// Marks everything reachable from v, with an explicit work list.
  void mark(const Value& v);

 private:
  template <class T, size_t I = 0>
  static constexpr size_t variant_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, HeapObject>, T>) return I;
    else return variant_index<T, I + 1>();
  }
  /// A box of a collected object of that kind, emptied but with its capacity.
  GcBox* reuse_box(size_t kind);
  GcBox* new_box();
  /// Puts b in the lowest free slot, or a new one at the end; its index.
  uint64_t take_slot(GcBox* b) {
    std::vector<uint64_t>& free = more_->free;
    if (free.empty()) {
      slots_.push_back(b);
      return slots_.size() - 1;
    }
    uint64_t i = free.back();
    free.pop_back();
    slots_[i] = b;
    return i;
  }

  static constexpr size_t kKinds = std::variant_size_v<HeapObject>;
  /// Everything but the slot table, made with the first object: most actors
  /// never make one, and a program may hold a million of them.
  struct Storage {
    std::vector<uint64_t> free;                     // empty slots, highest first
    std::vector<GcBox*> spare[kKinds];              // boxes of collected objects, by kind
    std::vector<std::unique_ptr<GcBox[]>> arenas;
    size_t arena_used = 0, arena_size = 0;          // of the last arena
    std::vector<uint64_t> work;                     // marking work list, kept for reuse
  };
  std::vector<GcBox*> slots_;
  std::unique_ptr<Storage> more_;  // null until the first object; then never null
};

/// The object at index i, or null when the index is dangling (beyond the heap
/// or collected).
inline HeapObject* object_at(const GcHeap& heap, uint64_t i) {
  GcBox* b = heap.box(i);
  return b ? &b->object : nullptr;
}

/// Marks everything reachable from v. Uses an explicit work list, so
/// structures nested to any depth never exhaust the native stack; cycles end
/// because an object is marked before its children are visited. Dangling
/// indices are skipped.
inline void mark_value(GcHeap& heap, const Value& v) { heap.mark(v); }

/// Marks everything reachable from each value of [first, last).
inline void mark_values(GcHeap& heap, const Value* first, const Value* last) {
  for (; first != last; ++first) heap.mark(*first);
}

using SweepResult = GcHeap::SweepResult;
inline SweepResult sweep(GcHeap& heap) { return heap.sweep(); }

}  // namespace vorlu::gc
