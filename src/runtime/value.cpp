// Value rules: equality, truthiness, index conversion, printed and debug
// forms, and the conversion to and from actor messages.
#include "runtime/value.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "runtime/utf8.hpp"

namespace vorlu::value {
namespace {

// -- float forms --------------------------------------------------------------

/// The shortest round-trip digits of a finite, non-zero magnitude: `digits`
/// holds no leading or trailing zeros and the value is
/// 0.d1d2d3... * 10^(point), i.e. `point` digits stand before the decimal point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal decompose(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));  // d.ddde[+-]XX
  size_t e = text.find('e');
  Decimal out;
  for (char c : text.substr(0, e))
    if (c != '.') out.digits += c;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

/// Positional notation; `force_fraction` appends ".0" to integral values.
std::string positional(const Decimal& d, bool force_fraction) {
  std::string out;
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
    return out;
  }
  auto point = static_cast<size_t>(d.point);
  if (d.digits.size() <= point) {
    out = d.digits;
    out.append(point - d.digits.size(), '0');
    if (force_fraction) out += ".0";
    return out;
  }
  out = d.digits.substr(0, point);
  out += '.';
  out += d.digits.substr(point);
  return out;
}

/// Exponent notation: mantissa (with a dot only when it has several digits),
/// the letter e and the decimal exponent: 1e16, 1.5e-5.
std::string exponential(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

/// NaN and the infinities print alike in both forms; nullopt for other values.
std::optional<std::string> special_float(double d) {
  if (std::isnan(d)) return std::string("NaN");
  if (std::isinf(d)) return std::string(d > 0 ? "inf" : "-inf");
  return std::nullopt;
}

// -- text escaping ------------------------------------------------------------

/// Characters shown as \u{...} escapes: controls, separators other than the
/// plain space, invisible format characters, private-use characters and
/// noncharacters. Everything else printable stays as it is.
bool is_unprintable(uint32_t cp) {
  struct Range { uint32_t lo, hi; };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (auto [lo, hi] : kRanges)
    if (cp >= lo && cp <= hi) return true;
  return (cp & 0xFFFE) == 0xFFFE;  // the noncharacters at the end of every plane
}

void append_escape(std::string& out, uint32_t cp) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<size_t>(n));
}

std::string debug_capsule(const CapsuleObj& c) {
  std::string out = "Capsule { class_name: " + debug_quote(c.class_name) + ", fields: {";
  for (size_t i = 0; i < c.fields.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(c.fields[i].first);
    out += ": ";
    out += debug(c.fields[i].second);
  }
  out += "} }";
  return out;
}

}  // namespace

std::string debug_list(const std::vector<Value>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug(items[i]);
  }
  out += ']';
  return out;
}

std::string print_capsule(const CapsuleObj& c) {
  std::vector<std::string> entries;
  entries.reserve(c.fields.size());
  for (const auto& [name, v] : c.fields) entries.push_back(name + ": " + debug(v));
  std::sort(entries.begin(), entries.end());
  std::string out = c.class_name + " { ";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i];
  }
  out += " }";
  return out;
}

// -- rules --------------------------------------------------------------------

bool values_equal(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::Float: return std::fabs(a.as_float() - b.as_float()) < 2.220446049250313e-16;
    case ValueType::String: return a.as_string() == b.as_string();
    case ValueType::Boolean: return a.as_bool() == b.as_bool();
    case ValueType::Vacuum: return true;
    case ValueType::Object: return false;
  }
  return false;
}

bool is_truthy(const Value& v) {
  switch (v.type()) {
    case ValueType::Vacuum: return false;
    case ValueType::Boolean: return v.as_bool();
    case ValueType::Float: return v.as_float() != 0.0;  // NaN is truthy, -0.0 is not
    default: return true;
  }
}

