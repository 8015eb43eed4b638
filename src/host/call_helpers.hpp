// System-call helpers shared by fs_calls.cpp, time_calls.cpp, net_calls.cpp and
// http_client.cpp: calendar arithmetic, UTF-8 handling and the HTTP client
// (operating-system error texts come from runtime/os.hpp). Pure functions
// wherever possible, so the unit tests reach them without a VM.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/os.hpp"
#include "runtime/result.hpp"

namespace vorlu::sys {

// -- calendar -----------------------------------------------------------------

/// Civil time of a whole-second timestamp, UTC, proleptic Gregorian.
/// The year is kept in 64 bits: saturated timestamps reach years far beyond
/// the 32-bit range, and printing them must not wrap around.
struct UtcParts {
  int64_t year = 1970;
  uint32_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t weekday = 4;  // 0 = Sunday
};

/// Truncates toward zero and saturates to the signed 64-bit range; NaN gives 0.
int64_t whole_seconds(double t);
/// |t - trunc(t)| * 1000, truncated and saturated to 32 bits; NaN and
/// infinities give 0.
uint32_t millisecond_part(double t);
UtcParts timestamp_to_utc(int64_t s);
/// Days since 1970-01-01 of a civil date; the day is not checked against the
/// length of the month (February 31 counts on into March).
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

std::string format_timestamp(double t, std::string_view pattern);
/// Parses YYYY-MM-DD, optionally followed by T or a space and HH:MM[:SS[.fff]].
Result<double> parse_timestamp(std::string_view text);
/// year,month,day,hour,minute,second,weekday,day name,month name,s,ms
std::string timestamp_components(double t);

// -- text and errors ----------------------------------------------------------

/// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid
/// subsequence, as the Unicode recommendation for lossy decoding says).
std::string utf8_lossy(std::string_view bytes);
/// Unicode White_Space test for one code point.
bool is_unicode_space(char32_t c);
/// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// -- HTTP client --------------------------------------------------------------

enum class Scheme { Http, Https };

struct ParsedUrl {
  std::string host;
  uint16_t port = 80;
  std::string path = "/";
  Scheme scheme = Scheme::Http;
};

Result<ParsedUrl> parse_url(std::string_view url);

/// The kind of a peer address a script may not connect to ("a loopback",
/// "a multicast", ...), if it is one: never unspecified, link-local,
/// multicast, broadcast and reserved, shared (100.64/10) or benchmarking
/// (198.18/15) addresses; loopback, private and this machine's own addresses
/// (`own_address`) only when `local_peers` allows them.
std::optional<std::string_view> forbidden_peer(in_addr address, bool local_peers, bool own_address);
std::string get_request(std::string_view path, std::string_view host);
std::string post_request(std::string_view path, std::string_view host, std::string_view body);

/// Bounds of one exchange. The timeouts are the protocol's; the size and total
/// time bounds keep a server that never stops sending from exhausting memory
/// or keeping the call waiting forever.
struct HttpLimits {
  int connect_timeout_ms = 10'000;
  int read_timeout_ms = 10'000;
  size_t max_response_bytes = size_t{64} << 20;
  int total_read_ms = 300'000;
};

/// One HTTP exchange over a non-blocking socket, plain or TLS: connects to
/// the URL's IPv4 literal, sends the request (GET, or POST with a body), reads
/// until the server closes and yields what follows the first blank line (or
/// everything when there is none). It never waits itself: each step goes as
/// far as the socket allows and then says what it waits for, so that the
/// caller can park it on a poller, or block on it (http_get, http_post).
class HttpExchange {
 public:
  /// What an unfinished exchange waits for: its descriptor to become
  /// readable or writable, or the deadline (steady-clock ns), whichever comes
  /// first; the next step tells a timeout from readiness itself.
  struct Wait {
    int fd = -1;
    bool readable = true;
    int64_t deadline_ns = 0;
  };

  /// A GET of url, or a POST of *post_body to it. Nothing happens until the
  /// first step; errors in the URL are that step's result.
  HttpExchange(std::string url, std::optional<std::string> post_body, const HttpLimits& limits = {});
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  /// Goes on as far as it can: the response body or the error text once the
  /// exchange is over (the connection is closed then), nullopt when it waits
  /// for waiting_for().
  std::optional<Result<std::string>> step();
  Wait waiting_for() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// An exchange run to its end on the calling thread.
Result<std::string> http_get(std::string_view url, const HttpLimits& limits = {});
Result<std::string> http_post(std::string_view url, std::string_view body, const HttpLimits& limits = {});

}  // namespace vorlu::sys
