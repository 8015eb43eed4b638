// Virtual machine: lists, calls and returns, closures, capsule classes,
// instances, properties and methods. The class table they read is built at
// load (program_image.cpp).
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/vm.hpp"

namespace vorlu {
namespace {

// Shared text of every underflow failure in this file.
const std::string kUnderflow = "Stack underflow";

// Prefixes an error with the instruction and quoted name, e.g. GetProperty 'x'.
std::string quoted_name(const char* what, std::string_view name) {
  return std::string(what) + " '" + std::string(name) + "'";
}

}  // namespace

// -- lists --------------------------------------------------------------------

std::optional<std::string> VM::op_make_list() {
  // Pops the count, then moves that many values into a new list in stack order, the deepest first;
  // e.g. values 1, 2, 3 then count 3 give [1, 2, 3].
  if (sp_ == stack_) return kUnderflow;
  Value n = std::move(*--sp_);
  if (!n.is_float()) return "MakeList: count must be Float, got " + value::debug(n);
  uint64_t count = value::float_to_index(n.as_float());
  if (static_cast<uint64_t>(sp_ - stack_) < count) return kUnderflow;
  auto [idx, list] = heap_.emplace<ListObj>();
  list->items.reserve(count);
  // Charged as the list's own size for count items plus the bytes each item holds.
  uint64_t bytes = gc::object_bytes<ListObj>(count);
  Value* first = sp_ - count;
  for (Value* p = first; p != sp_; ++p) {
    p->set_taint(false);
    bytes += gc::held_bytes(*p);
    list->items.push_back(std::move(*p));
  }
  sp_ = first;
  if (sp_ == stack_end_) grow_stack();  // nothing popped: the stack may be full
  // Charged only after the items are inside the list and the stack is cut back, so a collection
  // started here reaches them through the new object, which collect marks first.
  charge(idx, bytes);
  *sp_++ = Value::object(idx);
  return std::nullopt;
}

// Pops the index, then the list; pushes an untainted copy of the item and leaves the list
// unchanged.
std::optional<std::string> VM::op_list_get() {
  if (sp_ == stack_) return kUnderflow;
  Value i = std::move(*--sp_);
  if (sp_ == stack_) return kUnderflow;
  Value list = std::move(*--sp_);
  if (!i.is_float()) return "ListGet: index must be Float, got " + value::debug(i);
  if (!list.is_object()) return "ListGet: expected list, got " + value::debug(list);
  gc::HeapObject* o = gc::object_at(heap_, list.as_object());
  if (!o) return "ListGet: bad heap idx " + std::to_string(list.as_object());
  auto* l = std::get_if<ListObj>(o);
  if (!l) return std::string("ListGet: not a list");
  uint64_t index = value::float_to_index(i.as_float());
  // The converted index is checked against the length, so e.g. index 3 of a three-item list fails.
  if (index >= l->items.size()) return "ListGet: index " + std::to_string(index) + " out of bounds";
  Value copy = l->items[index];
  copy.set_taint(false);
  *sp_++ = std::move(copy);
  return std::nullopt;
}

// -- calls --------------------------------------------------------------------

std::optional<std::string> VM::enter_frame(uint64_t entry, size_t n, uint64_t closure, uint64_t receiver) {
  // Records where to return (ip_, already past the call) and where this frame's locals begin, then
  // moves the top n stack values into fresh local slots.
  if (frames_.size() >= kMaxFrames)
    return "Stack overflow: more than " + std::to_string(kMaxFrames) + " nested calls";
  CallFrame f;
  f.return_ip = ip_;
  f.locals_base = nlocals_;
  f.receiver = receiver;
  f.closure = closure;
  frames_.push_back(std::move(f));
  size_t b = nlocals_;
  ensure_locals(b + n);
  Value* src = sp_ - n;
  for (size_t i = 0; i < n; ++i) {
    src[i].set_taint(false);
    locals_[b + i] = std::move(src[i]);
  }
  sp_ = src;
  // An entry past the program is clamped to its end.
  ip_ = std::min<uint64_t>(entry, program_->size());
  return std::nullopt;
}

std::vector<uint64_t> VM::active_sites() const {
  // The loop has moved past the failing instruction when it fails, and each
  // frame returns just past its call.
  std::vector<uint64_t> sites{program_->origin(ip_ > 0 ? ip_ - 1 : 0)};
  // Frames whose return address is zero or at the program end, such as a spawned actor's base
  // frame, add no site.
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
    if (f->return_ip > 0 && f->return_ip < program_->size()) sites.push_back(f->return_ip - 1);
  return sites;
}

std::optional<std::string> VM::op_call(uint64_t) {
  // The count is read from the instruction just run, since ip_ already points past it; the
  // parameter is not used.
  uint64_t argc = program_->chunk.code[ip_ - 1].operands[0];
  if (sp_ == stack_) return kUnderflow;
  Value callee = std::move(*--sp_);
  // A heap object must be a closure with exactly argc parameters; the new frame then reads the
  // closure's captured values in place.
  if (callee.is_object()) {
    uint64_t idx = callee.as_object();
    gc::HeapObject* o = gc::object_at(heap_, idx);
    if (!o) return "Call: bad heap index " + std::to_string(idx);
    auto* c = std::get_if<ClosureObj>(o);
    if (!c) return std::string("Call: heap object is not a callable");
    if (argc != c->param_count)
      return "Closure expects " + std::to_string(c->param_count) + " args, got " + std::to_string(argc);
    if (static_cast<uint64_t>(sp_ - stack_) < argc) return kUnderflow;
    if (auto e = enter_frame(c->ip, argc, idx, kNoIndex)) return e;
    frames_.back().upvalues = &c->upvalues;
    return std::nullopt;
  }
  // A number is a plain function address, called without closure or receiver.
  if (callee.is_float()) {
    if (static_cast<uint64_t>(sp_ - stack_) < argc) return kUnderflow;
    return enter_frame(value::float_to_index(callee.as_float()), argc, kNoIndex, kNoIndex);
  }
  return "Call: expected address, got " + value::debug(callee);
}

std::optional<std::string> VM::op_make_closure(const Instruction& in) {
  // Operands: entry address, parameter count, and the number of captured values taken from the
  // stack top.
  uint64_t captures = in.operands[2];
  if (static_cast<uint64_t>(sp_ - stack_) < captures) return kUnderflow;
  auto [idx, c] = heap_.emplace<ClosureObj>();
  c->ip = in.operands[0];
  c->param_count = in.operands[1];
  c->upvalues.reserve(captures);
  uint64_t bytes = gc::object_bytes<ClosureObj>(captures);
  Value* first = sp_ - captures;
  // Captured values keep their stack order and lose their taint.
  for (Value* p = first; p != sp_; ++p) {
    p->set_taint(false);
    bytes += gc::held_bytes(*p);
    c->upvalues.push_back(std::move(*p));
  }
  sp_ = first;
  if (sp_ == stack_end_) grow_stack();  // nothing popped: the stack may be full
  charge(idx, bytes);
  *sp_++ = Value::object(idx);
  return std::nullopt;
}

// -- capsules -----------------------------------------------------------------

const ClassDef* VM::class_of(uint64_t k) {
  // Cached per NewCapsule site: the entry is recomputed when another site shares its slot or a
  // class change has moved the epoch on.
  if (fields_cache_.empty()) fields_cache_.resize(kCacheSize);
  // Direct-mapped: sites 5 and 261 share slot 5 of 256 and evict each other.
  FieldsCache& entry = fields_cache_[ip_ % kCacheSize];
  if (entry.site != ip_ || entry.epoch != class_epoch_) {
    entry.site = ip_;
    entry.epoch = class_epoch_;
    entry.def = find_class(consts_[k].as_string());
  }
  return entry.def;
}

// With an unknown class, n is zero, so a capsule with no fields is made and nothing is popped.
std::optional<std::string> VM::op_new_capsule(uint64_t k) {
  const ClassDef* def = class_of(k);
  const std::vector<std::string>* names = def ? &def->fields : nullptr;
  // Only declarations whose field names may repeat pay for the lookup below.
  bool distinct = !def || def->fields_distinct;
  size_t n = names ? names->size() : 0;
  if (static_cast<size_t>(sp_ - stack_) < n) return kUnderflow;
  auto [idx, c] = heap_.emplace<CapsuleObj>();
  c->class_name = consts_[k].as_string();
  c->fields.reserve(n);
  uint64_t bytes = gc::object_bytes<CapsuleObj>(n);
  Value* first = sp_ - n;
  for (size_t i = 0; i < n; ++i) {
    Value v = std::move(first[i]);
    v.set_taint(false);
    bytes += gc::held_bytes(v);
    // A repeated name keeps the last value.
    if (Value* existing = distinct ? nullptr : find_field(*c, (*names)[i])) *existing = std::move(v);
    else c->fields.emplace_back((*names)[i], std::move(v));
  }
  sp_ = first;
  if (sp_ == stack_end_) grow_stack();  // nothing popped: the stack may be full
  charge(idx, bytes);
  *sp_++ = Value::object(idx);
  return std::nullopt;
}

// Pops the capsule and pushes an untainted copy of the named field.
std::optional<std::string> VM::op_get_property(uint64_t k) {
  std::string_view name = consts_[k].as_string();
  if (sp_ == stack_) return kUnderflow;
  Value obj = std::move(*--sp_);
  if (!obj.is_object()) return quoted_name("GetProperty", name) + ": expected object, got " + value::debug(obj);
  gc::HeapObject* o = gc::object_at(heap_, obj.as_object());
  if (!o) return "GetProperty: bad heap idx " + std::to_string(obj.as_object());
  auto* c = std::get_if<CapsuleObj>(o);
  if (!c) return quoted_name("GetProperty", name) + ": not a capsule (" + gc::debug(*o) + ")";
  Value* field = find_field(*c, name);
  // A missing field reads as an empty Value rather than failing.
  Value copy = field ? *field : Value();
  copy.set_taint(false);
  *sp_++ = std::move(copy);
  return std::nullopt;
}

// Pops the value, then the capsule; overwrites or appends the field and pushes the capsule back.
std::optional<std::string> VM::op_set_property(uint64_t k) {
  std::string_view name = consts_[k].as_string();
  if (sp_ == stack_) return kUnderflow;
  Value v = std::move(*--sp_);
  v.set_taint(false);
  if (sp_ == stack_) return kUnderflow;
  Value obj = std::move(*--sp_);
  if (!obj.is_object()) return quoted_name("SetProperty", name) + ": expected object, got " + value::debug(obj);
  gc::HeapObject* o = gc::object_at(heap_, obj.as_object());
  if (!o) return "SetProperty: bad heap idx " + std::to_string(obj.as_object());
  auto* c = std::get_if<CapsuleObj>(o);
  if (!c) return quoted_name("SetProperty", name) + ": not a capsule";
  if (Value* field = find_field(*c, name)) {
    *field = std::move(v);
    // An overwrite charges the new value's bytes; the old value's bytes stay counted until the
    // next collection recomputes the total.
    charge_bytes(gc::held_bytes(*field));
  } else {
    c->fields.emplace_back(std::string(name), std::move(v));
    // An appended field is charged one field's share of the capsule size plus what its value
    // holds.
    charge_bytes(gc::object_bytes<CapsuleObj>(1) - gc::object_bytes<CapsuleObj>(0) + gc::held_bytes(c->fields.back().second));
  }
  obj.set_taint(false);
  *sp_++ = std::move(obj);
  return std::nullopt;
}

std::optional<std::string> VM::op_call_method(uint64_t k, uint64_t argc, bool super) {
  const char* what = super ? "CallSuper" : "CallMethod";
  std::string_view name = consts_[k].as_string();
  // The receiver sits below the argc arguments, so at least argc + 1 values are needed; it stays
  // on the stack and becomes local 0 of the method's frame.
  if (static_cast<uint64_t>(sp_ - stack_) <= argc) return kUnderflow;
  const Value& recv = sp_[-static_cast<ptrdiff_t>(argc) - 1];
  if (!recv.is_object())
    return quoted_name(what, name) + ": receiver is not an object (" + value::debug(recv) + ")";
  uint64_t idx = recv.as_object();
  gc::HeapObject* o = gc::object_at(heap_, idx);
  if (!o) return std::string(what) + ": bad heap idx " + std::to_string(idx);
  auto* c = std::get_if<CapsuleObj>(o);
  if (!c) {
    if (super) return std::string("CallSuper: receiver is not a capsule");
    return quoted_name(what, name) + ": not a capsule (" + gc::debug(*o) + ")";
  }

  if (method_cache_.empty()) method_cache_.resize(kCacheSize);
  MethodCache& entry = method_cache_[ip_ % kCacheSize];
  uint64_t address;
  // A hit needs the same site, the same epoch and the same class name, since one site may see
  // capsules of several classes.
  if (entry.site == ip_ && entry.epoch == class_epoch_ && same_text(entry.class_name, c->class_name)) {
    address = entry.address;
  } else {
    Result<uint64_t> found = std::unexpected(std::string());
    const ClassTable& classes = program_->classes;
    // Super resolves from the parent of the receiver's class as this actor currently binds it.
    if (super) {
      const ClassDef* own = classes.find(c->class_name, rebound_);
      if (!own || !own->parent) return "CallSuper: '" + c->class_name + "' has no parent";
      found = classes.resolve_method(*own->parent, name, rebound_);
    } else {
      found = classes.resolve_method(c->class_name, name, rebound_);
    }
    if (!found) return std::move(found.error());
    address = *found;
    entry.site = ip_;
    entry.epoch = class_epoch_;
    entry.class_name = c->class_name;
    entry.address = address;
  }
  return enter_frame(address, argc + 1, kNoIndex, idx);
}

// -- classes ------------------------------------------------------------------

/// Binds the declared class's name to this declaration in this actor. Every
/// actor starts with the top-level declarations bound, so running one of them
/// changes nothing unless the program declares the name more than once.
void VM::op_define_class(uint32_t def) {
  const ClassTable& classes = program_->classes;
  const std::string& name = classes.defs[def].name;
  // A declaration already bound changes nothing and leaves the caches valid.
  if (classes.find(name, rebound_) == &classes.defs[def]) return;
  auto initial = classes.initial.find(name);
  // Binding back the top-level declaration drops the override rather than storing it, so rebound_
  // holds only real differences.
  if (initial != classes.initial.end() && initial->second == def) rebound_.erase(name);
  else rebound_.insert_or_assign(name, def);
  // A new epoch makes every method and field cache entry miss once.
  ++class_epoch_;
}

const ClassDef* VM::find_class(std::string_view name) const { return program_->classes.find(name, rebound_); }

}  // namespace vorlu
