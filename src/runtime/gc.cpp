// Garbage collector: marking with an explicit work list, and sweeping.
#include "runtime/gc.hpp"

#include "runtime/vm.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace vorlu::gc {
namespace {

constexpr size_t kFirstArena = 8;
constexpr size_t kLargestArena = 4096;

}  // namespace

std::string debug(const HeapObject& object) {
  return std::visit([](const auto& obj) { return value::debug(obj); }, object);
}

GcBox* GcHeap::reuse_box(size_t kind) {
  if (spare_[kind].empty()) return nullptr;
  GcBox* b = spare_[kind].back();
  spare_[kind].pop_back();
  return b;
}

GcBox* GcHeap::new_box() {
  for (auto& list : spare_) {
    if (!list.empty()) {
      GcBox* b = list.back();
      list.pop_back();
      return b;
    }
  }
  if (arena_used_ == arena_size_) {
    arena_size_ = arena_size_ == 0 ? kFirstArena : std::min(arena_size_ * 2, kLargestArena);
    arenas_.push_back(std::make_unique<GcBox[]>(arena_size_));
    arena_used_ = 0;
  }
  return &arenas_.back()[arena_used_++];
}

uint64_t GcHeap::add(HeapObject&& object, uint64_t size) {
  GcBox* b = reuse_box(object.index());
  if (!b) b = new_box();
  b->object = std::move(object);
  b->size = size;
  b->marked = false;
  slots_.push_back(b);
  return slots_.size() - 1;
}

namespace {

/// Lists longer than this give their memory back when their object is
/// collected; shorter ones keep it for the next object of the same kind.
constexpr size_t kKeptCapacity = 64;

template <class V>
void empty_list(V& v) {
  if (v.capacity() > kKeptCapacity) V().swap(v);
  else v.clear();
}

/// Drops an object's contents (its texts, values and lists) but keeps the
/// capacity of short lists for the next object of the same kind.
void empty_out(HeapObject& object) {
  std::visit(
      [](auto& obj) {
        using T = std::decay_t<decltype(obj)>;
        if constexpr (std::is_same_v<T, CapsuleObj>) {
          obj.class_name.clear();
          empty_list(obj.fields);
        } else if constexpr (std::is_same_v<T, ClosureObj>) {
          empty_list(obj.upvalues);
        } else if constexpr (std::is_same_v<T, ListObj>) {
          empty_list(obj.items);
        } else if constexpr (std::is_same_v<T, ReferenceObj>) {
          obj.value = Value();
        } else {
          obj.reset();
        }
      },
      object);
}

}  // namespace

void GcHeap::mark(const Value& root) {
  auto shade = [this](const Value& v) {
    if (!v.is_object()) return;
    uint64_t i = v.as_object();
    GcBox* b = box(i);
    if (!b || b->marked) return;
    b->marked = true;
    work_.push_back(i);
  };
  shade(root);
  while (!work_.empty()) {
    uint64_t i = work_.back();
    work_.pop_back();
    std::visit(
        [&](auto& obj) {
          using T = std::decay_t<decltype(obj)>;
          if constexpr (std::is_same_v<T, CapsuleObj>) {
            for (auto& [name, value] : obj.fields) shade(value);
          } else if constexpr (std::is_same_v<T, ClosureObj>) {
            for (auto& value : obj.upvalues) shade(value);
          } else if constexpr (std::is_same_v<T, ListObj>) {
            for (auto& value : obj.items) shade(value);
          } else if constexpr (std::is_same_v<T, ReferenceObj>) {
            shade(obj.value);
          }
        },
        slots_[i]->object);
  }
}

GcHeap::SweepResult GcHeap::sweep() {
  SweepResult r;
  size_t first_live = slots_.size();
  for (size_t i = first_live_; i < slots_.size(); ++i) {
    GcBox*& b = slots_[i];
    if (!b) continue;
    if (b->marked) {
      b->marked = false;
      if (first_live == slots_.size()) first_live = i;
      continue;
    }
    r.freed_units += b->size;
    r.freed_objects += 1;
    empty_out(b->object);
    spare_[b->object.index()].push_back(b);
    b = nullptr;
  }
  // Emptied slots stay empty for good, so the next sweep starts at the first
  // survivor.
  first_live_ = first_live;
  return r;
}

}  // namespace vorlu::gc

// -- allocation ---------------------------------------------------------------

namespace vorlu {

uint64_t VM::alloc(gc::HeapObject object, uint64_t size) {
  uint64_t index = heap_.add(std::move(object), size);
  charge(index, size);
  return index;
}

void VM::charge(uint64_t index, uint64_t size) {
  allocated_units_ = allocated_units_ > UINT64_MAX - size ? UINT64_MAX : allocated_units_ + size;
#if VORLU_GC_STRESS
  collect(index);
#else
  if (allocated_units_ > gc_threshold_) collect(index);
#endif
}

void VM::collect(uint64_t new_index) {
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
  allocated_units_ = freed.freed_units > allocated_units_ ? 0 : allocated_units_ - freed.freed_units;
  gc_threshold_ = gc::next_threshold(allocated_units_);
  ++collections_;
}

}  // namespace vorlu
