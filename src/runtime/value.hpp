// Values and heap objects: the datum every instruction works on, the heap slot,
// and the value rules shared by several instructions (equality, truthiness,
// number-to-index conversion, printed and debug forms, actor payloads).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace vorlu {

enum class ValueType : uint8_t { Float = 0, String = 1, Boolean = 2, Vacuum = 3, Object = 4 };

/// Immutable UTF-8 text shared by reference count. Text never changes once
/// made, so copying a String value copies a pointer. The count is not atomic:
/// a text belongs to one VM (messages carry their own copy). Texts owned by
/// the shared, read-only chunk are immortal: their count is never touched, so
/// every thread may copy them freely.
struct TextRep {
  static constexpr uint32_t kImmortal = UINT32_MAX;
  uint32_t refs;
  uint32_t size;
  char data[1];  // size bytes follow, then a NUL

#if VORLU_STEP_LIMIT
  /// Builds for fuzzing only: the bytes of text this thread may still make
  /// (unlimited unless a fuzz run sets it). A step-bounded run can still
  /// double a text on every few steps, or format a huge number a thousand
  /// times over; past the budget a new text fails as out of memory, so one
  /// input costs at most so many bytes of copying.
  static inline thread_local uint64_t fuzz_bytes_left = UINT64_MAX;
#endif

  static TextRep* make(std::string_view s) {
#if VORLU_STEP_LIMIT
    if (s.size() > fuzz_bytes_left) throw std::bad_alloc();
    fuzz_bytes_left -= s.size();
#endif
    auto* t = static_cast<TextRep*>(std::malloc(sizeof(TextRep) + s.size()));
    if (!t) throw std::bad_alloc();
    t->refs = 1;
    t->size = static_cast<uint32_t>(s.size());
    if (!s.empty()) std::memcpy(t->data, s.data(), s.size());
    t->data[s.size()] = '\0';
    return t;
  }
  std::string_view view() const { return {data, size}; }
};

/// A 16-byte value: a payload word, a type tag and the taint flag.
/// The taint flag marks text that entered the program from outside; only the
/// VM's stack and local slots give it meaning (elsewhere it is kept at 0).
class Value {
 public:
  Value() noexcept : bits_(0), type_(ValueType::Vacuum), taint_(0) {}
  static Value number(double d) noexcept { Value v; v.type_ = ValueType::Float; v.num_ = d; return v; }
  static Value boolean(bool b) noexcept { Value v; v.type_ = ValueType::Boolean; v.bits_ = b; return v; }
  static Value vacuum() noexcept { return Value(); }
  static Value object(uint64_t index) noexcept { Value v; v.type_ = ValueType::Object; v.bits_ = index; return v; }
  static Value string(std::string_view s) {
    TextRep* rep = TextRep::make(s);  // first: when it throws, no half-made String is destroyed
    Value v;
    v.type_ = ValueType::String;
    v.text_ = rep;
    return v;
  }
  /// Makes a text that is never freed by reference counting; the owner (the
  /// chunk) calls release_immortal when it is destroyed.
  static Value immortal_string(std::string_view s) {
    Value v = string(s);
    v.text_->refs = TextRep::kImmortal;
    return v;
  }
  void release_immortal() noexcept {
    if (type_ == ValueType::String && text_->refs == TextRep::kImmortal) std::free(text_);
    type_ = ValueType::Vacuum;
  }

