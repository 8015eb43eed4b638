// Garbage collector: the per-VM object heap and its stop-the-world
// mark-and-sweep collection. Objects never move and indices are never reused:
// a collected slot stays empty, so an Object index is a stable identity.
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

/// The threshold's floor: a collection runs only once more units than this
/// are charged.
inline constexpr uint64_t kInitialThreshold = 1048576;

/// A heap object as the VM stores it: one of the four kinds a program makes.
using HeapObject = std::variant<CapsuleObj, ClosureObj, ListObj, ReferenceObj>;

/// The debug form of a stored object.
std::string debug(const HeapObject& object);

/// One object with its collector bookkeeping. Boxes never move, so pointers
/// into a live object stay valid while the heap grows.
struct GcBox {
  HeapObject object;
  uint64_t size = 0;     // units charged at allocation
  bool marked = false;
};

/// The objects of one VM, indexed by Object values. A collected slot stays
/// empty (null) for the life of the heap and costs one pointer. The boxes of
/// collected objects are kept for reuse, and new boxes are carved from
/// arenas that grow geometrically, so allocation rarely reaches malloc.
class GcHeap {
 public:
  GcHeap() = default;
  GcHeap(const GcHeap&) = delete;
  GcHeap& operator=(const GcHeap&) = delete;

  size_t size() const { return slots_.size(); }
  /// The box at index i, or null when the slot is empty.
  GcBox* box(uint64_t i) const { return i < slots_.size() ? slots_[i] : nullptr; }
  /// Appends a new slot holding object; returns its index.
  uint64_t add(HeapObject&& object, uint64_t size);
  /// Appends a new slot holding an empty T for the caller to fill in place;
  /// a reused box keeps the capacity of the collected object's lists.
  template <class T>
  std::pair<uint64_t, T*> emplace(uint64_t size) {
    constexpr size_t kind = variant_index<T>();
    GcBox* b = reuse_box(kind);
    if (!b) {
      b = new_box();
      b->object.template emplace<T>();
    }
    b->size = size;
    b->marked = false;
    slots_.push_back(b);
    return {slots_.size() - 1, std::get_if<T>(&b->object)};
  }

  /// Frees every unmarked object and clears the marks of the survivors.
  struct SweepResult {
    uint64_t freed_objects = 0;
    uint64_t freed_units = 0;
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

  static constexpr size_t kKinds = std::variant_size_v<HeapObject>;
  std::vector<GcBox*> slots_;
  size_t first_live_ = 0;                          // every slot below it is empty
  std::vector<GcBox*> spare_[kKinds];              // boxes of collected objects, by kind
  std::vector<std::unique_ptr<GcBox[]>> arenas_;
  size_t arena_used_ = 0, arena_size_ = 0;         // of the last arena
  std::vector<uint64_t> work_;                     // marking work list, kept for reuse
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

/// The new threshold after a collection left `allocated` units live.
inline uint64_t next_threshold(uint64_t allocated) {
  uint64_t doubled = allocated > UINT64_MAX / 2 ? UINT64_MAX : 2 * allocated;
  return doubled > kInitialThreshold ? doubled : kInitialThreshold;
}

}  // namespace vorlu::gc
