// Garbage collector: marking with an explicit work list, and sweeping.
#include "gc.hpp"

#include "vm.hpp"

#include <type_traits>
#include <variant>

namespace vorlu::gc {
namespace {

/// Marks the object v designates, if any, and queues it for a visit of its
/// children.
inline void shade(GcHeap& heap, const Value& v, std::vector<uint64_t>& work) {
  // Non-object values hold nothing to mark.
  if (!v.is_object()) return;
  uint64_t i = v.as_object();
  if (i >= heap.size()) return;
  HeapEntry& e = heap[i];
  // Marking before queueing means an object enters the work list at most once. That is what ends
  // cycles and skips objects shared by several parents.
  if (!e.object || e.marked) return;
  e.marked = true;
  work.push_back(i);
}

void drain(GcHeap& heap, std::vector<uint64_t>& work) {
  while (!work.empty()) {
    // The list is used as a stack, so marking runs depth-first. Its length is bounded by the
    // number of live objects, not by nesting depth.
    uint64_t i = work.back();
    work.pop_back();
    std::visit(
        [&](auto& obj) {
          using T = std::decay_t<decltype(obj)>;
          if constexpr (std::is_same_v<T, CapsuleObj>) {
            for (auto& [name, value] : obj.fields) shade(heap, value, work);
          } else if constexpr (std::is_same_v<T, ClosureObj>) {
            for (auto& value : obj.upvalues) shade(heap, value, work);
          } else if constexpr (std::is_same_v<T, ListObj>) {
            for (auto& value : obj.items) shade(heap, value, work);
          } else if constexpr (std::is_same_v<T, ReferenceObj>) {
            shade(heap, obj.value, work);
          }
          // A CapsuleClass has no children.
        },
        *heap[i].object);
  }
}

}  // namespace

void mark_value(GcHeap& heap, const Value& v) {
  std::vector<uint64_t> work;
  shade(heap, v, work);
  drain(heap, work);
}

void mark_values(GcHeap& heap, const Value* first, const Value* last) {
  std::vector<uint64_t> work;
  // Draining after each root keeps the work list small.
  for (; first != last; ++first) {
    shade(heap, *first, work);
    drain(heap, work);
  }
}

SweepResult sweep(GcHeap& heap) {
  SweepResult r;
  for (HeapEntry& e : heap) {
    if (!e.object) continue;
    if (e.marked) {
      // Clearing the mark prepares the survivor for the next collection.
      e.marked = false;
      continue;
    }
    // Only the object is freed; the entry stays in the vector, so no index is ever reused.
    e.object.reset();
    r.freed_units += e.size;
    r.freed_objects += 1;
  }
  return r;
}

}  // namespace vorlu::gc

// -- allocation ---------------------------------------------------------------

namespace vorlu {

uint64_t VM::alloc(GcObject object, uint64_t size) {
  heap_.push_back(gc::HeapEntry{std::make_unique<GcObject>(std::move(object)), size, false});
  uint64_t index = heap_.size() - 1;
  // Saturating add: the counter sticks at UINT64_MAX instead of wrapping.
  allocated_units_ = allocated_units_ > UINT64_MAX - size ? UINT64_MAX : allocated_units_ + size;
#if VORLU_GC_STRESS
  // The stress build collects on every allocation.
  collect(index);
#else
  if (allocated_units_ > gc_threshold_) collect(index);
#endif
  return index;
}

void VM::collect(uint64_t new_index) {
  // The new object is not yet held by any root, so it is marked explicitly to survive its own
  // allocation.
  gc::mark_value(heap_, Value::object(new_index));
  gc::mark_values(heap_, stack_, sp_);
  gc::mark_values(heap_, locals_, locals_ + nlocals_);
  for (const CallFrame& f : frames_) {
    // A closure call reads the closure's captured values in place, so the
    // closure itself stays alive while the call runs.
    if (f.closure != kNoIndex) gc::mark_value(heap_, Value::object(f.closure));
    if (f.own_upvalues) gc::mark_values(heap_, f.own_upvalues->data(), f.own_upvalues->data() + f.own_upvalues->size());
  }
  gc::SweepResult freed = gc::sweep(heap_);
  // Saturating subtraction. next_threshold then doubles what remains live, with a floor of
  // 1048576; for example, 800000 live units give a threshold of 1600000.
  allocated_units_ = freed.freed_units > allocated_units_ ? 0 : allocated_units_ - freed.freed_units;
  gc_threshold_ = gc::next_threshold(allocated_units_);
  ++collections_;
}

}  // namespace vorlu