uint64_t float_to_index(double d) {
  if (!(d > 0)) return 0;  // NaN, zero and negatives
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// -- forms --------------------------------------------------------------------

std::string format_float_print(double d) {
  if (auto s = special_float(d)) return *s;
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string out = std::signbit(d) ? "-" : "";
  return out + positional(decompose(std::fabs(d)), false);
}

std::string format_float_debug(double d) {
  if (auto s = special_float(d)) return *s;
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string out = std::signbit(d) ? "-" : "";
  double magnitude = std::fabs(d);
  Decimal dec = decompose(magnitude);
  if (magnitude >= 1e16 || magnitude < 1e-4) return out + exponential(dec);
  return out + positional(dec, true);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Lenient: an overlong form or a surrogate shows as the code point its
    // bits spell; a byte that begins no sequence shows as \u{fffd}.
    utf8::Char c = utf8::decode_at(text, i, utf8::Mode::Lenient);
    uint32_t cp = c.valid ? c.cp : 0xFFFD;
    size_t len = c.len;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(cp) || !c.valid) append_escape(out, cp);
        else out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug(const Value& v) {
  switch (v.type()) {
    case ValueType::Float: return "Float(" + format_float_debug(v.as_float()) + ")";
    case ValueType::String: return "String(" + debug_quote(v.as_string()) + ")";
    case ValueType::Boolean: return v.as_bool() ? "Boolean(true)" : "Boolean(false)";
    case ValueType::Vacuum: return "Vacuum";
    case ValueType::Object: return "Object(" + std::to_string(v.as_object()) + ")";
  }
  return "Vacuum";
}

std::string debug(const CapsuleObj& c) { return debug_capsule(c); }

std::string debug(const ClosureObj& c) {
  return "Closure { ip: " + std::to_string(c.ip) + ", param_count: " + std::to_string(c.param_count) +
         ", upvalues: " + debug_list(c.upvalues) + " }";
}

std::string debug(const ListObj& l) { return "List(" + debug_list(l.items) + ")"; }

std::string debug(const ReferenceObj& r) { return "Reference(" + debug(r.value) + ")"; }

std::string format_for_print(const Value& v) {
  switch (v.type()) {
    case ValueType::Float: return format_float_print(v.as_float());
    case ValueType::String: return std::string(v.as_string());
    case ValueType::Boolean: return v.as_bool() ? "true" : "false";
    case ValueType::Vacuum: return "Vacuum";
    case ValueType::Object: break;
  }
  return debug(v);
}

// -- actor messages -----------------------------------------------------------

Result<MessagePayload> to_payload(const Value& v) {
  switch (v.type()) {
    case ValueType::Float: return MessagePayload(v.as_float());
    case ValueType::String:
      if (v.tainted()) return MessagePayload(ExternalText{std::string(v.as_string())});
      return MessagePayload(std::string(v.as_string()));
    case ValueType::Boolean: return MessagePayload(v.as_bool());
    case ValueType::Vacuum: return MessagePayload(std::monostate{});
    case ValueType::Object: break;
  }
  return std::unexpected(std::string(
      "send: object graphs cannot cross actor boundaries in Phase 5 (only Float, String, Boolean, "
      "Vacuum). Use serialize in 5.1."));
}

Value from_payload(MessagePayload p) {
  struct Visitor {
    Value operator()(double d) const { return Value::number(d); }
    Value operator()(const std::string& s) const { return Value::string(s); }
    Value operator()(bool b) const { return Value::boolean(b); }
    Value operator()(std::monostate) const { return Value::vacuum(); }
    // Only a receive can take a connection in (VM::op_receive); anywhere
    // else it is closed as it is dropped.
    Value operator()(const HandedConnection&) const { return Value::vacuum(); }
    Value operator()(const ExternalText& t) const {
      Value v = Value::string(t.text);
      v.set_taint(true);
      return v;
    }
  };
  return std::visit(Visitor{}, p);
}

}  // namespace vorlu::value

namespace vorlu {

void HandedConnection::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vorlu
