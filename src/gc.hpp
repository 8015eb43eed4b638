// Garbage collector: the per-VM object heap and its stop-the-world
// mark-and-sweep collection. Objects never move and indices are never reused:
// a collected slot stays empty, so an Object index is a stable identity.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "value.hpp"

namespace vorlu::gc {

/// The threshold's floor: a collection runs only once more units than this
/// are charged.
inline constexpr uint64_t kInitialThreshold = 1048576;

/// One heap entry. The object is boxed so that an emptied slot costs only the
/// entry itself, and so that pointers into a live object stay valid while the
/// heap grows.
struct HeapEntry {
  std::unique_ptr<GcObject> object;  // null once collected
  uint64_t size = 0;                 // units charged at allocation
  bool marked = false;
};

using GcHeap = std::vector<HeapEntry>;

/// The object at index i, or null when the index is dangling (beyond the heap
/// or collected).
inline GcObject* object_at(GcHeap& heap, uint64_t i) {
  return i < heap.size() ? heap[i].object.get() : nullptr;
}
inline const GcObject* object_at(const GcHeap& heap, uint64_t i) {
  return i < heap.size() ? heap[i].object.get() : nullptr;
}

/// Marks everything reachable from v. Uses an explicit work list, so
/// structures nested to any depth never exhaust the native stack; cycles end
/// because an object is marked before its children are visited. Dangling
/// indices are skipped.
void mark_value(GcHeap& heap, const Value& v);

/// Marks everything reachable from each value of [first, last).
void mark_values(GcHeap& heap, const Value* first, const Value* last);

struct SweepResult {
  uint64_t freed_objects = 0;
  uint64_t freed_units = 0;
};

/// Frees every unmarked object and clears the marks of the survivors.
SweepResult sweep(GcHeap& heap);

/// The new threshold after a collection left `allocated` units live.
inline uint64_t next_threshold(uint64_t allocated) {
  uint64_t doubled = allocated > UINT64_MAX / 2 ? UINT64_MAX : 2 * allocated;
  return doubled > kInitialThreshold ? doubled : kInitialThreshold;
}

}  // namespace vorlu::gc