  Value(const Value& o) noexcept : bits_(o.bits_), type_(o.type_), taint_(o.taint_) { retain(); }
  Value(Value&& o) noexcept : bits_(o.bits_), type_(o.type_), taint_(o.taint_) { o.type_ = ValueType::Vacuum; }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) { o.retain(); release(); bits_ = o.bits_; type_ = o.type_; taint_ = o.taint_; }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) { release(); bits_ = o.bits_; type_ = o.type_; taint_ = o.taint_; o.type_ = ValueType::Vacuum; }
    return *this;
  }
  ~Value() { release(); }

  ValueType type() const noexcept { return type_; }
  bool is_float() const noexcept { return type_ == ValueType::Float; }
  bool is_string() const noexcept { return type_ == ValueType::String; }
  bool is_boolean() const noexcept { return type_ == ValueType::Boolean; }
  bool is_vacuum() const noexcept { return type_ == ValueType::Vacuum; }
  bool is_object() const noexcept { return type_ == ValueType::Object; }

  double as_float() const noexcept { return num_; }
  bool as_bool() const noexcept { return bits_ != 0; }
  uint64_t as_object() const noexcept { return bits_; }
  std::string_view as_string() const noexcept { return text_->view(); }

  bool tainted() const noexcept { return taint_ != 0; }
  void set_taint(bool t) noexcept { taint_ = t; }

 private:
  void retain() const noexcept {
    if (type_ == ValueType::String && text_->refs != TextRep::kImmortal) ++text_->refs;
  }
  void release() noexcept {
    if (type_ == ValueType::String && text_->refs != TextRep::kImmortal && --text_->refs == 0) std::free(text_);
  }

  union {
    double num_;
    uint64_t bits_;
    TextRep* text_;
  };
  ValueType type_;
  uint8_t taint_;
};
static_assert(sizeof(Value) == 16);

// -- heap objects -------------------------------------------------------------

/// A capsule instance. Fields are a small flat list in the class's field order:
/// faster than a hash map for the usual handful of fields.
struct CapsuleObj {
  std::string class_name;
  std::vector<std::pair<std::string, Value>> fields;

  Value* find(std::string_view name) {
    for (auto& [k, v] : fields)
      if (k == name) return &v;
    return nullptr;
  }
};

struct ClosureObj {
  uint64_t ip = 0;
  uint64_t param_count = 0;
  std::vector<Value> upvalues;
};

struct ListObj {
  std::vector<Value> items;
};

struct ReferenceObj {
  Value value;
};

/// Text that entered the program from outside (its taint flag set), as it
/// crosses an actor boundary: the receiver gets it tainted, so it is checked
/// there as it would have been where it was read.
struct ExternalText {
  std::string text;
};

/// An open TCP connection on its way from one actor to another: it owns the
/// descriptor until the receiver takes it into its own table, and closes it
/// when nobody does (the target has ended, its mailbox is dropped).
class HandedConnection {
 public:
  explicit HandedConnection(int fd) noexcept : fd_(fd) {}
  HandedConnection(HandedConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HandedConnection& operator=(HandedConnection&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~HandedConnection() { reset(); }
  /// The descriptor, now the caller's to close.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  void reset() noexcept;
  int fd_;
};

/// A value that may cross an actor boundary; a connection only by net.handoff.
using MessagePayload = std::variant<double, std::string, bool, std::monostate, HandedConnection, ExternalText>;

// -- value rules --------------------------------------------------------------

namespace value {

bool values_equal(const Value& a, const Value& b);
bool is_truthy(const Value& v);
/// Truncates toward zero and saturates: NaN and negatives give 0, values at or
/// above 2^64 give 2^64 - 1.
uint64_t float_to_index(double d);

/// The printed form (what `transmit` writes, without the line feed) of a value
/// that is not an Object; an Object gives its debug form here, for its printed
/// form needs the heap that holds it (VM::format_for_print).
std::string format_for_print(const Value& v);
/// The debug form used inside messages: Float(1.0), String("a"), Object(3), ...
std::string debug(const Value& v);
/// The debug forms of the heap objects: Capsule { ... }, List([...]), ...
std::string debug(const CapsuleObj& c);
std::string debug(const ClosureObj& c);
std::string debug(const ListObj& l);
std::string debug(const ReferenceObj& r);
/// The debug form of a list's elements: [Float(1.0), String("a")].
std::string debug_list(const std::vector<Value>& items);
/// The printed form of a capsule: its class name and its fields in debug
/// form, sorted by their whole "name: value" text.
std::string print_capsule(const CapsuleObj& c);

/// Float forms: positional for printing (1e21 prints all its digits), and the
/// debug form (Float payload, token payload) with ".0" and exponent rules.
std::string format_float_print(double d);
std::string format_float_debug(double d);
/// Text in double quotes with \" \\ \n \r \t \0 escaped and other
/// non-printable characters written as \u{hex}.
std::string debug_quote(std::string_view text);

Result<MessagePayload> to_payload(const Value& v);
Value from_payload(MessagePayload p);

}  // namespace value
}  // namespace vorlu
