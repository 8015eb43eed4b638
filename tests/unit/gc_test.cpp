// Collector: accounting units, the strict threshold and its doubling rule,
// roots, cycles, deep structures and the list-building race.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/vm.hpp"

namespace vorlu {
namespace {

std::unique_ptr<VM> empty_vm(Chunk chunk = {}) { return std::make_unique<VM>(*program_image::load(chunk)); }

bool live(const VM& vm, uint64_t i) { return gc::object_at(vm.heap(), i) != nullptr; }

ListObj list_of(std::vector<Value> items) { return ListObj{std::move(items)}; }

TEST(Gc, ThresholdIsStrictAndFallsBackToItsFloor) {
  auto vm = empty_vm();
  vm->alloc(ListObj{}, gc::kInitialThreshold);  // exactly at the threshold: no collection
  EXPECT_EQ(vm->collections(), 0u);
  EXPECT_EQ(vm->allocated_units(), gc::kInitialThreshold);
  ASSERT_TRUE(live(*vm, 0));

  uint64_t closure = vm->alloc(ClosureObj{}, 1);  // one more unit: collects
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_FALSE(live(*vm, 0));             // unreachable, freed
  EXPECT_TRUE(live(*vm, closure));        // the new object is a root
  EXPECT_EQ(vm->allocated_units(), 1u);
  EXPECT_EQ(vm->gc_threshold(), gc::kInitialThreshold);
  EXPECT_EQ(vm->heap().size(), 2u);               // slots are never reused
}

TEST(Gc, ThresholdDoublesWithTheLiveVolume) {
  auto vm = empty_vm();
  uint64_t kept = vm->alloc(ListObj{}, 900'000);
  vm->push(Value::object(kept));
  vm->alloc(ListObj{}, 50'000);  // garbage
  vm->alloc(ListObj{}, 200'000); // crosses: 1'150'000 units
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_EQ(vm->allocated_units(), 1'100'000u);
  EXPECT_EQ(vm->gc_threshold(), 2'200'000u);
}

TEST(Gc, CyclesAreCollectedAndMarkingTerminates) {
  auto vm = empty_vm();
  // Two lists that hold each other, plus a reachable list that holds a
  // dangling index.
  vm->alloc(list_of({Value::object(1)}), 1);
  vm->alloc(list_of({Value::object(0)}), 1);
  uint64_t rooted = vm->alloc(list_of({Value::object(12345)}), 1);
  vm->push(Value::object(rooted));
  vm->alloc(ListObj{}, gc::kInitialThreshold);
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_FALSE(live(*vm, 0));
  EXPECT_FALSE(live(*vm, 1));
  EXPECT_TRUE(live(*vm, rooted));
  EXPECT_FALSE(vm->heap().box(rooted)->marked);  // marks are cleared after a collection
}

TEST(Gc, DeepChainsAreMarkedWithoutNativeRecursion) {
  auto vm = empty_vm();
  const uint64_t depth = 1'000'000;
  uint64_t last = vm->alloc(ReferenceObj{Value()}, 0);
  for (uint64_t i = 0; i < depth; ++i) last = vm->alloc(ReferenceObj{Value::object(last)}, 0);
  vm->push(Value::object(last));
  vm->alloc(ListObj{}, gc::kInitialThreshold + 1);
  EXPECT_EQ(vm->collections(), 1u);
  for (uint64_t i = 0; i < vm->heap().size(); ++i) EXPECT_TRUE(live(*vm, i)) << i;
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
  vm->alloc(ListObj{}, gc::kInitialThreshold - 1);
  ASSERT_EQ(vm->run_to_yield().kind, SlotOutcome::Kind::Finished);
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_FALSE(live(*vm, 0));  // the garbage
  EXPECT_TRUE(live(*vm, 1));   // the reference, held only by the list
  EXPECT_TRUE(live(*vm, 2));   // the list
  EXPECT_EQ(vm->allocated_units(), 3u);
  EXPECT_EQ(vm->format_for_print(vm->stack_at(0)), "[Object(1)]");
}

TEST(Gc, SweepFreesUnmarkedClearsMarksAndNeverReusesIndices) {
  gc::GcHeap heap;
  heap.add(ClosureObj{}, 1);
  heap.add(ListObj{}, 7);
  gc::mark_value(heap, Value::object(0));
  gc::SweepResult r = gc::sweep(heap);
  EXPECT_EQ(r.freed_objects, 1u);
  EXPECT_EQ(r.freed_units, 7u);
  ASSERT_TRUE(heap.box(0));
  EXPECT_FALSE(heap.box(0)->marked);
  EXPECT_FALSE(heap.box(1));
  r = gc::sweep(heap);  // nothing marked now: the closure goes, the empty slot is not counted again
  EXPECT_EQ(r.freed_objects, 1u);
  EXPECT_EQ(r.freed_units, 1u);
  EXPECT_EQ(heap.add(ReferenceObj{}, 1), 2u);  // a reused box still takes a new index
  EXPECT_EQ(heap.size(), 3u);
}

TEST(Gc, LocalsAndClosureFramesAreRoots) {
  // A closure is called; inside the call its captured list and a local list
  // must survive a collection triggered by the call's own allocation.
  Chunk chunk;
  chunk.constants = {Value::number(0), Value::number(1)};
  using bytecode::make;
  chunk.code = {
      make(OpCode::Jump, 5),
      make(OpCode::Constant, 0), make(OpCode::MakeList),  // 1, 2: an empty list (no units)
      make(OpCode::MakeRef),                              // 3: the collecting allocation
      make(OpCode::Return),                               // 4
      make(OpCode::Constant, 0), make(OpCode::MakeList),  // 5, 6: the captured list
      make(OpCode::MakeClosure, 1, 0, 1),                 // 7
      make(OpCode::Constant, 0), make(OpCode::MakeList),  // 8, 9: a local list
      make(OpCode::SetLocal, 0),                          // 10
      make(OpCode::Call, 0),                              // 11: the closure is popped here
  };
  auto vm = empty_vm(chunk);
  vm->alloc(ListObj{}, gc::kInitialThreshold);
  ASSERT_EQ(vm->run_to_yield().kind, SlotOutcome::Kind::Finished);
  EXPECT_EQ(vm->collections(), 1u);
  EXPECT_FALSE(live(*vm, 0));  // garbage
  EXPECT_TRUE(live(*vm, 1));   // captured list
  EXPECT_TRUE(live(*vm, 2));   // closure, kept by its running call
  EXPECT_TRUE(live(*vm, 3));   // local list
}

}  // namespace
}  // namespace vorlu
