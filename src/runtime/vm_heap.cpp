// Virtual machine: allocation, the roots of a collection and the printed form
// of heap values. The collector (gc) marks, sweeps and paces; the VM decides
// what is reachable.
#include "runtime/vm.hpp"

namespace vorlu {

uint64_t VM::alloc(gc::HeapObject object) {
  uint64_t bytes = gc::bytes_of(object);
  uint64_t index = heap_.add(std::move(object), 0);
  charge(index, bytes);
  return index;
}

void VM::charge(uint64_t index, uint64_t bytes) {
  heap_.box(index)->size = bytes;
  charge_bytes(bytes);
#if VORLU_GC_STRESS
  collect(index);
#else
  if (allocated_bytes_ > gc_threshold_) collect(index);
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
  gc::SweepResult swept = gc::sweep(heap_);
  allocated_bytes_ = swept.live_bytes;
  gc_threshold_ = gc::next_threshold(allocated_bytes_);
  ++collections_;
}

std::string VM::format_for_print(const Value& v) const {
  if (!v.is_object()) return value::format_for_print(v);
  const gc::HeapObject* o = gc::object_at(heap_, v.as_object());
  if (!o) return "Object(" + std::to_string(v.as_object()) + ")";
  if (const auto* c = std::get_if<CapsuleObj>(o)) return value::print_capsule(*c);
  if (const auto* l = std::get_if<ListObj>(o)) return value::debug_list(l->items);
  return gc::debug(*o);
}

}  // namespace vorlu
