// Program image: decoding, operand checks, fusion, jump threading and the class
// table, done once per run before any actor starts.
#include "runtime/program_image.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <unordered_set>

#include "runtime/text.hpp"

namespace vorlu {

// Each constant is given back through release_immortal, the counterpart of the immortal strings
// that load creates; VMs copy these texts without touching their count, so the image owns them
// until it is destroyed.
ProgramImage::~ProgramImage() {
  for (Value& c : chunk.constants) c.release_immortal();
}

namespace {

// Builds with fusion off (VORLU_FUSION=OFF) run every instruction through its
// own case: the fused forms must behave exactly as the runs they replace, and
// such a build checks that.
#if defined(VORLU_FUSION) && !VORLU_FUSION
constexpr bool kFusion = false;
#else
constexpr bool kFusion = true;
#endif

// Values above UINT32_MAX become UINT32_MAX instead of wrapping. For example, 2^32 + 5 stays huge
// rather than becoming slot 5, so an oversized local slot or count remains out of range wherever
// it is later checked.
uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Checks the bounds before the type, so an index past the constant table is simply not a string
// constant.
bool is_string_constant(const Chunk& chunk, uint64_t k) {
  return k < chunk.constants.size() && chunk.constants[k].is_string();
}

// Turns one external instruction into a fixed-size record. An operand that indexes the constant
// table and is invalid does not fail the load; the record becomes one of the Bad* forms instead.
Inst decode(const Instruction& in, const Chunk& chunk) {
  const uint64_t size = chunk.code.size();
  const uint64_t nconst = chunk.constants.size();
  Inst out;
  // b shares its storage with num, so setting b makes it the active member and leaves it zero for
  // every record that does not set it.
  out.b = 0;
  // Op numbers from kOpCodeCount upward belong to the guard and fused forms, so an external opcode
  // byte in that range must never be cast through to them.
  if (static_cast<int>(in.op) >= kOpCodeCount) {
    out.op = Op::BadOpcode;
    return out;
  }
  out.op = static_cast<Op>(in.op);
  // Clamps an address to the code size. For example, a jump to 1000 in a 10-instruction chunk gets
  // 10, the index of the End sentinel.
  auto addr = [&](uint64_t a) { return static_cast<uint32_t>(std::min(a, size)); };
  switch (in.op) {
    case OpCode::Constant:
      if (in.operands[0] >= nconst) out.op = Op::BadConstant;
      else out.a = static_cast<uint32_t>(in.operands[0]);
      break;
    case OpCode::MatchConst:
      if (in.operands[0] >= nconst) out.op = Op::BadMatchConst;
      else out.a = static_cast<uint32_t>(in.operands[0]);
      break;
    case OpCode::GetProperty:
    case OpCode::SetProperty:
    case OpCode::NewCapsule:
    case OpCode::MatchCapsule:
    case OpCode::CallMethod:
    case OpCode::CallSuper:
      // A name operand must be a string constant, or the record becomes BadName. The second
      // operand is copied into b either way.
      if (!is_string_constant(chunk, in.operands[0])) out.op = Op::BadName;
      else out.a = static_cast<uint32_t>(in.operands[0]);
      out.b = in.operands[1];
      break;
    case OpCode::Jump:
    case OpCode::JumpIfFalse:
    case OpCode::PushHandler:
      out.a = addr(in.operands[0]);
      break;
    case OpCode::GetLocal:
    case OpCode::SetLocal:
    case OpCode::SetLocalKeep:
    case OpCode::Call:
    case OpCode::GetUpvalue:
    case OpCode::SetUpvalue:
    case OpCode::Syscall:
      out.a = saturate32(in.operands[0]);
      break;
    // Rare instructions read their full operands from the original chunk.
    case OpCode::MakeClosure:
    case OpCode::DefineClass:
    case OpCode::Spawn:
    case OpCode::Pop:
    case OpCode::Add:
    case OpCode::Subtract:
    case OpCode::Multiply:
    case OpCode::Divide:
    case OpCode::Equal:
    case OpCode::NotEqual:
    case OpCode::Greater:
    case OpCode::Less:
    case OpCode::LessEqual:
    case OpCode::GreaterEqual:
    case OpCode::Return:
    case OpCode::MakeList:
    case OpCode::ListGet:
    case OpCode::GetSelf:
    case OpCode::MakeRef:
    case OpCode::PopHandler:
    case OpCode::Jettison:
    case OpCode::Dup:
    case OpCode::Send:
    case OpCode::Receive:
    case OpCode::JettisonDefault:
    case OpCode::Halt:
      break;
  }
  return out;
}

// True only for a Constant instruction whose in-range constant is a Float. A null pointer,
// standing for a position past the end, gives false.
bool float_constant(const Chunk& chunk, const Instruction* in, double& out) {
  if (!in || in->op != OpCode::Constant || in->operands[0] >= chunk.constants.size()) return false;
  const Value& c = chunk.constants[in->operands[0]];
  if (!c.is_float()) return false;
  out = c.as_float();
  return true;
}

bool vacuum_constant(const Chunk& chunk, const Instruction* in) {
  return in && in->op == OpCode::Constant && in->operands[0] < chunk.constants.size() &&
         chunk.constants[in->operands[0]].is_vacuum();
}

// Only Add, Subtract and Multiply are fused; Divide and the other arithmetic opcodes keep their
// own records.
bool is_arith(const Instruction* in) {
  return in && (in->op == OpCode::Add || in->op == OpCode::Subtract || in->op == OpCode::Multiply);
}

bool is_compare(const Instruction* in) {
  if (!in) return false;
  switch (in->op) {
    case OpCode::Equal:
    case OpCode::NotEqual:
    case OpCode::Greater:
    case OpCode::Less:
    case OpCode::LessEqual:
    case OpCode::GreaterEqual: return true;
    default: return false;
  }
}

// Null-safe, because at() returns null past the end of the code, so a pattern running off the end
// never matches.
bool is_op(const Instruction* in, OpCode op) { return in && in->op == op; }

/// A jump whose target is a fused compare-and-jump (the back edge of every
/// orbit loop) becomes a copy of that record: one dispatch less per round.
void thread_jumps(ProgramImage& image) {
  for (Inst& in : image.code) {
    if (in.op != Op::Jump) continue;
    // in.a was clamped to code.size(), which is the End record's index, so this index is always in
    // range.
    const Inst& target = image.code[in.a];
    // The whole record is copied, including its absolute fall-through address, so the copy behaves
    // the same from the jump's address. origin() maps failures back to the target.
    if (target.op == Op::LocalConstCompareJump || target.op == Op::LocalLocalCompareJump) in = target;
  }
}

/// Replaces the first record of every run worth fusing by its fused form.
void fuse(ProgramImage& image) {
  // Reads the original instructions and writes only image.code[i], the first record of a matched
  // run. The records after it keep their decoded forms.
  const std::vector<Instruction>& code = image.chunk.code;
  const size_t n = code.size();
  auto at = [&](size_t i) -> const Instruction* { return i < n ? &code[i] : nullptr; };
  auto addr = [&](uint64_t a) { return static_cast<uint32_t>(std::min<uint64_t>(a, n)); };
  for (size_t i = 0; i < n; ++i) {
    const Instruction* x = &code[i];
    const Instruction *y = at(i + 1), *z = at(i + 2), *w = at(i + 3);
    Inst& out = image.code[i];
    double num = 0;
    // Matches four instructions: GetLocal, then a Float Constant or a second GetLocal, then a
    // comparison, then JumpIfFalse. Execution falls through to i + 4.
    if (x->op == OpCode::GetLocal && is_compare(z) && is_op(w, OpCode::JumpIfFalse)) {
      // The fall-through address is stored absolute, so that a jump to this
      // run can be replaced by a copy of its record (see below).
      if (float_constant(image.chunk, y, num)) {
        out.op = Op::LocalConstCompareJump;
        out.num = num;
        // For a run starting at 10, d = 14. The local-local form instead keeps its second slot in
        // d and the fall-through in b, and both forms put the false target in c.
        out.d = static_cast<uint32_t>(i + 4);
      } else if (is_op(y, OpCode::GetLocal)) {
        out.op = Op::LocalLocalCompareJump;
        out.d = saturate32(y->operands[0]);
        out.b = i + 4;
      }
      // The op is still GetLocal when y was neither a Float constant nor a GetLocal; the other
      // patterns are then tried on the same record.
      if (out.op != Op::GetLocal) {
        out.sub = static_cast<uint8_t>(z->op);
        out.c = addr(w->operands[0]);
        continue;
      }
    }
    // The store variant spans six instructions, i through i + 5: GetLocal, operand, arithmetic,
    // SetLocal below kMaxLocalSlot, Constant Vacuum, Pop.
    if (x->op == OpCode::GetLocal && is_arith(z)) {
      // Followed by an assignment statement, the result goes straight into
      // its local.
      const Instruction *v = at(i + 4), *u = at(i + 5);
      bool store = is_op(w, OpCode::SetLocal) && w->operands[0] < kMaxLocalSlot && vacuum_constant(image.chunk, v) &&
                   is_op(u, OpCode::Pop);
      if (float_constant(image.chunk, y, num)) {
        out.op = store ? Op::LocalConstArithStore : Op::LocalConstArith;
        out.num = num;
      } else if (is_op(y, OpCode::GetLocal)) {
        out.op = store ? Op::LocalLocalArithStore : Op::LocalLocalArith;
        out.c = saturate32(y->operands[0]);
      }
      if (out.op != Op::GetLocal) {
        out.sub = static_cast<uint8_t>(z->op);
        // d carries the destination slot only in the Store forms.
        if (store) out.d = static_cast<uint32_t>(w->operands[0]);
        continue;
      }
    }
    if (x->op == OpCode::GetLocal && is_op(y, OpCode::Return)) {
      out.op = Op::ReturnLocal;
      continue;
    }
    // The first slot stays in a from decode, and the second slot goes to c.
    if (x->op == OpCode::GetLocal && is_op(y, OpCode::GetLocal) && is_op(z, OpCode::ListGet)) {
      out.op = Op::LocalLocalIndex;
      out.c = saturate32(y->operands[0]);
      continue;
    }
    if (is_arith(x) && is_op(y, OpCode::SetLocal) && y->operands[0] < kMaxLocalSlot && vacuum_constant(image.chunk, z) &&
        is_op(w, OpCode::Pop)) {
      out.op = Op::ArithStore;
      out.sub = static_cast<uint8_t>(x->op);
      out.a = static_cast<uint32_t>(y->operands[0]);
      continue;
    }
    // Fused only when the name is a string constant; otherwise the decoded GetProperty record
    // keeps its BadName form.
    if (x->op == OpCode::GetSelf && is_op(y, OpCode::GetProperty) && is_string_constant(image.chunk, y->operands[0])) {
      out.op = Op::SelfProperty;
      out.a = static_cast<uint32_t>(y->operands[0]);
      continue;
    }
    // The remaining patterns are mutually exclusive and end the loop body, so no continue is
    // needed.
    if (is_compare(x) && is_op(y, OpCode::JumpIfFalse)) {
      out.op = Op::CompareJump;
      out.sub = static_cast<uint8_t>(x->op);
      out.c = addr(y->operands[0]);
    } else if (x->op == OpCode::GetLocal && is_op(y, OpCode::SetLocal) && y->operands[0] < kMaxLocalSlot &&
               vacuum_constant(image.chunk, z) && is_op(w, OpCode::Pop)) {
      out.op = Op::LocalCopy;
      out.c = static_cast<uint32_t>(y->operands[0]);
    } else if (x->op == OpCode::SetLocal && vacuum_constant(image.chunk, y) && is_op(z, OpCode::Pop)) {
      out.op = Op::SetLocalDrop;
    } else if (float_constant(image.chunk, x, num) && is_op(y, OpCode::Call)) {
      out.op = Op::ConstCall;
      out.a = saturate32(y->operands[0]);
      out.c = addr(value::float_to_index(num));
    }
  }
}

}  // namespace

// -- class table --------------------------------------------------------------

namespace {

/// Digits only, as the compiler writes them; no sign, no overflow.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  // The empty string and any sign, space or other non-digit character are refused before parsing.
  // from_chars still refuses overflow, for example "18446744073709551616".
  if (s.empty()) return std::nullopt;
  for (char ch : s)
    if (ch < '0' || ch > '9') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Renders the constant for error messages as "Some(...)" when the index is in range, or "None"
// otherwise.
std::string shown_constant(const Chunk& chunk, uint64_t k) {
  return k < chunk.constants.size() ? "Some(" + value::debug(chunk.constants[k]) + ")" : std::string("None");
}

Result<std::string_view> text_operand(const Chunk& chunk, uint64_t k) {
  if (k < chunk.constants.size() && chunk.constants[k].is_string()) return chunk.constants[k].as_string();
  return std::unexpected("Expected string constant at " + std::to_string(k) + ", got " + shown_constant(chunk, k));
}

// Empty text means no fields. An empty piece, as in "a,,b", is an error. A repeated name is kept,
// and only clears fields_distinct: "x,y,x" sorts to x,x,y, which adjacent_find catches.
Status parse_fields(std::string_view text, ClassDef& def) {
  if (text.empty()) return {};
  for (std::string_view piece : text::split(text, ',')) {
    if (piece.empty()) return std::unexpected("empty field name in " + value::debug_quote(text));
    def.fields.emplace_back(piece);
  }
  std::vector<std::string_view> sorted(def.fields.begin(), def.fields.end());
  std::sort(sorted.begin(), sorted.end());
  def.fields_distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  return {};
}

/// "name:address:params" entries joined with ","; every entry must be exactly
/// that, with an address inside the code and each name once.
Status parse_methods(std::string_view text, uint64_t code_size, ClassDef& def) {
  // Empty text means the class declares no methods.
  if (text.empty()) return {};
  for (std::string_view piece : text::split(text, ',')) {
    std::vector<std::string_view> parts = text::split(piece, ':');
    std::optional<uint64_t> address, params;
    // The comma operator parses both numbers, but only when there are exactly three parts.
    if (parts.size() == 3) address = parse_decimal(parts[1]), params = parse_decimal(parts[2]);
    // "run:12" has two parts and "run:12:x" has an unparsable parameter count, so both are
    // rejected here.
    if (parts.size() != 3 || parts[0].empty() || !address || !params)
      return std::unexpected("method entry " + value::debug_quote(piece) + " is not name:address:params");
    if (*address >= code_size)
      return std::unexpected("method " + value::debug_quote(parts[0]) + " starts at " + std::to_string(*address) +
                             ", beyond the code");
    std::string name(parts[0]);
    // A second entry with the same name is an error, so methods and method_params always hold the
    // same keys.
    if (def.methods.contains(name)) return std::unexpected("method " + value::debug_quote(name) + " is listed twice");
    def.method_params.emplace(name, *params);
    def.methods.emplace(std::move(name), *address);
  }
  return {};
}

/// The class a DefineClass declares, read strictly: every operand as the
/// compiler writes it, or an error saying what is wrong. An operand that is
/// not a text gets the same words as running the instruction would give; the
/// stricter checks of the texts themselves also say which declaration failed.
Result<ClassDef> parse_class(const Chunk& chunk, const Instruction& in, size_t at) {
  auto bad = [at](const std::string& what) {
    return std::unexpected("Bad class declaration at " + std::to_string(at) + ": " + what);
  };
  uint64_t k_parent = in.operands[1];
  auto name = text_operand(chunk, in.operands[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  if (name->empty()) return bad("empty class name");
  ClassDef def;
  def.name = std::string(*name);
  // A non-empty string names the parent and a Vacuum constant means no parent. An empty string,
  // any other constant or an out-of-range index is an error.
  if (k_parent < chunk.constants.size() && chunk.constants[k_parent].is_string() &&
      !chunk.constants[k_parent].as_string().empty()) {
    def.parent = std::string(chunk.constants[k_parent].as_string());
  } else if (k_parent >= chunk.constants.size() || !chunk.constants[k_parent].is_vacuum()) {
    return bad("Expected parent name or Vacuum at " + std::to_string(k_parent) + ", got " +
               shown_constant(chunk, k_parent));
  }
  auto fields = text_operand(chunk, in.operands[2]);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Malformed field or method text gets the "Bad class declaration at" prefix, unlike the
  // operand-type errors above.
  if (auto st = parse_fields(*fields, def); !st) return bad(st.error());
  auto methods = text_operand(chunk, in.operands[3]);
  if (!methods) return std::unexpected(std::move(methods.error()));
  if (auto st = parse_methods(*methods, chunk.code.size(), def); !st) return bad(st.error());
  return def;
}

/// The classes every actor starts with: the walk from address 0 that follows
/// unconditional jumps, up to the last declaration. A jump back to an
/// instruction already passed closes a loop: the walk steps over it and goes
/// on to the declarations after the loop, so it visits each instruction once.
void bind_initial_classes(const Chunk& chunk, const std::vector<Inst>& decoded, ClassTable& table) {
  const auto& code = chunk.code;
  size_t last = code.size();
  // Scans backwards for the last DefineClass. With none, the walk has nothing to bind.
  for (size_t i = code.size(); i-- > 0;)
    if (code[i].op == OpCode::DefineClass) {
      last = i;
      break;
    }
  if (last == code.size()) return;
  std::vector<bool> seen(code.size(), false);
  uint64_t ip = 0;
  // Stops on passing the last declaration or on reaching an instruction already seen.
  while (ip <= last && !seen[ip]) {
    seen[ip] = true;
    const Instruction& in = code[ip];
    // Read before ip advances. It is meaningful only for DefineClass records, whose a load_classes
    // set to their table index.
    const uint32_t def = decoded[ip].a;
    ip += 1;
    if (in.op == OpCode::Jump) {
      uint64_t target = in.operands[0];
      // A forward or unseen target is followed, and one past the code ends the walk. For example,
      // with 0: DefineClass A, 1: Jump 3, 2: DefineClass B, 3: DefineClass C, the walk binds A and
      // C, never B.
      if (target >= seen.size() || !seen[target]) ip = target;
    } else if (in.op == OpCode::DefineClass) {
      // insert_or_assign makes a later declaration of the same name on the path win.
      table.initial.insert_or_assign(table.defs[def].name, def);
    }
  }
}

/// Parses every DefineClass of the chunk into the table and points its
/// decoded record at its entry.
Result<ClassTable> load_classes(const Chunk& chunk, std::vector<Inst>& decoded) {
  ClassTable table;
  std::unordered_set<std::string_view> names;
  for (size_t at = 0; at < chunk.code.size(); ++at) {
    if (chunk.code[at].op != OpCode::DefineClass) continue;
    auto def = parse_class(chunk, chunk.code[at], at);
    if (!def) return std::unexpected(std::move(def.error()));
    // Set before push_back, so the value equals the new entry's index.
    decoded[at].a = static_cast<uint32_t>(table.defs.size());
    table.defs.push_back(std::move(*def));
  }
  // Duplicate declarations count once; resolve_method uses this count to detect parent loops.
  for (const ClassDef& def : table.defs) names.insert(def.name);
  table.name_count = names.size();
  bind_initial_classes(chunk, decoded, table);
  return table;
}

}  // namespace

const ClassDef* ClassTable::find(std::string_view name, const ClassRebinding& rebound) const {
  // The empty check skips hashing for the usual case where an actor has rebound nothing.
  if (!rebound.empty())
    if (auto it = rebound.find(name); it != rebound.end()) return &defs[it->second];
  auto it = initial.find(name);
  return it == initial.end() ? nullptr : &defs[it->second];
}

Result<uint64_t> ClassTable::resolve_method(std::string_view class_name, std::string_view method,
                                            const ClassRebinding& rebound) const {
  std::string_view current = class_name;
  // A chain without a loop visits at most name_count classes. For example, with A → B → A and
  // name_count 2, the steps visit A, B, A, and step 2 still has a parent, so a loop is reported.
  for (size_t steps = 0; steps <= name_count; ++steps) {
    const ClassDef* c = find(current, rebound);
    // An unknown class, whether the starting one or an ancestor, ends the search with the "No
    // method" error naming class_name.
    if (!c) break;
    if (auto m = c->methods.find(method); m != c->methods.end()) return m->second;
    if (!c->parent) break;
    current = *c->parent;
    if (steps == name_count)
      return std::unexpected("Capsule '" + std::string(class_name) + "' has a parent chain that loops back on itself");
  }
  return std::unexpected("No method '" + std::string(method) + "' found on '" + std::string(class_name) +
                         "' or its ancestors");
}

// -- loading ------------------------------------------------------------------

uint64_t ProgramImage::origin(uint64_t address) const {
  // An address out of range, or one that was never a Jump, maps to itself, and so does a Jump left
  // unthreaded. A threaded Jump at 20 targeting 7 gives 7.
  if (address >= chunk.code.size() || chunk.code[address].op != OpCode::Jump || code[address].op == Op::Jump)
    return address;
  return std::min<uint64_t>(chunk.code[address].operands[0], chunk.code.size());
}

namespace program_image {

std::string_view op_name(Op op) {
  // Built from the same .def files in the same order as the Op enum, so an Op's numeric value
  // indexes its own name.
  static constexpr std::string_view kNames[] = {
#define OPCODE(name, operands, tag, pops, pushes, flow) #name,
#include "runtime/bytecode.def"
#undef OPCODE
#define GUARD(name) #name,
#define FUSED(name, run) #name,
#include "runtime/internal_ops.def"
#undef GUARD
#undef FUSED
  };
  static_assert(std::size(kNames) == kOpCount, "one name per operation");
  auto i = static_cast<size_t>(op);
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

Result<std::shared_ptr<const ProgramImage>> load(const Chunk& chunk) { return load(chunk, kFusion); }

Result<std::shared_ptr<const ProgramImage>> load(const Chunk& chunk, bool fused) {
  auto image = std::make_shared<ProgramImage>();
  image->chunk.code = chunk.code;
  image->chunk.constants.reserve(chunk.constants.size());
  // Strings become immortal copies. Every other constant is copied with its taint flag cleared.
  for (const Value& c : chunk.constants) {
    if (c.is_string()) {
      image->chunk.constants.push_back(Value::immortal_string(c.as_string()));
    } else {
      Value copy = c;
      copy.set_taint(false);
      image->chunk.constants.push_back(copy);
    }
  }
  // One extra record for the End sentinel; a default Inst has op End.
  image->code.reserve(chunk.code.size() + 1);
  for (const Instruction& in : chunk.code) image->code.push_back(decode(in, image->chunk));
  image->code.push_back(Inst{});  // End
  // Classes are parsed before fusion, and a malformed declaration fails the whole load.
  auto classes = load_classes(image->chunk, image->code);
  if (!classes) return std::unexpected(std::move(classes.error()));
  image->classes = std::move(*classes);
  if (fused) {
    fuse(*image);
    // Must follow fuse, since it looks for jumps whose targets are already fused compare-and-jump
    // records.
    thread_jumps(*image);
  }
  return image;
}

}  // namespace program_image
}  // namespace vorlu
