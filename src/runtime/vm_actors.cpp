// Virtual machine: catchable errors and their handlers, the actor
// instructions that talk to the scheduler through the VM's handle, and system
// calls that wait.
#include <string>
#include <vector>

#include "runtime/vm.hpp"

namespace vorlu {

// Unwinds to the innermost explore block: cuts stack, locals and frames back to the lengths saved
// in its record, pushes the error untainted and continues at the catch address. Returns false when
// no block is active, so the caller fails the actor instead.
bool VM::raise(Value x) {
  if (handlers_.empty()) return false;
  HandlerRecord r = handlers_.back();
  handlers_.pop_back();
  // Clamped to the live height: a stack already shorter than recorded, say 3 against 5, stays at
  // 3.
  truncate_stack(std::min<uint64_t>(r.stack_len, static_cast<uint64_t>(sp_ - stack_)));
  if (r.locals_len < nlocals_) truncate_locals(r.locals_len);
  if (r.frames_len < frames_.size()) frames_.resize(r.frames_len);
  x.set_taint(false);
  if (sp_ == stack_end_) grow_stack();
  *sp_++ = std::move(x);
  ip_ = r.catch_ip;
  return true;
}

// An entry past the program is clamped to its end. The base frame returns to the program end, so
// the actor's final return finishes it.
void VM::prepare_for_spawn(uint64_t entry, std::vector<Value> args) {
  ip_ = std::min<uint64_t>(entry, program_->size());
  truncate_locals(0);
  CallFrame f;
  f.return_ip = program_->size();
  f.locals_base = 0;
  frames_.push_back(std::move(f));
  // Room for a few locals now, on the spawning thread, which allocates the
  // rest of the actor too: the actor may run on another worker, whose memory
  // arena would otherwise grow for it.
  ensure_locals(std::max<size_t>(args.size(), 1));
  // Sets the count to exactly args.size(); with no args, zero locals remain.
  truncate_locals(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    args[i].set_taint(false);
    locals_[i] = std::move(args[i]);
  }
}

std::optional<std::string> VM::op_spawn(const Instruction& in) {
  if (!actor_port)
    return std::string("spawn: no scheduler attached. Phase 5 opcodes require running through the actor scheduler.");
  uint64_t k = in.operands[0], argc = in.operands[1];
  // An out-of-range or non-text constant is reported by name_error.
  if (k >= nconsts_ || !consts_[k].is_string()) return name_error(k);
  std::string name(consts_[k].as_string());
  const FunctionTable& arities = actor_port->arities();
  auto it = arities.find(name);
  if (it == arities.end()) return "spawn: function '" + name + "' is not registered";
  if (it->second != argc)
    return "spawn: '" + name + "' expects " + std::to_string(it->second) + " args, got " + std::to_string(argc);
  if (static_cast<uint64_t>(sp_ - stack_) < argc) return std::string("Stack underflow");

  std::vector<MessagePayload> args;
  args.reserve(argc);
  Value* first = sp_ - argc;
  std::optional<std::string> refused;
  // Every argument slot is cleared even after a refusal, so the stack is popped the same way on
  // both paths; only the first refusal is kept.
  for (Value* p = first; p != sp_; ++p) {
    if (!refused) {
      auto payload = value::to_payload(*p);
      if (payload) args.push_back(std::move(*payload));
      else refused = std::move(payload.error());
    }
    *p = Value();
  }
  sp_ = first;
  if (refused) return refused;

  Result<uint64_t> pid = actor_port->spawn(name, std::move(args));
  if (!pid) return std::move(pid.error());
  *sp_++ = Value::number(static_cast<double>(*pid));
  return std::nullopt;
}

// Pops the message, then the target beneath it, which must be a number turned into a process id;
// pushes an empty Value as the instruction's result.
std::optional<std::string> VM::op_send() {
  if (!actor_port) return std::string("send: no scheduler attached");
  if (sp_ == stack_) return std::string("Stack underflow");
  Value msg = std::move(*--sp_);
  if (sp_ == stack_) return std::string("Stack underflow");
  Value target = std::move(*--sp_);
  if (!target.is_float()) return "send: target must be a PID (Float), got " + value::debug(target);
  uint64_t pid = value::float_to_index(target.as_float());
  auto payload = value::to_payload(msg);
  if (!payload) return std::move(payload.error());
  actor_port->send(pid, std::move(*payload));
  *sp_++ = Value();
  return std::nullopt;
}

// Empty sets blocked and pushes nothing, so this receive runs again on the next slice; Closed
// fails the actor.
std::optional<std::string> VM::op_receive(bool& blocked) {
  if (!actor_port) return std::string("receive: no scheduler attached");
  MessagePayload payload;
  switch (actor_port->receive(payload)) {
    case ActorPort::Take::Ok:
      // Growing before the branch covers both pushes below.
      if (sp_ == stack_end_) grow_stack();
      if (auto* c = std::get_if<HandedConnection>(&payload)) {
        // A connection handed over arrives as its handle in this actor's table.
        Result<uint64_t> handle = adopt_connection(*this, std::move(*c));
        if (!handle) return std::move(handle.error());
        *sp_++ = Value::number(static_cast<double>(*handle));
        return std::nullopt;
      }
      *sp_++ = value::from_payload(std::move(payload));
      return std::nullopt;
    case ActorPort::Take::Empty:
      blocked = true;
      return std::nullopt;
    case ActorPort::Take::Closed:
      break;
  }
  return std::string("receive: mailbox channel closed");
}

// Either resumes the call a Waiting slice left pending, with kind unused, or starts a new one. A
// call that leaves a pending wait yields Waiting when the port parks waits, and is otherwise
// waited out on this thread.
std::optional<std::string> VM::op_syscall(SyscallKind kind, bool& waiting) {
  Status st;
  if (pending_) {
    std::optional<Status> done = pending_->resume(*this);
    if (!done) {
      waiting = true;  // waits once more
      return std::nullopt;
    }
    pending_.reset();
    st = std::move(*done);
  } else {
    st = execute_syscall(*this, kind);
  }
  if (!st) return std::move(st.error());
  if (!pending_) return std::nullopt;
  if (actor_port && actor_port->parks_waits()) {
    waiting = true;
    return std::nullopt;
  }
  // No runtime watches waits for this VM: wait here, on its own thread.
  for (;;) {
    waiting::block(pending_->wait);
    std::optional<Status> done = pending_->resume(*this);
    // resume returning nothing means the wait is not over; block again.
    if (!done) continue;
    pending_.reset();
    if (!*done) return std::move(done->error());
    return std::nullopt;
  }
}

}  // namespace vorlu
