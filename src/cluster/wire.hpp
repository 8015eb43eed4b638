// The cluster's wire format: the records that the home and the nodes of one
// run exchange inside NATS messages. A NATS message carries one or more
// records back to back, so a stream of sends to one node travels in large
// messages. All integers are little-endian, floats are their 8-byte bit
// pattern; a text is a u32 length and that many bytes of UTF-8.
//
// A message value is one tag byte and its payload:
//   0 Float f64 | 1 String text | 2 Boolean u8 (0 or 1) | 3 Vacuum
//   | 4 String from outside (tainted) text
// The reader checks every length against what is left and every text for
// UTF-8, so a malformed message is refused whole, never half applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/value.hpp"

namespace vorlu::cluster::wire {

/// The kinds of record, one byte each.
enum class Kind : uint8_t {
  // finding nodes and starting a run
  Hello = 'H',        // text run: a home looks for nodes (to vorlu.nodes)
  Here = 'i',         // text name, u32 processors: a node's answer
  Join = 'J',         // text run, u32 index, u32 members, bytes blob: host actors of this run
  Ready = 'y',        // u32 index, text reason: "" when the node hosts the run, else why not
  // to a node
  Message = 'M',      // u64 pid, value: a send to an actor hosted there
  Start = 'S',        // u64 pid, text function, values: start an actor
  SpawnReply = 'A',   // u64 ticket, u64 pid: the answer to a node's spawn request
  Placed = 'P',       // u64 pid, u32 member: where a new actor lives (to every node)
  Terminate = 'T',    // u64 pid: end a deadlocked actor (the home printed its line)
  Probe = 'Q',        // u64 round, u8 with_parked: report activity counts
  RunOver = 'X',      // the run has ended: stop
  // to the home
  Spawn = 's',        // u64 ticket, text function, values: draw a pid and place an actor
  Out = 'o',          // text: one standard-output line
  Err = 'e',          // text: one standard-error line
  Ended = 'd',        // u64 pid: an actor hosted on the node ended
  Quiet = 'q',        // nothing runs or is runnable on the node any more
  Report = 'r',       // u64 round, u8 idle, u32 n, n x (u64 sent, u64 received) per member,
                      // u32 m, m x (u64 parked_at, u64 pid)
  Beat = 'h',         // the sender is alive (a node to the home, the home to its nodes)
};

/// Appends records to a buffer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& kind(Kind k) { return u8(static_cast<uint8_t>(k)); }
  Writer& u8(uint8_t v) {
    out_ += static_cast<char>(v);
    return *this;
  }
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& f64(double v);
  Writer& text(std::string_view s);
  Writer& value(const MessagePayload& v);
  Writer& values(const std::vector<MessagePayload>& vs);

 private:
  std::string& out_;
};

/// Reads records; any read past the end or malformed value sets failed()
/// and yields zeros from then on.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool at_end() const { return in_.empty() || failed_; }
  bool failed() const { return failed_; }
  Kind kind() { return static_cast<Kind>(u8()); }
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  double f64();
  std::string text();
  /// A text field holding any bytes (the bytecode blob).
  std::string bytes();
  MessagePayload value();
  std::vector<MessagePayload> values();

 private:
  bool take(size_t n, const char*& p);
  std::string_view in_;
  bool failed_ = false;
};

}  // namespace vorlu::cluster::wire
