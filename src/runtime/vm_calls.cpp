// Virtual machine: lists, calls and returns, closures, capsule classes, the
// class prelude, instances, properties and methods.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "runtime/vm.hpp"

namespace vorlu {
namespace {

const std::string kUnderflow = "Stack underflow";

std::string quoted_name(const char* what, std::string_view name) {
  return std::string(what) + " '" + std::string(name) + "'";
}

/// An unsigned decimal with an optional leading '+'; anything else, and
/// overflow, reads as 0.
uint64_t parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  for (char ch : s)
    if (ch < '0' || ch > '9') return 0;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// -- lists --------------------------------------------------------------------

std::optional<std::string> VM::op_make_list() {
  if (sp_ == stack_) return kUnderflow;
  Value n = std::move(*--sp_);
  if (!n.is_float()) return "MakeList: count must be Float, got " + value::debug(n);
  uint64_t count = value::float_to_index(n.as_float());
  if (static_cast<uint64_t>(sp_ - stack_) < count) return kUnderflow;
  auto [idx, list] = heap_.emplace<ListObj>(count);
  list->items.reserve(count);
  Value* first = sp_ - count;
  for (Value* p = first; p != sp_; ++p) {
    p->set_taint(false);
    list->items.push_back(std::move(*p));
  }
  sp_ = first;
  if (sp_ == stack_end_) grow_stack();  // nothing popped: the stack may be full
  charge(idx, count);
  *sp_++ = Value::object(idx);
  return std::nullopt;
}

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
  if (index >= l->items.size()) return "ListGet: index " + std::to_string(index) + " out of bounds";
  Value copy = l->items[index];
  copy.set_taint(false);
  *sp_++ = std::move(copy);
  return std::nullopt;
}

// -- calls --------------------------------------------------------------------

std::optional<std::string> VM::enter_frame(uint64_t entry, size_t n, uint64_t closure, uint64_t receiver) {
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
  ip_ = std::min<uint64_t>(entry, program_->size());
  return std::nullopt;
}

std::vector<uint64_t> VM::active_sites() const {
  // The loop has moved past the failing instruction when it fails, and each
  // frame returns just past its call.
  std::vector<uint64_t> sites{ip_ > 0 ? ip_ - 1 : 0};
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
    if (f->return_ip > 0 && f->return_ip < program_->size()) sites.push_back(f->return_ip - 1);
  return sites;
}

std::optional<std::string> VM::op_call(uint64_t) {
  uint64_t argc = program_->chunk.code[ip_ - 1].operands[0];
  if (sp_ == stack_) return kUnderflow;
  Value callee = std::move(*--sp_);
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
  if (callee.is_float()) {
    if (static_cast<uint64_t>(sp_ - stack_) < argc) return kUnderflow;
    return enter_frame(value::float_to_index(callee.as_float()), argc, kNoIndex, kNoIndex);
  }
  return "Call: expected address, got " + value::debug(callee);
}

std::optional<std::string> VM::op_make_closure(const Instruction& in) {
  uint64_t captures = in.operands[2];
  if (static_cast<uint64_t>(sp_ - stack_) < captures) return kUnderflow;
  auto [idx, c] = heap_.emplace<ClosureObj>(1);
  c->ip = in.operands[0];
  c->param_count = in.operands[1];
  c->upvalues.reserve(captures);
  Value* first = sp_ - captures;
  for (Value* p = first; p != sp_; ++p) {
    p->set_taint(false);
    c->upvalues.push_back(std::move(*p));
  }
  sp_ = first;
  if (sp_ == stack_end_) grow_stack();  // nothing popped: the stack may be full
  charge(idx, 1);
  *sp_++ = Value::object(idx);
  return std::nullopt;
}

// -- capsules -----------------------------------------------------------------

const std::vector<std::string>* VM::fields_of(uint64_t k, bool& distinct) {
  if (fields_cache_.empty()) fields_cache_.resize(kCacheSize);
  FieldsCache& entry = fields_cache_[ip_ % kCacheSize];
  if (entry.site != ip_ || entry.epoch != class_epoch_) {
    auto it = class_fields_.find(std::string(consts_[k].as_string()));
    entry.site = ip_;
    entry.epoch = class_epoch_;
    entry.fields = it == class_fields_.end() ? nullptr : &it->second;
    entry.distinct = true;
    if (entry.fields) {
      std::vector<std::string> sorted = *entry.fields;
      std::sort(sorted.begin(), sorted.end());
      entry.distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }
  }
  distinct = entry.distinct;
  return entry.fields;
}

std::optional<std::string> VM::op_new_capsule(uint64_t k) {
  bool distinct = true;
  const std::vector<std::string>* names = fields_of(k, distinct);
  size_t n = names ? names->size() : 0;
  if (static_cast<size_t>(sp_ - stack_) < n) return kUnderflow;
  auto [idx, c] = heap_.emplace<CapsuleObj>(n);
  c->class_name = consts_[k].as_string();
  c->fields.reserve(n);
  Value* first = sp_ - n;
  for (size_t i = 0; i < n; ++i) {
    Value v = std::move(first[i]);
    v.set_taint(false);
    // A repeated name keeps the last value.
    if (Value* existing = distinct ? nullptr : find_field(*c, (*names)[i])) *existing = std::move(v);
    else c->fields.emplace_back((*names)[i], std::move(v));
  }
  sp_ = first;
  if (sp_ == stack_end_) grow_stack();  // nothing popped: the stack may be full
  charge(idx, n);
  *sp_++ = Value::object(idx);
  return std::nullopt;
}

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
  Value copy = field ? *field : Value();
  copy.set_taint(false);
  *sp_++ = std::move(copy);
  return std::nullopt;
}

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
  if (Value* field = find_field(*c, name)) *field = std::move(v);
  else c->fields.emplace_back(std::string(name), std::move(v));
  obj.set_taint(false);
  *sp_++ = std::move(obj);
  return std::nullopt;
}

