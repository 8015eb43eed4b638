// Virtual machine: the VM's storage and the interpreter loop with the core
// instructions. Calls, closures and capsules live in vm_calls.cpp; error
// handlers and actor instructions in vm_actors.cpp. The decoded instructions
// it runs come from program_image.cpp.
#include "runtime/vm.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <new>
#include <string>

namespace vorlu {

// -- VM storage ---------------------------------------------------------------

namespace {
// The smallest capacity a grown locals array gets. ensure_locals takes the largest of this, the
// requested size and double the current capacity.
constexpr size_t kMinLocals = 4;
}

// code_, consts_ and nconsts_ are raw pointers and a count taken from the image that program_
// holds. They stay valid for as long as this VM keeps its shared_ptr, so the loop can read them
// without going through program_.
VM::VM(std::shared_ptr<const ProgramImage> program)
    : program_(std::move(program)),
      code_(program_->code.data()),
      consts_(program_->chunk.constants.data()),
      nconsts_(program_->chunk.constants.size()) {
  // Both the stack and the locals start in the VM's own inline buffers. Nothing is allocated until
  // a push or a new local goes past kInlineSlots.
  stack_ = inline_stack_;
  sp_ = stack_;
  stack_end_ = stack_ + kInlineSlots;
  locals_ = inline_locals_;
  locals_cap_ = kInlineSlots;
}

// Only arrays that grow_stack or ensure_locals allocated are deleted; the inline buffers belong to
// the object itself. delete[] runs each Value's destructor, so texts still on the stack or in
// locals are released here.
VM::~VM() {
  if (stack_ != inline_stack_) delete[] stack_;
  if (locals_ != inline_locals_) delete[] locals_;
}

// Doubles the capacity and moves the live values [stack_, sp_) into the new array. The loop must
// have written its register sp back to sp_ first, as PUSH and RETURN_VALUE do. Every pointer or
// reference into the old stack is stale afterwards. Example: 64 slots all full gives 128 slots
// with sp_ at fresh + 64.
void VM::grow_stack() {
  size_t n = static_cast<size_t>(sp_ - stack_);
  size_t cap = static_cast<size_t>(stack_end_ - stack_) * 2;
  Value* fresh = new Value[cap];
  for (size_t i = 0; i < n; ++i) fresh[i] = std::move(stack_[i]);
  if (stack_ != inline_stack_) delete[] stack_;
  stack_ = fresh;
  sp_ = fresh + n;
  stack_end_ = fresh + cap;
}

// Grows to at least n slots, to at least double the old capacity, and to at least kMinLocals.
// Example: capacity 8 and n = 9 gives max(9, 16, kMinLocals) = 16. nlocals_ only rises here, never
// falls. Growth moves every slot, so references into locals_ taken before the call are stale after
// it.
void VM::ensure_locals(size_t n) {
  if (n > locals_cap_) {
    size_t cap = std::max({n, locals_cap_ * 2, kMinLocals});
    Value* fresh = new Value[cap];
    for (size_t i = 0; i < nlocals_; ++i) fresh[i] = std::move(locals_[i]);
    if (locals_ != inline_locals_) delete[] locals_;
    locals_ = fresh;
    locals_cap_ = cap;
  }
  if (n > nlocals_) nlocals_ = n;  // slots beyond nlocals_ always hold Vacuum
}

// Clears the slots from n up to nlocals_ so that slots past the count hold Vacuum and no text
// stays referenced, then lowers the count. An n at or above nlocals_ changes nothing.
void VM::truncate_locals(size_t n) {
  for (size_t i = n; i < nlocals_; ++i) locals_[i] = Value();
  if (n < nlocals_) nlocals_ = n;
}

// Pops down to depth n and resets each popped slot to Vacuum, which frees texts no one else holds.
// A depth at or above the current one does nothing.
void VM::truncate_stack(size_t n) {
  Value* target = stack_ + n;
  while (sp_ > target) *--sp_ = Value();
}

// Every ordinary push clears the taint flag. push_external_string is the only push in this file
// that sets it.
void VM::push(Value v) {
  v.set_taint(false);
  if (sp_ == stack_end_) grow_stack();
  *sp_++ = std::move(v);
}

// The one way in this file for a text from outside to reach the stack with its taint flag set. The
// bytes are copied into a new TextRep.
void VM::push_external_string(std::string text) {
  Value v = Value::string(text);
  v.set_taint(true);
  if (sp_ == stack_end_) grow_stack();
  *sp_++ = std::move(v);
}

// Moving out leaves the slot Vacuum, because a moved-from Value becomes Vacuum. Slots above sp_
// therefore hold no text.
Result<Value> VM::pop() {
  if (sp_ == stack_) return std::unexpected(std::string("Stack underflow"));
  return std::move(*--sp_);
}

// The value is popped and consumed even when it is not a string. The caller gets a copy of the
// bytes together with the value's taint flag.
Result<std::pair<std::string, bool>> VM::pop_string() {
  if (sp_ == stack_) return std::unexpected(std::string("Stack underflow"));
  Value v = std::move(*--sp_);
  if (!v.is_string()) return std::unexpected("Expected string, got " + value::debug(v));
  return std::pair<std::string, bool>(std::string(v.as_string()), v.tainted());
}

// Example: k = 7 with only 5 constants gives "Expected string constant at 7, got None". An index
// in range shows the constant in debug form inside Some(...).
std::string VM::name_error(uint64_t k) const {
  std::string shown = k < nconsts_ ? "Some(" + value::debug(consts_[k]) + ")" : std::string("None");
  return "Expected string constant at " + std::to_string(k) + ", got " + shown;
}

// -- the loop -----------------------------------------------------------------

SlotOutcome VM::run_to_yield() {
  // A slice that runs out of memory (a huge list, a runaway allocating loop)
  // or meets any other unexpected exception ends this actor, not the process.
  try {
    // The lines an actor transmits are flushed only on a normal return. A slice that throws skips
    // the flush.
    SlotOutcome outcome = run_loop();
    flush_transmit_output();  // the actor's lines go out before it waits or ends
    return outcome;
  } catch (const std::bad_alloc&) {
    // In fuzzing builds this is also where TextRep::make's byte budget ends a run, since it throws
    // bad_alloc.
    return {SlotOutcome::Kind::Failed, "Out of memory"};
  } catch (const std::exception& e) {
    return {SlotOutcome::Kind::Failed, std::string("Internal error: ") + e.what()};
  }
}

namespace {

// Example: Add of Float 1 and String "a" gives: Add: expected two numbers, got Float(1.0) and
// String("a").
std::string two_numbers(const char* name, const Value& a, const Value& b) {
  return std::string(name) + ": expected two numbers, got " + value::debug(a) + " and " + value::debug(b);
}

// The same absolute tolerance as value::values_equal. Because it is absolute, tiny distinct
// numbers compare equal: |1e-17 - 2e-17| = 1e-17 is below 2.2e-16.
constexpr double kEpsilon = 2.220446049250313e-16;

// The loop's copy of value::is_truthy. NaN != 0.0 holds, so NaN is truthy, while both zeros are
// falsy.
inline bool truthy(const Value& v) {
  switch (v.type()) {
    case ValueType::Float: return v.as_float() != 0.0;
    case ValueType::Boolean: return v.as_bool();
    case ValueType::Vacuum: return false;
    case ValueType::String:
    case ValueType::Object: return true;
  }
  return true;
}

// A Vacuum with static lifetime. The fused cases bind a const reference to it for a local past
// nlocals_, so no temporary with a destructor is alive when they reach NEXT().
const Value kVacuum;

/// float_to_index, inline for the loop.
inline uint64_t to_index(double d) {
  // Example: 3.9 gives 3, -1 and NaN give 0, and 2^64 or more gives UINT64_MAX. Call then clamps
  // the result to the program size through ENTER.
  if (!(d > 0)) return 0;  // also NaN
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// Any opcode other than the three named ones is treated as GreaterEqual. Callers handle Equal and
// NotEqual before they get here.
inline bool compare(uint8_t op, double x, double y) {
  switch (static_cast<OpCode>(op)) {
    case OpCode::Greater: return x > y;
    case OpCode::Less: return x < y;
    case OpCode::LessEqual: return x <= y;
    default: return x >= y;
  }
}

// Any sub-opcode other than Add or Subtract multiplies.
inline double arith(uint8_t op, double x, double y) {
  switch (static_cast<OpCode>(op)) {
    case OpCode::Add: return x + y;
    case OpCode::Subtract: return x - y;
    default: return x * y;
  }
}

// Names a fused record's underlying operation in error texts, such as "Subtract" in two_numbers.
const char* op_name(uint8_t op) { return bytecode::opcode_name(static_cast<OpCode>(op)).data(); }

// Two Floats take the inline tolerance test. Every other pair goes to values_equal, where
// mismatched types are unequal and two Objects never compare equal, even the same index.
inline bool equal(const Value& a, const Value& b) {
  if (a.is_float() && b.is_float()) return std::fabs(a.as_float() - b.as_float()) < kEpsilon;
  return value::values_equal(a, b);
}

}  // namespace

// Computed goto (a jump table of label addresses) unless the build selects the
// portable switch (VORLU_DISPATCH=switch); both run the same cases.
#if defined(__GNUC__) && !defined(VORLU_SWITCH_DISPATCH)
#define VORLU_COMPUTED_GOTO 1
#else
// The switch form below runs the same CASE bodies. Only the way NEXT() reaches the next
// instruction differs.
#define VORLU_COMPUTED_GOTO 0
#endif

// Resumes where the last slice stopped, from ip_ and sp_. base is the innermost frame's first
// local, or 0 at the top level.
SlotOutcome VM::run_loop() {
  const Inst* const code = code_;
  const Inst* ip = code + ip_;
  Value* sp = sp_;
  uint64_t base = frames_.empty() ? 0 : frames_.back().locals_base;
  // Set only by FAIL, then returned as the failure text at fail.
  std::string err;
  // Passed out as the third field of the Failed outcome, so a caller can tell an uncaught default
  // jettison from other failures.
  bool jettisoned = false;  // an uncaught bare jettison is failing the slice

  // The loop keeps ip and sp in registers; SYNC writes them back before any
  // call that reads or changes the VM's state, RELOAD reads them again after.
  // A computed goto leaves a block without running destructors, so no object
  // with a destructor may be alive where a case reaches NEXT(): such objects
  // live in inner blocks that close before it.
#define SYNC() (sp_ = sp, ip_ = static_cast<uint64_t>(ip - code))
// base is recomputed too, because the slow paths may push or pop frames.
#define RELOAD()                                                 \
  do {                                                           \
    sp = sp_;                                                    \
    ip = code + ip_;                                             \
    base = frames_.empty() ? 0 : frames_.back().locals_base;     \
  } while (0)
// Every failure goes through fail, which syncs ip_ and sp_ before returning.
#define FAIL(text)   \
  do {               \
    err = (text);    \
    goto fail;       \
  } while (0)
// Counts the values above the stack's bottom: with one value on the stack, NEED(2) fails as an
// underflow.
#define NEED(n) \
  if (static_cast<size_t>(sp - stack_) < (n)) FAIL("Stack underflow")
// sp is written back before grow_stack because growth reads sp_. The value is
// placement-constructed without destroying the old slot, which is sound only because slots at and
// above sp never hold a counted text.
#define PUSH(expr)                              \
  do {                                          \
    if (sp == stack_end_) {                     \
      sp_ = sp;                                 \
      grow_stack();                             \
      sp = sp_;                                 \
    }                                           \
    new (sp++) Value(expr);                     \
  } while (0)
  // Calls a slow path that works on the synced state.
#define SLOW(call)                     \
  do {                                 \
    SYNC();                            \
    if (auto e_ = (call)) FAIL(std::move(*e_)); \
    RELOAD();                          \
  } while (0)

  // Pushes a frame whose first locals are the n values on top of the stack
  // and continues at entry (clamped to the End sentinel).
#define ENTER(entry, n, closure_idx, upv, receiver_idx, ret)                                   \
  do {                                                                                        \
    if (frames_.size() >= kMaxFrames)                                                         \
      FAIL("Stack overflow: more than " + std::to_string(kMaxFrames) + " nested calls");      \
    size_t n_ = (n);                                                                          \
    NEED(n_);                                                                                 \
    {                                                                                         \
      CallFrame& f_ = frames_.emplace_back();                                                 \
      f_.return_ip = (ret);                                                                   \
      f_.locals_base = nlocals_;                                                              \
      f_.closure = (closure_idx);                                                             \
      f_.upvalues = (upv);                                                                    \
      f_.receiver = (receiver_idx);                                                           \
    }                                                                                         \
    base = nlocals_;                                                                          \
    if (base + n_ <= locals_cap_) nlocals_ = base + n_;                                       \
    else ensure_locals(base + n_);                                                            \
    Value* src_ = sp - n_;                                                                    \
    for (size_t k_ = 0; k_ < n_; ++k_) {                                                      \
      src_[k_].set_taint(false);                                                              \
      new (&locals_[base + k_]) Value(std::move(src_[k_]));                                   \
    }                                                                                         \
    sp = src_;                                                                                \
    ip = code + std::min<uint64_t>((entry), program_->size());                                \
  } while (0)

  // Leaves the innermost frame and pushes v (flag 0) as the call's result.
#define RETURN_VALUE(v)                                                                        \
  do {                                                                                        \
    (v).set_taint(false);                                                                     \
    CallFrame& f_ = frames_.back();                                                           \
    ip = code + f_.return_ip;                                                                 \
    for (size_t i_ = f_.locals_base; i_ < nlocals_; ++i_) locals_[i_] = Value();              \
    nlocals_ = f_.locals_base;                                                                \
    frames_.pop_back();                                                                       \
    /* An explore block entered in the returning frame and never left ends                 \
       with it: its divert code belongs to a frame that no longer exists. */                  \
    while (!handlers_.empty() && handlers_.back().frames_len > frames_.size()) handlers_.pop_back(); \
    if (sp == stack_end_) {                                                                   \
      sp_ = sp;                                                                               \
      grow_stack();                                                                           \
      sp = sp_;                                                                               \
    }                                                                                         \
    new (sp++) Value(std::move(v));                                                           \
    base = frames_.empty() ? 0 : frames_.back().locals_base;                                  \
  } while (0)

  // Builds for fuzzing count every dispatch against the VM's step budget,
  // and look at the clock every 256 steps.
#if VORLU_STEP_LIMIT
#define COUNT_STEP()                                                                                 \
  if (steps_left == 0 || ((steps_left & 255) == 0 && waiting::now_ns() > step_deadline_ns)) {        \
    FAIL("Step limit reached");                                                                     \
  } else                                                                                            \
    --steps_left
#else
// Outside fuzzing builds no steps are counted.
#define COUNT_STEP() (void)0
#endif

#if VORLU_COMPUTED_GOTO
  // One label address per internal opcode, in the order of bytecode.def followed by
  // internal_ops.def. That order must match the numbering of the Op values that index this table.
  static const void* const kLabels[] = {
#define OPCODE(name, operands, tag, pops, pushes, flow) &&L_##name,
#include "runtime/bytecode.def"
#undef OPCODE
#define GUARD(name) &&L_##name,
#define FUSED(name, run) &&L_##name,
#include "runtime/internal_ops.def"
#undef GUARD
#undef FUSED
  };
  // Catches a mismatch between this table and kOpCount, such as a GUARD or FUSED entry added
  // without a label.
  static_assert(std::size(kLabels) == kOpCount, "one label per instruction");
// Each case becomes a label. A case's body must not fall through into the next label.
#define CASE(name) L_##name:
// The current record is fetched and ip advanced before the jump, so inside every case ip[-1] is
// the record being run and ip is the one after it.
#define NEXT()  \
  do {           \
    COUNT_STEP(); \
    goto *kLabels[static_cast<int>((ip++)->op)]; \
  } while (0)
// Enters the loop by dispatching the first record.
#define DISPATCH() NEXT()
  // Starts at ip, the record the last slice stopped on.
  DISPATCH();
#else
#define CASE(name) case Op::name:
// Jumps to the end of the for body, which loops back to count a step and dispatch.
#define NEXT() goto next
// Empty here: the for loop below does the dispatching.
#define DISPATCH()
  // Each pass runs one record. Only return and goto fail leave the loop.
  for (;;) {
    // Counts the step before the fetch, as the computed-goto NEXT() does.
    COUNT_STEP();
    switch ((ip++)->op) {
#endif
  {
    // PUSH copies the constant. A text owned by the chunk is immortal, so copying it changes no
    // count.
    CASE(Constant) {
      PUSH(consts_[ip[-1].a]);
      NEXT();
    }
    // ip - 1 - code is this record's position. Error texts use it to index chunk.code and show the
    // operand as it was written there.
    CASE(BadConstant) {
      FAIL("Bad constant index " + std::to_string(program_->chunk.code[ip - 1 - code].operands[0]));
    }
    CASE(BadName) {
      FAIL(name_error(program_->chunk.code[ip - 1 - code].operands[0]));
    }
    CASE(BadOpcode) {
      FAIL("Bad instruction " + std::to_string(static_cast<int>(program_->chunk.code[ip - 1 - code].op)));
    }
    CASE(BadMatchConst) {
      FAIL("MatchConst: bad const " + std::to_string(program_->chunk.code[ip - 1 - code].operands[0]));
    }
    // A local past nlocals_ reads as Vacuum, not as an error. PUSH copies the slot as it is, taint
    // flag included.
    CASE(GetLocal) {
      uint64_t i = base + ip[-1].a;
      if (i < nlocals_) PUSH(locals_[i]);
      else PUSH(Value());
      NEXT();
    }
    // Slots at or past kMaxLocalSlot fail before any growth, so a huge operand cannot force a huge
    // allocation. The move carries the value's taint flag into the slot.
    CASE(SetLocal) {
      NEED(1);
      uint32_t slot = ip[-1].a;
      if (slot >= kMaxLocalSlot) FAIL("SetLocal: slot " + std::to_string(program_->chunk.code[ip - 1 - code].operands[0]) + " is out of range");
      uint64_t i = base + slot;
      if (i >= nlocals_) ensure_locals(i + 1);
      locals_[i] = std::move(*--sp);
      NEXT();
    }
    // Stores a copy of the top of the stack and leaves the top in place. An empty stack stores
    // Vacuum.
    CASE(SetLocalKeep) {
      uint32_t slot = ip[-1].a;
      if (slot >= kMaxLocalSlot) FAIL("SetLocalKeep: slot " + std::to_string(program_->chunk.code[ip - 1 - code].operands[0]) + " is out of range");
      uint64_t i = base + slot;
      if (i >= nlocals_) ensure_locals(i + 1);
      locals_[i] = sp == stack_ ? Value() : sp[-1];
      NEXT();
    }
    // Popping an empty stack does nothing rather than failing.
    CASE(Pop) {
      if (sp != stack_) *--sp = Value();
      NEXT();
    }
    // Unlike GetLocal, the copy's taint flag is cleared. An empty stack pushes Vacuum.
    CASE(Dup) {
      if (sp == stack_) {
        PUSH(Value());
      } else {
        Value copy = sp[-1];
        copy.set_taint(false);
        PUSH(std::move(copy));
      }
      NEXT();
    }
    CASE(Add) {
      NEED(2);
      Value& a = sp[-2];
      Value& b = sp[-1];
      if (a.is_float() && b.is_float()) [[likely]] {
        // The result's flag is the OR of the operands' flags, and a Float never
        // carries the flag: only text from outside is marked, and Add of two
        // Floats is the only operation that passes a flag on to a new Float.
        // Writing the constant 0 lets the type and flag go out in one store.
        a = Value::number(a.as_float() + b.as_float());
        // The popped operand was a Float, so it holds nothing to release.
        --sp;
        NEXT();
      }
      FAIL(two_numbers("Add", a, b));
    }
// Defines a case that binds x and y for expr. It behaves like Add, failing with the instruction's
// own name.
#define ARITH(name, expr)                                 \
  CASE(name) {                                            \
    NEED(2);                                              \
    Value& a = sp[-2];                                    \
    Value& b = sp[-1];                                    \
    if (a.is_float() && b.is_float()) [[likely]] {        \
      double x = a.as_float(), y = b.as_float();          \
      a = Value::number(expr);                            \
      --sp;                                               \
      NEXT();                                             \
    }                                                     \
    FAIL(two_numbers(#name, a, b));                       \
  }
    ARITH(Subtract, x - y)
    ARITH(Multiply, x * y)
    CASE(Divide) {
      // Divide stays out of ARITH because it needs the zero check.
      NEED(2);
      Value& a = sp[-2];
      Value& b = sp[-1];
      if (a.is_float() && b.is_float()) [[likely]] {
        double x = a.as_float(), y = b.as_float();
        // y == 0.0 also holds for -0.0, so division by zero never produces an infinity here.
        if (y == 0.0) FAIL("Division by zero");
        a = Value::number(x / y);
        --sp;
        NEXT();
      }
      FAIL(two_numbers("Divide", a, b));
    }
// A NaN operand makes all four comparisons false.
#define COMPARE(name, op)                                          \
  CASE(name) {                                                     \
    NEED(2);                                                       \
    Value& a = sp[-2];                                             \
    Value& b = sp[-1];                                             \
    if (a.is_float() && b.is_float()) [[likely]] {                 \
      a = Value::boolean(a.as_float() op b.as_float());            \
      --sp;                                                        \
      NEXT();                                                      \
    }                                                              \
    FAIL(two_numbers(#name, a, b));                                \
  }
    COMPARE(Greater, >)
    COMPARE(Less, <)
    COMPARE(LessEqual, <=)
    COMPARE(GreaterEqual, >=)
    CASE(Equal) {
      // Operands of any types may be compared. The top slot is reset before the result is written
      // so that a text it holds is released.
      NEED(2);
      bool r = equal(sp[-2], sp[-1]);
      sp[-1] = Value();
      sp[-2] = Value::boolean(r);
      --sp;
      NEXT();
    }
    CASE(NotEqual) {
      NEED(2);
      bool r = !equal(sp[-2], sp[-1]);
      sp[-1] = Value();
      sp[-2] = Value::boolean(r);
      --sp;
      NEXT();
    }
    // The operand is an absolute record index.
    CASE(Jump) {
      ip = code + ip[-1].a;
      NEXT();
    }
    // The condition is always popped and released, whether or not the jump is taken.
    CASE(JumpIfFalse) {
      NEED(1);
      --sp;
      bool t = truthy(*sp);
      *sp = Value();
      if (!t) ip = code + ip[-1].a;
      NEXT();
    }
    // The operand is the number of arguments below the callee.
    CASE(Call) {
      // Fast paths for a well-formed call; every error goes through op_call.
      uint32_t argc = ip[-1].a;
      // UINT32_MAX and an empty stack always take op_call.
      if (sp != stack_ && argc != UINT32_MAX) {
        Value& callee = sp[-1];
        if (callee.is_float()) {
          // A Float callee is a code address truncated by to_index: 12.7 enters at 12. Its
          // argument count is not checked against anything.
          uint64_t entry = to_index(callee.as_float());
          --sp;
          // The return address is the record after this Call, because ip has already moved past
          // it.
          ENTER(entry, argc, kNoIndex, nullptr, kNoIndex, static_cast<uint64_t>(ip - code));
          NEXT();
        }
        if (callee.is_object()) {
          uint64_t idx = callee.as_object();
          gc::HeapObject* o = gc::object_at(heap_, idx);
          auto* c = o ? std::get_if<ClosureObj>(o) : nullptr;
          // The closure's arity must match and argc values must lie beneath it. Otherwise op_call
          // reports the error.
          if (c && c->param_count == argc && static_cast<size_t>(sp - 1 - stack_) >= argc) {
            --sp;
            ENTER(c->ip, argc, idx, &c->upvalues, kNoIndex, static_cast<uint64_t>(ip - code));
            NEXT();
          }
        }
      }
      SLOW(op_call(argc));
      NEXT();
    }
    // Inside a frame the popped value becomes the call's result through RETURN_VALUE.
    CASE(Return) {
      NEED(1);
      if (frames_.empty()) {  // top level: nothing takes the value, so it must not pile up in a loop
        *--sp = Value();
        NEXT();
      }
      {
        Value v(std::move(*--sp));
        RETURN_VALUE(v);
      }
      NEXT();
    }
    // The operand is the local to return.
    CASE(ReturnLocal) {
      if (frames_.empty()) {  // top level: GetLocal then Return, which drops the value again
        // Skips the record after this one.
        ip += 1;
        NEXT();
      }
      {
        uint64_t i = base + ip[-1].a;
        // The local is copied, not moved, because RETURN_VALUE clears the frame's locals right
        // after.
        Value v = i < nlocals_ ? locals_[i] : Value();
        RETURN_VALUE(v);
      }
      NEXT();
    }
    CASE(MakeList) {
      SLOW(op_make_list());
      NEXT();
    }
    // The fast path needs an in-range Float index on a list object. Every other case, including an
    // index past the end, goes to op_list_get.
    CASE(ListGet) {
      if (sp - stack_ >= 2 && sp[-1].is_float() && sp[-2].is_object()) {
        gc::HeapObject* o = gc::object_at(heap_, sp[-2].as_object());
        if (auto* l = o ? std::get_if<ListObj>(o) : nullptr) {
          uint64_t i = to_index(sp[-1].as_float());
          if (i < l->items.size()) {
            // sp[-2] held only an object index, so overwriting it releases no text. The popped
            // index is a Float.
            sp[-2] = l->items[i];  // stored with flag 0
            --sp;
            NEXT();
          }
        }
      }
      SLOW(op_list_get());
      NEXT();
    }
    // The state is synced first because the system port pops arguments and pushes the result
    // through the VM.
    CASE(Syscall) {
      SYNC();
      bool waiting = false;
      // A failing call is raised as a jettison carrying its error text. Only when no handler takes
      // it does the slice fail.
      if (auto e = op_syscall(static_cast<SyscallKind>(ip[-1].a), waiting)) {
        if (!raise(Value::string(*e))) FAIL(std::move(*e));
      }
      if (waiting) {
        // Because ip_ is backed up by one, the call is made again when the actor resumes.
        ip_ -= 1;  // resume at this Syscall
        return {SlotOutcome::Kind::Waiting, {}};
      }
      RELOAD();
      NEXT();
    }
    // Only a capsule takes the fast path. A field it lacks reads as Vacuum instead of failing.
    CASE(GetProperty) {
      if (sp != stack_ && sp[-1].is_object()) {
        gc::HeapObject* o = gc::object_at(heap_, sp[-1].as_object());
        if (auto* c = o ? std::get_if<CapsuleObj>(o) : nullptr) {
          Value* field = find_field(*c, consts_[ip[-1].a].as_string());
          sp[-1] = field ? *field : Value();  // fields are stored with flag 0
          NEXT();
        }
      }
      SLOW(op_get_property(ip[-1].a));
      NEXT();
    }
    // The fast path only replaces a field that already exists. A missing field or a receiver that
    // is not a capsule goes to op_set_property.
    CASE(SetProperty) {
      if (sp - stack_ >= 2 && sp[-2].is_object()) {
        gc::HeapObject* o = gc::object_at(heap_, sp[-2].as_object());
        if (auto* c = o ? std::get_if<CapsuleObj>(o) : nullptr) {
          if (Value* field = find_field(*c, consts_[ip[-1].a].as_string())) {
            *field = std::move(sp[-1]);
            field->set_taint(false);
            // A text stored in an existing object counts toward the next
            // collection as a new object's would.
            if (field->is_string()) [[unlikely]] charge_bytes(gc::held_bytes(*field));
            --sp;
            // After the pop the capsule itself stays on top as the instruction's result, with its
            // flag cleared.
            sp[-1].set_taint(false);
            NEXT();
          }
        }
      }
      SLOW(op_set_property(ip[-1].a));
      NEXT();
    }
    // The whole raw record is passed, because a closure's operands are read there.
    CASE(MakeClosure) {
      SLOW(op_make_closure(program_->chunk.code[ip - 1 - code]));
      NEXT();
    }
    CASE(GetUpvalue) {
      // At the top level, or for an index past the list, the result is Vacuum.
      const std::vector<Value>* upv = frames_.empty() ? nullptr : frames_.back().upvalues;
      uint32_t i = ip[-1].a;
      if (upv && i < upv->size()) {
        Value copy = (*upv)[i];
        copy.set_taint(false);
        PUSH(std::move(copy));
      } else {
        PUSH(Value());
      }
      NEXT();
    }
    // At the top level there are no upvalues, and the value is simply dropped.
    CASE(SetUpvalue) {
      NEED(1);
      if (!frames_.empty()) {
        Value v = std::move(*--sp);
        v.set_taint(false);
        CallFrame& f = frames_.back();
        // Copy on write: the first write in a frame copies the closure's upvalues into a vector
        // the frame owns. From then on the frame reads and writes the copy and the ClosureObj is
        // left unchanged.
        if (!f.own_upvalues) {
          f.own_upvalues = std::make_unique<std::vector<Value>>(f.upvalues ? *f.upvalues : std::vector<Value>{});
          f.upvalues = f.own_upvalues.get();
        }
        uint32_t i = ip[-1].a;
        // An index past the list drops the value silently.
        if (i < f.own_upvalues->size()) (*f.own_upvalues)[i] = std::move(v);
      } else {
        *--sp = Value();
      }
      NEXT();
    }
    CASE(NewCapsule) {
      SLOW(op_new_capsule(ip[-1].a));
      NEXT();
    }
    // Self is local 0 of the current frame. Outside any frame it is the first top-level local.
    CASE(GetSelf) {
      if (base < nlocals_) {
        Value copy = locals_[base];
        copy.set_taint(false);
        PUSH(std::move(copy));
      } else {
        PUSH(Value());
      }
      NEXT();
    }
    // Operand a names the method and b is the argument count.
    CASE(CallMethod) {
      // A call site that saw the receiver's class before enters the cached
      // method directly; everything else goes through op_call_method.
      uint64_t argc = ip[-1].b;
      // Since ip is already past this record, site is both the cache key and the return address.
      uint64_t site = static_cast<uint64_t>(ip - code);
      if (!method_cache_.empty() && static_cast<uint64_t>(sp - stack_) > argc) {
        // The receiver sits below the argc arguments.
        const Value& recv = sp[-static_cast<ptrdiff_t>(argc) - 1];
        // The cache is direct-mapped by site modulo kCacheSize. An entry counts only if it belongs
        // to this site and has the current class_epoch_.
        const MethodCache& entry = method_cache_[site % kCacheSize];
        if (recv.is_object() && entry.site == site && entry.epoch == class_epoch_) {
          uint64_t idx = recv.as_object();
          gc::HeapObject* o = gc::object_at(heap_, idx);
          auto* c = o ? std::get_if<CapsuleObj>(o) : nullptr;
          if (c && same_text(c->class_name, entry.class_name)) {
            // The receiver and its arguments, argc + 1 values, become the callee's first locals,
            // so the receiver is self in local 0.
            ENTER(entry.address, argc + 1, kNoIndex, nullptr, idx, site);
            NEXT();
          }
        }
      }
      SLOW(op_call_method(ip[-1].a, argc, false));
      NEXT();
    }
    // super calls always take the slow path and have no cache.
    CASE(CallSuper) {
      SLOW(op_call_method(ip[-1].a, ip[-1].b, true));
      NEXT();
    }
    CASE(MakeRef) {
      // The value is popped before alloc, and the new reference's index is pushed in its place.
      NEED(1);
      SYNC();
      {
        Value v = std::move(*--sp_);
        v.set_taint(false);
        uint64_t idx = alloc(ReferenceObj{std::move(v)});
        *sp_++ = Value::object(idx);
      }
      RELOAD();
      NEXT();
    }
    // Defining a class has no error path in the loop.
    CASE(DefineClass) {
      op_define_class(ip[-1].a);
      NEXT();
    }
    CASE(PushHandler) {
      // Saves the divert target together with the stack depth, local count and frame depth. raise
      // unwinds to these values, and RETURN_VALUE drops records whose frame depth is gone.
      handlers_.push_back(HandlerRecord{ip[-1].a, static_cast<uint64_t>(sp - stack_), nlocals_, frames_.size()});
      NEXT();
    }
    CASE(PopHandler) {
      // A PopHandler with no handler does nothing.
      if (!handlers_.empty()) handlers_.pop_back();
      NEXT();
    }
    CASE(Jettison) {
      // The text is built before raise takes the value. Example: jettison 3 fails with
      // "Jettisoned: Float(3.0)". Only a string equal to kDefaultJettison counts as bare.
      NEED(1);
      {
        Value v = std::move(*--sp);
        v.set_taint(false);
        SYNC();
        std::string text = v.is_string() ? std::string(v.as_string()) : "Jettisoned: " + value::debug(v);
        bool bare = v.is_string() && v.as_string() == kDefaultJettison;
        if (!raise(std::move(v))) {
          jettisoned = bare;
          FAIL(std::move(text));
        }
      }
      RELOAD();
      NEXT();
    }
    CASE(JettisonDefault) {
      // Like a bare Jettison of kDefaultJettison, without a value on the stack.
      SYNC();
      if (!raise(Value::string(kDefaultJettison))) {
        jettisoned = true;
        FAIL(std::string(kDefaultJettison));
      }
      RELOAD();
      NEXT();
    }
    // The subject is replaced by the boolean result, so the match consumes it.
    CASE(MatchConst) {
      NEED(1);
      bool r = equal(sp[-1], consts_[ip[-1].a]);
      sp[-1] = Value::boolean(r);
      NEXT();
    }
    // A non-object, a freed index or a non-capsule all give false.
    CASE(MatchCapsule) {
      NEED(1);
      bool r = false;
      if (sp[-1].is_object()) {
        if (const gc::HeapObject* o = gc::object_at(heap_, sp[-1].as_object())) {
          if (const auto* c = std::get_if<CapsuleObj>(o)) r = same_text(c->class_name, consts_[ip[-1].a].as_string());
        }
      }
      sp[-1] = Value::boolean(r);
      NEXT();
    }
    // The whole raw record is passed, for op_spawn reads its operands.
    CASE(Spawn) {
      SLOW(op_spawn(program_->chunk.code[ip - 1 - code]));
      NEXT();
    }
    CASE(Send) {
      SLOW(op_send());
      NEXT();
    }
    // Blocked, unlike the Syscall's Waiting, means the actor waits for a message. The Receive runs
    // again when it resumes.
    CASE(Receive) {
      SYNC();
      bool blocked = false;
      if (auto e = op_receive(blocked)) FAIL(std::move(*e));
      if (blocked) {
        ip_ -= 1;  // resume at this Receive
        return {SlotOutcome::Kind::Blocked, {}};
      }
      RELOAD();
      NEXT();
    }
    // ip_ is left past Halt.
    CASE(Halt) {
      SYNC();
      return {SlotOutcome::Kind::Finished, {}};
    }
    // -- fused forms --
    CASE(SetLocalDrop) {
      // Does what SetLocal does under SetLocal's error text.
      NEED(1);
      uint32_t slot = ip[-1].a;
      if (slot >= kMaxLocalSlot) FAIL("SetLocal: slot " + std::to_string(program_->chunk.code[ip - 1 - code].operands[0]) + " is out of range");
      uint64_t i = base + slot;
      if (i >= nlocals_) ensure_locals(i + 1);
      locals_[i] = std::move(*--sp);
      // The fused record takes the place of this SetLocal and the two records after it, which are
      // skipped.
      ip += 2;
      NEXT();
    }
    // The constant operand is in.num. A failure names the underlying operation and shows the
    // constant as a Float.
    CASE(LocalConstArith) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a;
      const Value& a = i < nlocals_ ? locals_[i] : kVacuum;
      if (a.is_float()) [[likely]] {
        PUSH(Value::number(arith(in.sub, a.as_float(), in.num)));  // flag 0: see Add
        ip += 2;
        NEXT();
      }
      FAIL(two_numbers(op_name(in.sub), a, Value::number(in.num)));
    }
    // Pushes the result of two locals under in.sub, then skips the two records it replaces.
    CASE(LocalLocalArith) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a, j = base + in.c;
      const Value& a = i < nlocals_ ? locals_[i] : kVacuum;
      const Value& b = j < nlocals_ ? locals_[j] : kVacuum;
      if (a.is_float() && b.is_float()) [[likely]] {
        PUSH(Value::number(arith(in.sub, a.as_float(), b.as_float())));  // flag 0: see Add
        ip += 2;
        NEXT();
      }
      FAIL(two_numbers(op_name(in.sub), a, b));
    }
    // Both operands are popped and released whatever the result. True skips one record and false
    // jumps to in.c.
    CASE(CompareJump) {
      NEED(2);
      const Inst& in = ip[-1];
      bool r;
      if (in.sub == static_cast<uint8_t>(OpCode::Equal)) {
        r = equal(sp[-2], sp[-1]);
      } else if (in.sub == static_cast<uint8_t>(OpCode::NotEqual)) {
        r = !equal(sp[-2], sp[-1]);
      } else {
        if (!sp[-2].is_float() || !sp[-1].is_float()) FAIL(two_numbers(op_name(in.sub), sp[-2], sp[-1]));
        r = compare(in.sub, sp[-2].as_float(), sp[-1].as_float());
      }
      sp[-1] = Value();
      sp[-2] = Value();
      sp -= 2;
      ip = r ? ip + 1 : code + in.c;
      NEXT();
    }
    // A local that is not a Float is never equal to the constant. Ordering comparisons on it fail.
    // True goes to in.d, false to in.c.
    CASE(LocalConstCompareJump) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a;
      const Value& a = i < nlocals_ ? locals_[i] : kVacuum;
      bool r;
      if (a.is_float()) [[likely]] {
        double x = a.as_float();
        if (in.sub == static_cast<uint8_t>(OpCode::Equal)) r = std::fabs(x - in.num) < kEpsilon;
        else if (in.sub == static_cast<uint8_t>(OpCode::NotEqual)) r = !(std::fabs(x - in.num) < kEpsilon);
        else r = compare(in.sub, x, in.num);
      } else if (in.sub == static_cast<uint8_t>(OpCode::Equal)) {
        r = false;
      } else if (in.sub == static_cast<uint8_t>(OpCode::NotEqual)) {
        r = true;
      } else {
        FAIL(two_numbers(op_name(in.sub), a, Value::number(in.num)));
      }
      ip = code + (r ? in.d : in.c);
      NEXT();
    }
    // Any value types may be tested for equality. Ordering needs two Floats. True goes to in.b,
    // false to in.c.
    CASE(LocalLocalCompareJump) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a, j = base + in.d;
      const Value& a = i < nlocals_ ? locals_[i] : kVacuum;
      const Value& b = j < nlocals_ ? locals_[j] : kVacuum;
      bool r;
      if (in.sub == static_cast<uint8_t>(OpCode::Equal)) {
        r = equal(a, b);
      } else if (in.sub == static_cast<uint8_t>(OpCode::NotEqual)) {
        r = !equal(a, b);
      } else {
        if (!a.is_float() || !b.is_float()) FAIL(two_numbers(op_name(in.sub), a, b));
        r = compare(in.sub, a.as_float(), b.as_float());
      }
      ip = code + (r ? in.b : in.c);
      NEXT();
    }
    // Enters in.c with in.a arguments. The return lands after the record that follows, which this
    // record also covers.
    CASE(ConstCall) {
      const Inst& in = ip[-1];
      ENTER(in.c, in.a, kNoIndex, nullptr, kNoIndex, static_cast<uint64_t>(ip + 1 - code));
      NEXT();
    }
    // Reads local in.a, applies in.sub with in.num, stores in local in.d and skips the five
    // records covered.
    CASE(LocalConstArithStore) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a;
      const Value& a = i < nlocals_ ? locals_[i] : kVacuum;
      if (!a.is_float()) [[unlikely]]
        FAIL(two_numbers(op_name(in.sub), a, Value::number(in.num)));
      // r is computed before ensure_locals, because growth would leave the reference a pointing at
      // freed storage.
      double r = arith(in.sub, a.as_float(), in.num);
      uint64_t j = base + in.d;
      if (j >= nlocals_) ensure_locals(j + 1);
      locals_[j] = Value::number(r);  // flag 0: see Add
      ip += 5;
      NEXT();
    }
    // The same as above with a second local in.c in place of the constant.
    CASE(LocalLocalArithStore) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a, k = base + in.c;
      const Value& a = i < nlocals_ ? locals_[i] : kVacuum;
      const Value& b = k < nlocals_ ? locals_[k] : kVacuum;
      if (!a.is_float() || !b.is_float()) [[unlikely]]
        FAIL(two_numbers(op_name(in.sub), a, b));
      double r = arith(in.sub, a.as_float(), b.as_float());
      uint64_t j = base + in.d;
      if (j >= nlocals_) ensure_locals(j + 1);
      locals_[j] = Value::number(r);  // flag 0: see Add
      ip += 5;
      NEXT();
    }
    // The fast path needs list local in.a and an in-range Float index in local in.c. The element
    // is pushed and the two indexing records are skipped.
    CASE(LocalLocalIndex) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a, k = base + in.c;
      if (i < nlocals_ && k < nlocals_ && locals_[i].is_object() && locals_[k].is_float()) {
        gc::HeapObject* o = gc::object_at(heap_, locals_[i].as_object());
        if (auto* l = o ? std::get_if<ListObj>(o) : nullptr) {
          uint64_t n = to_index(locals_[k].as_float());
          if (n < l->items.size()) {
            PUSH(l->items[n]);  // stored with flag 0
            ip += 2;
            NEXT();
          }
        }
      }
      // Anything unusual: do the first GetLocal and let the next two records
      // run as they are, with their own error texts.
      PUSH(i < nlocals_ ? locals_[i] : Value());
      NEXT();
    }
    // Copies local in.a into in.c and skips three records. A source past nlocals_ copies Vacuum.
    // The source is read after the growth, so it is never read from freed storage.
    CASE(LocalCopy) {
      const Inst& in = ip[-1];
      uint64_t i = base + in.a, j = base + in.c;
      if (j >= nlocals_) ensure_locals(j + 1);
      locals_[j] = i < nlocals_ ? locals_[i] : Value();  // the flag travels with the value
      ip += 3;
      NEXT();
    }
    // Two Floats from the stack are combined, the result goes into local in.a, and three records
    // are skipped.
    CASE(ArithStore) {
      NEED(2);
      const Inst& in = ip[-1];
      if (!sp[-2].is_float() || !sp[-1].is_float()) [[unlikely]]
        FAIL(two_numbers(op_name(in.sub), sp[-2], sp[-1]));
      double r = arith(in.sub, sp[-2].as_float(), sp[-1].as_float());
      sp -= 2;  // two Floats: nothing to release
      uint64_t j = base + in.a;
      if (j >= nlocals_) ensure_locals(j + 1);
      locals_[j] = Value::number(r);  // flag 0: see Add
      ip += 3;
      NEXT();
    }
    // Reads a field of self in one step and skips the GetProperty record that follows.
    CASE(SelfProperty) {
      if (base < nlocals_ && locals_[base].is_object()) {
        gc::HeapObject* o = gc::object_at(heap_, locals_[base].as_object());
        if (auto* c = o ? std::get_if<CapsuleObj>(o) : nullptr) {
          Value* field = find_field(*c, consts_[ip[-1].a].as_string());
          PUSH(field ? *field : Value());  // fields are stored with flag 0
          ip += 1;
          NEXT();
        }
      }
      // Not a capsule: push self as GetSelf does and let GetProperty report.
      if (base < nlocals_) {
        PUSH(locals_[base]);
        sp[-1].set_taint(false);
      } else {
        PUSH(Value());
      }
      NEXT();
    }
    // The sentinel that a clamped or out-of-range entry reaches.
    CASE(End) {
      SYNC();
      ip_ -= 1;  // stay on the sentinel: a later slice finishes at once
      return {SlotOutcome::Kind::Finished, {}};
    }
  }
#if !VORLU_COMPUTED_GOTO
    }
  next:;
  }
#endif

// Syncing here leaves ip_ just past the failing record and sp_ at its depth.
fail:
  SYNC();
  // jettisoned is true only for a default jettison that no handler took.
  return {SlotOutcome::Kind::Failed, std::move(err), jettisoned};

#undef SYNC
#undef RELOAD
#undef FAIL
#undef NEED
#undef PUSH
#undef SLOW
#undef ENTER
#undef RETURN_VALUE
#undef CASE
#undef NEXT
#undef DISPATCH
#undef COUNT_STEP
#undef ARITH
#undef COMPARE
}

}  // namespace vorlu
