// Virtual machine: the VM that runs one actor (stack, local slots, frames,
// heap, error handlers, class tables), with the operations the scheduler and
// the system calls use.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/bytecode.hpp"
#include "runtime/chunk.hpp"
#include "runtime/gc.hpp"
#include "runtime/actor_port.hpp"
#include "runtime/program_image.hpp"
#include "runtime/system_port.hpp"
#include "runtime/value.hpp"
#include "runtime/waiting.hpp"

namespace vorlu {

/// What the system calls keep for one actor (host/sockets.hpp: the TCP
/// sockets it opened). Destroyed with the actor's VM through this virtual
/// destructor, so the runtime ends an actor without knowing the host.
class ActorResources {
 public:
  virtual ~ActorResources() = default;
};

// -- VM records ---------------------------------------------------------------

/// The result of one slice of an actor.
struct SlotOutcome {
  /// Blocked: in receive on an empty mailbox. Waiting: in a system call
  /// that waits for the outside world (VM::pending_wait says for what).
  enum class Kind { Finished, Blocked, Waiting, Failed } kind = Kind::Finished;
  std::string error;  // the runtime error text, for Failed
  /// Failed by a bare jettison (kDefaultJettison) that nobody caught: the
  /// actor ends without an error line.
  bool jettisoned = false;
};

inline constexpr uint64_t kNoIndex = UINT64_MAX;

/// Byte equality of two short texts (names), without a library call.
inline bool same_text(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++p, ++q)
    if (*p != *q) return false;
  return true;
}

/// The capsule's field of that name, or null.
inline Value* find_field(CapsuleObj& c, std::string_view name) {
  for (auto& [k, v] : c.fields)
    if (same_text(k, name)) return &v;
  return nullptr;
}

/// One active call. Closure calls read the closure's captured values in place
/// (the closure is kept alive by the frame); a write to a captured value
/// gives the frame a private copy first, so the closure itself never changes.
/// Padded to 64 bytes so that counting frames is a shift, not a division;
/// padded rather than over-aligned, because an over-aligned frame list is
/// an aligned allocation, which costs every actor twice its size in memory.
struct CallFrame {
  uint64_t return_ip = 0;
  uint64_t locals_base = 0;
  uint64_t receiver = kNoIndex;  // heap index of the receiver of a method call
  uint64_t closure = kNoIndex;   // heap index of the called closure
  const std::vector<Value>* upvalues = nullptr;  // the closure's values, or own_upvalues
  std::unique_ptr<std::vector<Value>> own_upvalues;
  uint64_t padding_[2] = {};
};
static_assert(sizeof(CallFrame) == 64);

/// One active explore block.
struct HandlerRecord {
  uint64_t catch_ip = 0;
  uint64_t stack_len = 0;
  uint64_t locals_len = 0;
  uint64_t frames_len = 0;
};

/// Nested calls beyond this depth fail the actor instead of exhausting memory.
inline constexpr size_t kMaxFrames = 100'000;

// -- VM -----------------------------------------------------------------------

/// Runs one actor. Used by one thread at a time.
class VM {
 public:
  explicit VM(std::shared_ptr<const ProgramImage> program);
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  /// Runs until the actor finishes, blocks in receive on an empty mailbox,
  /// waits in a system call, or fails. A Blocked VM resumes at the pending
  /// receive on the next call, a Waiting one at the pending system call.
  /// A system call waits only under a scheduler whose port parks waits;
  /// otherwise it waits on the calling thread.
  SlotOutcome run_to_yield();

  /// What the system call of a Waiting slice waits for; the scheduler may
  /// move its job out.
  WaitFor& pending_wait() { return pending_->wait; }

  /// Makes the VM start the function at entry with args as its first locals;
  /// its final return ends the actor.
  void prepare_for_spawn(uint64_t entry, std::vector<Value> args);

  /// The runtime hosting this VM as an actor; null for a VM that runs alone
  /// (the class prelude), on which the actor instructions fail.
  ActorPort* actor_port = nullptr;

#if VORLU_STEP_LIMIT
  /// Builds for fuzzing only: a slice fails with "Step limit reached" when
  /// this many instructions have run, so that any program can be run.
  uint64_t steps_left = UINT64_MAX;
  /// Builds for fuzzing only: and when the steady clock (waiting::now_ns)
  /// passes this, since a few steps can take long (a system call formatting
  /// hundreds of numbers, a collection of a large heap).
  int64_t step_deadline_ns = INT64_MAX;
#endif