Result<uint64_t> VM::resolve_method(std::string_view class_name, std::string_view method) {
  std::string current(class_name);
  // A parent chain can only be as long as the class table; a longer walk has
  // come back to a class it already visited.
  for (size_t steps = 0; steps <= classes_.size(); ++steps) {
    auto it = classes_.find(current);
    if (it == classes_.end()) break;
    if (auto m = it->second.methods.find(std::string(method)); m != it->second.methods.end()) return m->second;
    if (!it->second.parent) break;
    current = *it->second.parent;
    if (steps == classes_.size())
      return std::unexpected("Capsule '" + std::string(class_name) + "' has a parent chain that loops back on itself");
  }
  return std::unexpected("No method '" + std::string(method) + "' found on '" + std::string(class_name) +
                         "' or its ancestors");
}

std::optional<std::string> VM::op_call_method(uint64_t k, uint64_t argc, bool super) {
  const char* what = super ? "CallSuper" : "CallMethod";
  std::string_view name = consts_[k].as_string();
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
  if (entry.site == ip_ && entry.epoch == class_epoch_ && same_text(entry.class_name, c->class_name)) {
    address = entry.address;
  } else {
    Result<uint64_t> found = std::unexpected(std::string());
    if (super) {
      auto it = classes_.find(c->class_name);
      if (it == classes_.end() || !it->second.parent)
        return "CallSuper: '" + c->class_name + "' has no parent";
      found = resolve_method(*it->second.parent, name);
    } else {
      found = resolve_method(c->class_name, name);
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

std::optional<std::string> VM::op_define_class(const Instruction& in) {
  const auto& constants = program_->chunk.constants;
  uint64_t k_name = in.operands[0], k_parent = in.operands[1], k_fields = in.operands[2], k_methods = in.operands[3];
  for (uint64_t k : {k_name, k_fields, k_methods})
    if (k >= constants.size() || !constants[k].is_string()) return name_error(k);
  std::string name(constants[k_name].as_string());

  ClassDesc desc;
  if (k_parent < constants.size() && constants[k_parent].is_string())
    desc.parent = std::string(constants[k_parent].as_string());

  std::vector<std::string> fields;
  if (std::string_view text = constants[k_fields].as_string(); !text.empty())
    for (std::string_view piece : split(text, ',')) fields.emplace_back(piece);

  if (std::string_view text = constants[k_methods].as_string(); !text.empty()) {
    for (std::string_view piece : split(text, ',')) {
      std::vector<std::string_view> parts = split(piece, ':');
      if (parts.size() != 3) continue;
      std::string method(parts[0]);
      desc.methods[method] = parse_unsigned(parts[1]);
      desc.method_params[method] = parse_unsigned(parts[2]);
    }
  }
  class_fields_[name] = std::move(fields);
  classes_[name] = std::move(desc);
  ++class_epoch_;
  return std::nullopt;
}

Status VM::run_class_prelude() {
  const auto& code = program_->chunk.code;
  size_t last = code.size();
  for (size_t i = code.size(); i-- > 0;)
    if (code[i].op == OpCode::DefineClass) {
      last = i;
      break;
    }
  if (last == code.size()) return {};
  // The walk follows unconditional jumps only. A jump back to an instruction
  // already seen is the end of a loop: following it would go round for ever,
  // so the walk steps over it instead and goes on to the declarations after
  // the loop. Every instruction is visited at most once.
  std::vector<bool> seen(code.size(), false);
  uint64_t ip = 0;
  while (ip <= last) {
    if (seen[ip]) break;
    seen[ip] = true;
    const Instruction& in = code[ip];
    ip += 1;
    if (in.op == OpCode::Jump) {
      uint64_t target = in.operands[0];
      if (target >= seen.size() || !seen[target]) ip = target;
    } else if (in.op == OpCode::DefineClass) {
      if (auto e = op_define_class(in)) {
        ip_ = 0;
        return std::unexpected(std::move(*e));
      }
    }
  }
  ip_ = 0;
  return {};
}

ClassData VM::class_data() const { return ClassData{classes_, class_fields_}; }

void VM::install_class_data(const ClassData& data) {
  for (const auto& [name, desc] : data.classes) classes_[name] = desc;
  class_fields_ = data.class_fields;
  ++class_epoch_;
}

const ClassDesc* VM::find_class(std::string_view name) const {
  auto it = classes_.find(std::string(name));
  return it == classes_.end() ? nullptr : &it->second;
}

}  // namespace vorlu
