// Garbage collector: marking with an explicit work list, and sweeping.
#include "runtime/gc.hpp"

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

uint64_t bytes_of(const HeapObject& object) {
  auto sum = [](uint64_t base, const auto& values, auto value_of) {
    uint64_t total = base;
    for (const auto& v : values) total += held_bytes(value_of(v));
    return total;
  };
  auto same = [](const Value& v) -> const Value& { return v; };
  return std::visit(
      [&](const auto& obj) -> uint64_t {
        using T = std::decay_t<decltype(obj)>;
        if constexpr (std::is_same_v<T, CapsuleObj>) {
          return sum(object_bytes<T>(obj.fields.size()), obj.fields,
                     [](const auto& field) -> const Value& { return field.second; });
        } else if constexpr (std::is_same_v<T, ClosureObj>) {
          return sum(object_bytes<T>(obj.upvalues.size()), obj.upvalues, same);
        } else if constexpr (std::is_same_v<T, ListObj>) {
          return sum(object_bytes<T>(obj.items.size()), obj.items, same);
        } else if constexpr (std::is_same_v<T, ReferenceObj>) {
          return object_bytes<T>(0) + held_bytes(obj.value);
        } else {
          return object_bytes<ReferenceObj>(0);
        }
      },
      object);
}

GcBox* GcHeap::reuse_box(size_t kind) {
  if (!more_ || more_->spare[kind].empty()) return nullptr;
  GcBox* b = more_->spare[kind].back();
  more_->spare[kind].pop_back();
  return b;
}

GcBox* GcHeap::new_box() {
  if (!more_) more_ = std::make_unique<Storage>();
  Storage& m = *more_;
  for (auto& list : m.spare) {
    if (!list.empty()) {
      GcBox* b = list.back();
      list.pop_back();
      return b;
    }
  }
  if (m.arena_used == m.arena_size) {
    m.arena_size = m.arena_size == 0 ? kFirstArena : std::min(m.arena_size * 2, kLargestArena);
    m.arenas.push_back(std::make_unique<GcBox[]>(m.arena_size));
    m.arena_used = 0;
  }
  return &m.arenas.back()[m.arena_used++];
}

uint64_t GcHeap::add(HeapObject&& object, uint64_t size) {
  GcBox* b = reuse_box(object.index());
  if (!b) b = new_box();
  b->object = std::move(object);
  b->size = size;
  b->marked = false;
  return take_slot(b);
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
  if (!more_) return;  // no object was ever made, so nothing is reachable
  std::vector<uint64_t>& work = more_->work;
  auto shade = [&](const Value& v) {
    if (!v.is_object()) return;
    uint64_t i = v.as_object();
    GcBox* b = box(i);
    if (!b || b->marked) return;
    b->marked = true;
    work.push_back(i);
  };
  shade(root);
  while (!work.empty()) {
    uint64_t i = work.back();
    work.pop_back();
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
  if (!more_) return r;  // no object was ever made
  std::vector<uint64_t>& free = more_->free;
  // Downwards, so that the free list is rebuilt highest first and hands out
  // the lowest index first; empty slots above the highest survivor are cut
  // off the table.
  free.clear();
  size_t end = 0;  // one past the highest survivor
  for (size_t i = slots_.size(); i-- > 0;) {
    GcBox*& b = slots_[i];
    if (b && b->marked) {
      b->marked = false;
      r.live_bytes += b->size;
      if (end == 0) end = i + 1;
      continue;
    }
    if (b) {
      r.freed_bytes += b->size;
      r.freed_objects += 1;
      empty_out(b->object);
      more_->spare[b->object.index()].push_back(b);
      b = nullptr;
    }
    if (end != 0) free.push_back(i);
  }
  slots_.resize(end);
  return r;
}

}  // namespace vorlu::gc