  // -- used by the system calls --
  void push(Value v);                               // taint 0
  void push_external_string(std::string text);      // taint 1
  /// Text and its taint; "Stack underflow" / "Expected string, got {}".
  Result<std::pair<std::string, bool>> pop_string();
  Result<Value> pop();                              // "Stack underflow"; keeps the taint bit
  /// Makes the running system call wait: it has popped its arguments and
  /// pushes nothing now; `call` goes on when call->wait is over.
  void wait_for(std::unique_ptr<PendingCall> call) { pending_ = std::move(call); }
  /// What the system calls keep for this actor (sys::sockets_of makes its
  /// TCP sockets on the first network call); released when the VM is
  /// destroyed.
  std::unique_ptr<ActorResources> host_resources;

  // -- heap (instructions, collector tests) --
  /// Stores an object, charged the bytes it costs with the texts it holds;
  /// collects when the total exceeds the threshold. Returns its index.
  uint64_t alloc(gc::HeapObject object);
  /// The accounting half of alloc, for an object built in place in the heap:
  /// charges its bytes to the object at index and collects when due.
  void charge(uint64_t index, uint64_t bytes);
  /// Counts bytes that an existing object now holds (a text stored into a
  /// field) toward the next collection.
  void charge_bytes(uint64_t bytes) {
    allocated_bytes_ = allocated_bytes_ > UINT64_MAX - bytes ? UINT64_MAX : allocated_bytes_ + bytes;
  }
  const gc::GcHeap& heap() const { return heap_; }
  /// Bytes live after the last collection plus bytes charged since.
  uint64_t allocated_bytes() const { return allocated_bytes_; }
  uint64_t gc_threshold() const { return gc_threshold_; }
  uint64_t collections() const { return collections_; }

  // -- state inspection (diagnostics, tests) --
  uint64_t ip() const { return ip_; }
  /// After a failed slice: the address of the instruction that failed (a
  /// fused run may report its first instruction), then the address of the
  /// call instruction of each active frame, innermost first. A spawned
  /// actor's own entry frame has no call site.
  std::vector<uint64_t> active_sites() const;
  size_t stack_size() const { return static_cast<size_t>(sp_ - stack_); }
  const Value& stack_at(size_t i) const { return stack_[i]; }
  size_t locals_size() const { return nlocals_; }
  const Value& local_at(size_t i) const { return locals_[i]; }
  size_t frame_count() const { return frames_.size(); }
  size_t handler_count() const { return handlers_.size(); }
  /// The class this actor sees under the name, or null.
  const ClassDef* find_class(std::string_view name) const;

  /// The printed form of a value as transmit writes it (without line feed).
  std::string format_for_print(const Value& v) const;

 private:
  struct Failure { std::string text; };

  SlotOutcome run_loop();
  void collect(uint64_t new_index);

  // stack and local storage (raw buffers: the loop keeps its own pointers)
  void grow_stack();
  void ensure_locals(size_t n);
  void truncate_locals(size_t n);
  void truncate_stack(size_t n);

  // slow paths called from the loop; each returns an error text or nothing
  std::optional<std::string> op_make_list();
  std::optional<std::string> op_list_get();
  std::optional<std::string> op_call(uint64_t argc);
  std::optional<std::string> op_make_closure(const Instruction& in);
  std::optional<std::string> op_new_capsule(uint64_t k);
  std::optional<std::string> op_get_property(uint64_t k);
  std::optional<std::string> op_set_property(uint64_t k);
  std::optional<std::string> op_call_method(uint64_t k, uint64_t argc, bool super);
  void op_define_class(uint32_t def);
  std::optional<std::string> op_spawn(const Instruction& in);
  std::optional<std::string> op_send();
  /// Syscall: runs the call, or resumes the one that waited; sets waiting
  /// when it has to wait and the scheduler parks waits.
  std::optional<std::string> op_syscall(SyscallKind kind, bool& waiting);
  /// Receive: nullopt to go on, a text to fail; sets blocked when the mailbox is empty.
  std::optional<std::string> op_receive(bool& blocked);
  /// Pushes a frame whose first locals are the top n stack values (moved,
  /// taint cleared) and continues at entry.
  std::optional<std::string> enter_frame(uint64_t entry, size_t n, uint64_t closure, uint64_t receiver);
  /// The class NewCapsule k instantiates (null for an unknown class).
  const ClassDef* class_of(uint64_t k);
  /// Delivers a catchable error to the innermost handler; false when none.
  bool raise(Value x);
  std::string name_error(uint64_t k) const;

