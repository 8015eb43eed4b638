/*
 * Encodes and decodes the record fields: little-endian integers, floats as their bit patterns,
 * length-prefixed texts and tagged message values. Writer appends to a string owned by the caller
 * and returns itself, so the fields of a record chain. Reader consumes its view from the front,
 * and every read goes through take. The first short read sets a lasting failure, so later reads
 * give zeros or empty values and the caller checks failed() once after the whole record.
 */
#include "cluster/wire.hpp"

#include <bit>
#include <cstring>

#include "runtime/utf8.hpp"

namespace vorlu::cluster::wire {

namespace {

// Writes the low bytes first, whatever the host's byte order: a u32 of 0x01020304 appends the
// bytes 04 03 02 01.
template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  out.append(b, sizeof(T));
}

template <class T>
T get_le(const char* p) {
  uint64_t v = 0;
  // Each char passes through uint8_t so that a byte above 0x7f is not sign-extended into the
  // higher bits before the shift.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return static_cast<T>(v);
}

/// More arguments than any program passes: a count beyond it is malformed.
constexpr uint32_t kMaxValues = 1u << 16;

}  // namespace

Writer& Writer::u32(uint32_t v) {
  put_le(out_, v);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  put_le(out_, v);
  return *this;
}

Writer& Writer::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }

Writer& Writer::text(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

// The tag is chosen by the variant's index rather than by type, so index 5 goes out as tag 4;
// index 4 and any index past 5 go out as the bare Vacuum tag.
Writer& Writer::value(const MessagePayload& v) {
  switch (v.index()) {
    case 0: return u8(0).f64(std::get<double>(v));
    case 1: return u8(1).text(std::get<std::string>(v));
    case 2: return u8(2).u8(std::get<bool>(v) ? 1 : 0);
    case 3: return u8(3);
    case 5: return u8(4).text(std::get<ExternalText>(v).text);  // text from outside keeps its taint
    default: return u8(3);  // a handed-over connection cannot leave its machine
  }
}

Writer& Writer::values(const std::vector<MessagePayload>& vs) {
  u32(static_cast<uint32_t>(vs.size()));
  for (const auto& v : vs) value(v);
  return *this;
}

// failed_ is tested before the length, so after one failure every later take fails, even a
// zero-length one; p points into the input and is not a copy.
bool Reader::take(size_t n, const char*& p) {
  if (failed_ || in_.size() < n) {
    failed_ = true;
    return false;
  }
  p = in_.data();
  in_.remove_prefix(n);
  return true;
}

uint8_t Reader::u8() {
  const char* p;
  return take(1, p) ? static_cast<uint8_t>(*p) : 0;
}

uint32_t Reader::u32() {
  const char* p;
  return take(4, p) ? get_le<uint32_t>(p) : 0;
}

uint64_t Reader::u64() {
  const char* p;
  return take(8, p) ? get_le<uint64_t>(p) : 0;
}

double Reader::f64() { return std::bit_cast<double>(u64()); }

std::string Reader::text() {
  uint32_t n = u32();
  const char* p;
  if (!take(n, p)) return {};
  std::string_view s(p, n);
  if (!utf8::is_valid(s)) {
    failed_ = true;
    return {};
  }
  return std::string(s);
}

std::string Reader::bytes() {
  uint32_t n = u32();
  const char* p;
  if (!take(n, p)) return {};
  return std::string(p, n);
}

MessagePayload Reader::value() {
  switch (u8()) {
    case 0: return f64();
    case 1: return text();
    case 2: {
      uint8_t b = u8();
      if (b > 1) failed_ = true;
      return b == 1;
    }
    case 3: return std::monostate{};
    case 4: {
      std::string t = text();
      return ExternalText{std::move(t)};
    }
    default: failed_ = true; return std::monostate{};
  }
}

std::vector<MessagePayload> Reader::values() {
  uint32_t n = u32();
  std::vector<MessagePayload> out;
  // Every value needs at least its tag byte, so a count above the bytes left cannot be met; the
  // check comes before reserve, so a forged count allocates nothing.
  if (n > kMaxValues || n > in_.size()) {
    failed_ = true;
    return out;
  }
  out.reserve(n);
  for (uint32_t i = 0; i < n && !failed_; ++i) out.push_back(value());
  return out;
}

}  // namespace vorlu::cluster::wire
