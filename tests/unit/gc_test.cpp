// Collector: byte accounting (every object counts, and so do the texts it
// holds), the strict threshold and its pacing by live bytes, reuse of freed
// indices, roots, cycles, deep structures and the list-building race.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/vm.hpp"

namespace vorlu {
namespace {

std::unique_ptr<VM> empty_vm(Chunk chunk = {}) { return std::make_unique<VM>(*program_image::load(chunk)); }

bool live(const VM& vm, uint64_t i) { return gc::object_at(vm.heap(), i) != nullptr; }

ListObj list_of(std::vector<Value> items) { return ListObj{std::move(items)}; }

/// A one-item list whose text makes it cost exactly `bytes`.
ListObj list_costing(uint64_t bytes) {
  uint64_t fixed = gc::object_bytes<ListObj>(1) + sizeof(TextRep);
  return list_of({Value::string(std::string(bytes - fixed, 'x'))});
}

TEST(Gc, ThresholdIsStrictAndFallsBackToItsFloor) {
  auto vm = empty_vm();
  vm->alloc(list_costing(gc::kMinThreshold));  // exactly at the threshold: no collection
  EXPECT_EQ(vm->collections(), 0u);
  EXPECT_EQ(vm->allocated_bytes(), gc::kMinThreshold);
  ASSERT_TRUE(live(*vm, 0));

  uint64_t closure = vm->alloc(ClosureObj{});  // a few bytes more: collects
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_TRUE(live(*vm, closure));  // the new object is a root
  EXPECT_EQ(vm->allocated_bytes(), gc::object_bytes<ClosureObj>(0));
  EXPECT_EQ(vm->gc_threshold(), gc::kMinThreshold);
}

TEST(Gc, ThresholdIsTwiceTheLiveBytes) {
  auto vm = empty_vm();
  const uint64_t kept_bytes = 3 * gc::kMinThreshold;
  uint64_t kept = vm->alloc(list_costing(kept_bytes));  // collects: the list itself is a root
  vm->push(Value::object(kept));
  EXPECT_EQ(vm->gc_threshold(), 2 * kept_bytes);
  vm->alloc(list_costing(kept_bytes / 2));  // garbage, under the new threshold
  EXPECT_EQ(vm->collections(), 1u);
  uint64_t last = vm->alloc(list_costing(kept_bytes / 2 + 1000));  // crosses it
  EXPECT_EQ(vm->collections(), 2u);
  uint64_t live_bytes = kept_bytes + kept_bytes / 2 + 1000;
  EXPECT_EQ(vm->allocated_bytes(), live_bytes);
  EXPECT_EQ(vm->gc_threshold(), 2 * live_bytes);
  EXPECT_TRUE(live(*vm, kept));
  EXPECT_TRUE(live(*vm, last));
}

TEST(Gc, EveryObjectCostsBytesEvenWithoutElements) {
  // Empty lists, capsules without fields, closures without captures and
  // references to Vacuum each count toward the next collection, so a loop
  // that makes only such objects collects and its heap stays bounded.
  const std::vector<std::pair<const char*, gc::HeapObject (*)()>> cases = {
      {"empty list", [] { return gc::HeapObject(ListObj{}); }},
      {"capsule without fields", [] { return gc::HeapObject(CapsuleObj{"P", {}}); }},
      {"closure without captures", [] { return gc::HeapObject(ClosureObj{}); }},
      {"reference", [] { return gc::HeapObject(ReferenceObj{}); }},
  };
  for (const auto& [name, make] : cases) {
    auto vm = empty_vm();
    uint64_t before = vm->allocated_bytes();
    const uint64_t rounds = 1'000'000;
    for (uint64_t i = 0; i < rounds; ++i) {
      vm->alloc(make());
      if (i == 0) {
        EXPECT_GT(vm->allocated_bytes(), before) << name;
      }
    }
    EXPECT_GT(vm->collections(), 0u) << name;
    EXPECT_LT(vm->heap().size(), rounds / 10) << name;
  }
}

TEST(Gc, TextsHeldByObjectsCountTowardTheNextCollection) {
  auto vm = empty_vm();
  const std::string big(100'000, 'x');
  uint64_t before = vm->allocated_bytes();
  vm->alloc(list_of({Value::string(big)}));
  EXPECT_GE(vm->allocated_bytes() - before, big.size());
  // Twenty such lists are more than the floor: a collection has run.
  for (int i = 0; i < 20; ++i) vm->alloc(list_of({Value::string(big)}));
  EXPECT_GT(vm->collections(), 0u);
}

TEST(Gc, FreedIndicesAreHandedOutAgainLowestFirst) {
  gc::GcHeap heap;
  for (int i = 0; i < 5; ++i) heap.add(ClosureObj{}, 1);
  gc::mark_value(heap, Value::object(0));
  gc::mark_value(heap, Value::object(3));
  gc::SweepResult r = gc::sweep(heap);
  EXPECT_EQ(r.freed_objects, 3u);
  EXPECT_EQ(r.freed_bytes, 3u);
  EXPECT_EQ(r.live_bytes, 2u);
  EXPECT_EQ(heap.size(), 4u);  // the empty slot above the last survivor is cut off
  EXPECT_FALSE(heap.box(0)->marked);
  EXPECT_EQ(heap.add(ListObj{}, 1), 1u);
  EXPECT_EQ(heap.add(ListObj{}, 1), 2u);
  EXPECT_EQ(heap.add(ListObj{}, 1), 4u);
  EXPECT_EQ(heap.live_count(), 5u);
  EXPECT_TRUE(std::holds_alternative<ListObj>(*gc::object_at(heap, 1)));
  EXPECT_TRUE(std::holds_alternative<ClosureObj>(*gc::object_at(heap, 3)));
}

TEST(Gc, CyclesAreCollectedAndMarkingTerminates) {
  // Lists that hold each other, a closure and a capsule that hold each
  // other, a reference to itself; plus a reachable list holding a dangling
  // index.
  auto vm = empty_vm();
  std::vector<uint64_t> garbage = {
      vm->alloc(list_of({Value::object(1)})),
      vm->alloc(list_of({Value::object(0)})),
      vm->alloc(ClosureObj{0, 0, {Value::object(3)}}),
      vm->alloc(CapsuleObj{"P", {{"f", Value::object(2)}}}),
      vm->alloc(ReferenceObj{Value::object(4)}),
  };
  uint64_t rooted = vm->alloc(list_of({Value::object(12345)}));
  vm->push(Value::object(rooted));
  vm->alloc(list_costing(gc::kMinThreshold));
  EXPECT_EQ(vm->collections(), 1u);
  for (uint64_t i : garbage) EXPECT_FALSE(live(*vm, i)) << i;
  EXPECT_TRUE(live(*vm, rooted));
  EXPECT_FALSE(vm->heap().box(rooted)->marked);  // marks are cleared after a collection
}

TEST(Gc, DeepChainsAreMarkedWithoutNativeRecursion) {
  auto vm = empty_vm();
  const uint64_t depth = 1'000'000;
  uint64_t last = vm->alloc(ReferenceObj{Value()});
  vm->push(Value::object(last));
  for (uint64_t i = 0; i < depth; ++i) {
    last = vm->alloc(ReferenceObj{Value::object(last)});
    ASSERT_TRUE(vm->pop());
    vm->push(Value::object(last));
  }
  EXPECT_GT(vm->collections(), 0u);
  EXPECT_EQ(vm->heap().live_count(), depth + 1);
}

TEST(Gc, ListBuiltDuringACollectionKeepsItsElements) {
  // Garbage fills the budget; the program then makes a reference (popped
  // into a list straight away), and the list's allocation collects.
  Chunk chunk;
  chunk.constants.push_back(Value::number(1));
  chunk.code = {bytecode::make(OpCode::Constant, 0), bytecode::make(OpCode::MakeRef),
                bytecode::make(OpCode::Constant, 0), bytecode::make(OpCode::MakeList),
                bytecode::make(OpCode::Constant, 0), bytecode::make(OpCode::MakeRef)};
  auto vm = empty_vm(chunk);
  vm->alloc(list_costing(gc::kMinThreshold - gc::object_bytes<ReferenceObj>(0)));
  ASSERT_EQ(vm->run_to_yield().kind, SlotOutcome::Kind::Finished);
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_TRUE(live(*vm, 1));  // the reference, held only by the list
  EXPECT_EQ(vm->format_for_print(vm->stack_at(0)), "[Object(1)]");
  // The garbage's index went to the last reference.
  EXPECT_EQ(vm->stack_at(1).as_object(), 0u);
  EXPECT_EQ(vm->format_for_print(vm->stack_at(1)), "Reference(Float(1.0))");
  EXPECT_EQ(vm->allocated_bytes(), gc::object_bytes<ReferenceObj>(0) * 2 + gc::object_bytes<ListObj>(1));
}

TEST(Gc, LocalsAndClosureFramesAreRoots) {
  // A closure is called; inside the call its captured list and a local list
  // must survive a collection triggered by the call's own allocation.
  Chunk chunk;
  chunk.constants = {Value::number(0), Value::number(1)};
  using bytecode::make;
  chunk.code = {
      make(OpCode::Jump, 5),
      make(OpCode::Constant, 0), make(OpCode::MakeList),  // 1, 2: an empty list
      make(OpCode::MakeRef),                              // 3: the collecting allocation
      make(OpCode::Return),                               // 4
      make(OpCode::Constant, 0), make(OpCode::MakeList),  // 5, 6: the captured list
      make(OpCode::MakeClosure, 1, 0, 1),                 // 7
      make(OpCode::Constant, 0), make(OpCode::MakeList),  // 8, 9: a local list
      make(OpCode::SetLocal, 0),                          // 10
      make(OpCode::Call, 0),                              // 11: the closure is popped here
  };
  auto vm = empty_vm(chunk);
  // Room for the four objects before the reference, not for the reference.
  uint64_t room = 3 * gc::object_bytes<ListObj>(0) + gc::object_bytes<ClosureObj>(1);
  vm->alloc(list_costing(gc::kMinThreshold - room));
  ASSERT_EQ(vm->run_to_yield().kind, SlotOutcome::Kind::Finished);
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_EQ(vm->heap().live_count(), 5u);  // all but the garbage, and the reference
  EXPECT_TRUE(live(*vm, 1));  // captured list
  EXPECT_TRUE(live(*vm, 2));  // closure, kept by its running call
  EXPECT_TRUE(live(*vm, 3));  // local list
  EXPECT_TRUE(live(*vm, 4));  // the call's empty list, on its stack
}

TEST(Gc, ValueStoredBySetUpvalueIsARoot) {
  // Inside a closure call, SetUpvalue stores a new list in the call's own copy
  // of the captured values, where nothing else holds it; a collection then
  // runs, and the call returns the list. (The compiler emits no SetUpvalue
  // today; a blob may hold one.)
  Chunk chunk;
  chunk.constants = {Value::number(0), Value::number(1)};
  using bytecode::make;
  chunk.code = {
      make(OpCode::Jump, 9),
      make(OpCode::Constant, 0), make(OpCode::MakeList),  // 1, 2: an empty list
      make(OpCode::SetUpvalue, 0),                        // 3: held only by the call now
      make(OpCode::Constant, 0), make(OpCode::MakeRef),   // 4, 5: the collecting allocation
      make(OpCode::Pop),                                  // 6
      make(OpCode::GetUpvalue, 0), make(OpCode::Return),  // 7, 8
      make(OpCode::Constant, 1),                          // 9: the captured value
      make(OpCode::MakeClosure, 1, 0, 1),                 // 10
      make(OpCode::Call, 0),                              // 11
  };
  auto vm = empty_vm(chunk);
  // Room for the closure and the list, not for the reference.
  uint64_t room = gc::object_bytes<ListObj>(0) + gc::object_bytes<ClosureObj>(1);
  vm->alloc(list_costing(gc::kMinThreshold - room));
  SlotOutcome out = vm->run_to_yield();
  ASSERT_EQ(out.kind, SlotOutcome::Kind::Finished) << out.error;
  EXPECT_EQ(vm->collections(), 1u);
  ASSERT_EQ(vm->stack_size(), 1u);
  ASSERT_TRUE(vm->stack_at(0).is_object());
  EXPECT_TRUE(live(*vm, vm->stack_at(0).as_object()));
  EXPECT_EQ(vm->format_for_print(vm->stack_at(0)), "[]");
}

}  // namespace
}  // namespace vorlu