  std::shared_ptr<const ProgramImage> program_;
  const Inst* code_;
  const Value* consts_;
  size_t nconsts_;
  uint64_t ip_ = 0;

  Value* stack_ = nullptr;   // operand stack [stack_, sp_), room up to stack_end_
  Value* sp_ = nullptr;
  Value* stack_end_ = nullptr;
  Value* locals_ = nullptr;  // local slots [0, nlocals_), room for locals_cap_
  size_t nlocals_ = 0;
  size_t locals_cap_ = 0;
  /// The first stack and local slots are part of the VM: most actors wait
  /// for a message with a handful of values, a program may hold a million of
  /// them, and one block is cheaper to make than three. Both grow on demand
  /// into the heap.
  static constexpr size_t kInlineSlots = 4;
  Value inline_stack_[kInlineSlots];
  Value inline_locals_[kInlineSlots];

  std::vector<CallFrame> frames_;
  std::vector<HandlerRecord> handlers_;
  /// The system call this actor waits in, if any.
  std::unique_ptr<PendingCall> pending_;

  gc::GcHeap heap_;
  uint64_t allocated_bytes_ = 0;
  uint64_t gc_threshold_ = gc::kMinThreshold;
  uint64_t collections_ = 0;

  /// The classes this actor has re-declared (see ClassTable); the class
  /// table itself is the program's.
  ClassRebinding rebound_;
  /// Direct-mapped by call site (allocated on first use): the class last seen
  /// there and what it resolved to. Any change of the actor's classes starts a
  /// new epoch, which invalidates every entry.
  struct MethodCache {
    uint64_t site = kNoIndex;
    uint64_t epoch = 0;
    std::string class_name;
    uint64_t address = 0;
  };
  struct FieldsCache {
    uint64_t site = kNoIndex;
    uint64_t epoch = 0;
    const ClassDef* def = nullptr;
  };
  static constexpr size_t kCacheSize = 256;
  std::vector<MethodCache> method_cache_;
  std::vector<FieldsCache> fields_cache_;
  uint64_t class_epoch_ = 1;
};

// -- system calls -------------------------------------------------------------
// Each goes through the connected system port (runtime/system_port.hpp).

/// Pops the call's arguments, performs it and pushes its one result; on
/// failure returns the call's error text (nothing pushed).
inline Status execute_syscall(VM& vm, SyscallKind kind) { return system_port::connected().call(vm, kind); }

/// Takes a connection another actor handed over (net.handoff) into this VM's
/// socket table; returns the handle the script sees.
inline Result<uint64_t> adopt_connection(VM& vm, HandedConnection connection) {
  return system_port::connected().adopt_connection(vm, std::move(connection));
}

/// Writes out everything transmit has buffered. Called before the process
/// exits, on every path.
inline void flush_transmit_output() { system_port::connected().flush_output(); }

/// Keeps transmit's output flowing on the calling thread until `finished` is
/// set and wake_transmit_output() called: lines go out within a short delay
/// while actors compute, and before an ending signal ends the process. The
/// thread that runs a program calls it while it waits for the program's end.
/// With `on_quit`, SIGQUIT calls it on this thread and ends nothing.
inline void serve_transmit_output(const std::atomic<bool>& finished, const std::function<void()>& on_quit = {}) {
  system_port::connected().serve_output(finished, on_quit);
}

/// Makes serve_transmit_output look at its flag again. @threadsafe
inline void wake_transmit_output() { system_port::connected().wake_output(); }

}  // namespace vorlu
