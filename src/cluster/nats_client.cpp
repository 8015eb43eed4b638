// The NATS core protocol client (see nats_client.hpp).
#include "cluster/nats_client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "runtime/os.hpp"

namespace vorlu::nats {

using Clock = std::chrono::steady_clock;

namespace {

/// Output beyond this makes publishers wait for the socket.
constexpr size_t kOutputHigh = 8u << 20;
/// A control line longer than this is a protocol error.
constexpr size_t kMaxControlLine = 4096;
// Size of the buffer serve_link reads into; a read that fills it completely is followed at once by
// another, since more bytes may be waiting.
constexpr size_t kReadChunk = 64 * 1024;

// -- URLs and credentials -----------------------------------------------------

std::string trim(std::string_view s) {
  // A string of only blanks has no first non-blank, so it trims to an empty string.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

/// Percent-decoding for the user and password parts of a URL.
Result<std::string> url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs exactly two hex digits after it: in "a%2Fb", i=1 parses "2F" as 0x2F, appends
    // '/', and the i += 2 skips both digits; a trailing "%4" fails because i + 2 is not below the
    // size.
    unsigned v = 0;
    if (i + 2 >= s.size() || std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr != s.data() + i + 3)
      return std::unexpected(std::string("bad percent escape in the URL"));
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

/// The value text of a top-level field of the server's INFO (numbers and
/// booleans only; enough for what the client reads).
std::string_view info_field(std::string_view json, std::string_view key) {
  // Takes the first match of the quoted key anywhere in the text, nested or not, and cuts the
  // value at the next ',' or '}'. For example, "max_payload":1048576, gives "1048576"; a string
  // value would keep its quotes.
  std::string quoted = "\"" + std::string(key) + "\"";
  size_t at = json.find(quoted);
  if (at == std::string_view::npos) return {};
  at = json.find(':', at + quoted.size());
  if (at == std::string_view::npos) return {};
  size_t b = json.find_first_not_of(" \t", at + 1);
  if (b == std::string_view::npos) return {};
  size_t e = json.find_first_of(",}", b);
  return json.substr(b, (e == std::string_view::npos ? json.size() : e) - b);
}

// A purely textual check: only "localhost", "::1" and 127.x literals count, whatever other names
// resolve to.
bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

// For example, "node-1" passes, while "a.b", "a*" and "" do not.
bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<Endpoint> parse_url(std::string_view url) {
  Endpoint e;
  if (url.starts_with("nats://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("tls://")) {
    e.tls = true;
    url.remove_prefix(6);
  } else {
    return std::unexpected(std::string("the URL must begin with nats:// or tls://"));
  }
  // Only a single trailing '/' is accepted; anything after it is a path.
  if (size_t slash = url.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != url.size()) return std::unexpected(std::string("the URL must not have a path"));
    url = url.substr(0, slash);
  }
  // The last '@' splits, so an unescaped '@' in a password stays part of the credentials.
  if (size_t at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = url.substr(0, at);
    url.remove_prefix(at + 1);
    // Splits at the first ':'; with none, the whole decoded part becomes the token and user and
    // password stay empty.
    size_t colon = cred.find(':');
    auto first = url_decode(cred.substr(0, colon));
    if (!first) return std::unexpected(first.error());
    if (colon == std::string_view::npos) {
      e.token = *first;
    } else {
      auto pass = url_decode(cred.substr(colon + 1));
      if (!pass) return std::unexpected(pass.error());
      e.user = *first;
      e.password = *pass;
    }
  }
  std::string_view port;
  // A bracketed IPv6 literal may only be followed by ":port" or nothing.
  if (url.starts_with("[")) {
    size_t close = url.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed '[' in the URL"));
    e.host = std::string(url.substr(1, close - 1));
    url.remove_prefix(close + 1);
    if (url.starts_with(":")) port = url.substr(1);
    else if (!url.empty()) return std::unexpected(std::string("bad host in the URL"));
  } else {
    // Without brackets the last ':' starts the port: "host:4222" splits into "host" and "4222".
    // With no ':' the whole text is the host, and the port keeps its default of 4222.
    size_t colon = url.rfind(':');
    e.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (e.host.empty()) return std::unexpected(std::string("the URL has no host"));
  // The ends_with check turns "host:" with an empty port into an error. A port of 0 or above
  // 65535, or one with trailing characters, is refused.
  if (!port.empty() || url.ends_with(":")) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
      return std::unexpected("bad port '" + std::string(port) + "' in the URL");
    e.port = static_cast<uint16_t>(p);
  }
  return e;
}

std::string display_url(const Endpoint& e) {
  // Any host containing ':' is bracketed, so an IPv6 endpoint prints as a URL that parse_url reads
  // back; credentials are never included.
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  return std::string(e.tls ? "tls://" : "nats://") + host + ":" + std::to_string(e.port);
}

Status apply_credentials_file(Endpoint& e, const std::string& path) {
  auto text = os::read_file(path);
  if (!text) return std::unexpected("cannot read credentials file '" + path + "': " + text.error());
  std::string_view all(text->data(), text->size());
  if (all.find("BEGIN NATS USER JWT") != std::string_view::npos)
    return std::unexpected("credentials file '" + path + "' holds a JWT; use a token or user:password file");
  // Only the first line counts; with no newline, the whole file is that line.
  std::string line = trim(all.substr(0, all.find('\n')));
  if (line.empty()) return std::unexpected("credentials file '" + path + "' is empty");
  // Each branch clears the other kind of credential, so the endpoint ends up with a token or a
  // user/password pair, never both.
  if (size_t colon = line.find(':'); colon != std::string::npos) {
    e.user = line.substr(0, colon);
    e.password = line.substr(colon + 1);
    e.token.clear();
  } else {
    e.token = line;
    e.user.clear();
    e.password.clear();
  }
  return {};
}

// -- the connection -----------------------------------------------------------

namespace {

// Deleter for the per-call context made when a CA file is given.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

/// One socket, plain or TLS, non-blocking once the handshake is done.
class Link {
 public:
  Link() = default;
  ~Link() { reset(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Frees the TLS session before closing the descriptor it was bound to; calling it again does
  // nothing and leaves fd_ at -1.
  void reset() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // Tries each resolved address in turn, all under the one deadline; the first connection that
  // completes is kept, and otherwise the error of the last attempt is reported.
  Status open(const Endpoint& e, Clock::time_point deadline) {
    reset();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(e.port);
    if (int r = getaddrinfo(e.host.c_str(), port.c_str(), &hints, &found); r != 0)
      return std::unexpected("cannot resolve '" + e.host + "': " + gai_strerror(r));
    std::string last = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      // Non-blocking from the start, so connect returns EINPROGRESS and the wait below enforces
      // the deadline.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) {
        last = os_error_text(errno);
        continue;
      }
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
        if (auto ok = wait(fd, POLLOUT, deadline); !ok) {
          last = ok.error();
        } else {
          int err = 0;
          socklen_t len = sizeof err;
          // After POLLOUT, SO_ERROR tells whether the asynchronous connect succeeded or why it
          // failed.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) {
            int one = 1;
            // Disables Nagle's algorithm so short protocol lines such as PING or a small PUB are
            // not held back.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            break;
          }
          last = os_error_text(err);
        }
      } else {
        last = os_error_text(errno);
      }
      ::close(fd);
    }
    freeaddrinfo(found);
    if (fd_ < 0) return std::unexpected(last);
    return {};
  }

  // Recomputes the time left on each pass, so EINTR retries never stretch the deadline. Any
  // revents, including POLLERR, counts as ready; the caller's next read or write reports the
  // error.
  static Status wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(os_error_text(ETIMEDOUT));
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(os_error_text(errno));
      if (r > 0) return {};
    }
  }

  // One process-wide context (TLS 1.2 or newer, system trust store) is built once. A CA file
  // instead gets a fresh context per call, holding the system store plus that file.
  Status start_tls(const std::string& host, const std::string& ca_file, bool verify, Clock::time_point deadline) {
    static SSL_CTX* plain_ctx = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
      plain_ctx = SSL_CTX_new(TLS_client_method());
      if (plain_ctx) {
        SSL_CTX_set_min_proto_version(plain_ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(plain_ctx);
      }
    });
    std::unique_ptr<SSL_CTX, SslCtxFree> own;
    SSL_CTX* ctx = plain_ctx;
    if (!ca_file.empty()) {
      own.reset(SSL_CTX_new(TLS_client_method()));
      ctx = own.get();
      if (ctx) {
        SSL_CTX_set_default_verify_paths(ctx);
        if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
          return std::unexpected("cannot load the certificate authority file '" + ca_file + "'");
      }
    }
    if (!ctx) return std::unexpected(std::string("cannot create a TLS context"));
    // SSL_new takes its own reference to the context, so `own` may free its reference when this
    // function returns.
    ssl_ = SSL_new(ctx);
    if (!ssl_) return std::unexpected(std::string("cannot create a TLS session"));
    SSL_set_fd(ssl_, fd_);
    if (verify) {
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      in6_addr ip6;
      in_addr ip4;
      // IP literals are matched against the certificate's IP addresses; names are matched as
      // hostnames and also sent as SNI.
      if (inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        SSL_set_tlsext_host_name(ssl_, host.c_str());
      }
    } else {
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    }
    // The socket is non-blocking, so the handshake loops, each time waiting for the direction
    // OpenSSL asks for, until it completes or the deadline passes.
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      int kind = SSL_get_error(ssl_, r);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        if (auto ok = wait(fd_, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !ok)
          return std::unexpected("TLS handshake failed: " + ok.error());
        continue;
      }
      // A certificate failure is checked first so its specific reason is reported instead of the
      // generic error queue text.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) return std::unexpected(std::string("TLS: certificate verify failed: ") + X509_verify_cert_error_string(v));
      unsigned long code = ERR_get_error();
      char buf[256] = "connection closed during the handshake";
      if (code) ERR_error_string_n(code, buf, sizeof buf);
      return std::unexpected(std::string("TLS handshake failed: ") + buf);
    }
  }

  /// Reads what is there: the count, 0 for nothing yet, an error at the end.
  Result<size_t> read_some(char* buf, size_t size) {
    // WANT_WRITE also maps to 0 (nothing yet): the caller polls and tries again.
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, static_cast<int>(size));
      if (n > 0) return static_cast<size_t>(n);
      int kind = SSL_get_error(ssl_, n);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return size_t{0};
      return std::unexpected(std::string("connection closed"));
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return std::unexpected(std::string("connection closed by the server"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return std::unexpected(os_error_text(errno));
    }
  }

  Result<size_t> write_some(std::string_view data) {
    if (ssl_) {
      ERR_clear_error();
      // SSL_write takes an int length, so each call is capped at 1 MiB; callers loop over the
      // rest.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n > 0) return static_cast<size_t>(n);
      int kind = SSL_get_error(ssl_, n);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return size_t{0};
      return std::unexpected(std::string("connection closed"));
    }
    for (;;) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on plain sockets; TLS writes go
      // through OpenSSL without this flag.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return std::unexpected(os_error_text(errno));
    }
  }

  // Plaintext already decrypted inside OpenSSL does not make the socket readable, so serve_link
  // keeps reading while this is true.
  bool pending_tls_input() const { return ssl_ && SSL_pending(ssl_) > 0; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

}  // namespace

// -- the client's state and thread --------------------------------------------

struct Client::State {
  Options options;
  Link link;
  // An eventfd; a write to it wakes the I/O thread's poll, and serve_link drains the counter.
  int wake_fd = -1;

  // Guards everything below.
  std::mutex lock;
  // Notified when output is taken for writing, on each PONG and on every connection state change;
  // ping, publish and close wait on it.
  std::condition_variable changed;
  std::string out;  // protocol bytes waiting to be written
  // The open batch: the last message in `out`, which publish_batched may grow.
  bool batch_open = false;
  std::string batch_subject;
  // With batch_size, this lets publish_batched rewrite the open batch's size in place. The batch
  // is always the tail of `out`, because every other append to `out`, and serve_link's taking of
  // it, clears batch_open.
  size_t batch_digits = 0;  // offset in `out` of its size field
  size_t batch_size = 0;
  // Keyed by sid, holding the subject and handler. Handlers are shared so parse_input can call one
  // outside the lock, even while it is being unsubscribed.
  std::map<uint64_t, std::pair<std::string, std::shared_ptr<Handler>>> subs;
  uint64_t next_sid = 1;
  // PONGs answer PINGs in order, so once pongs_seen reaches a ping's ticket number, that ping has
  // been answered.
  uint64_t pings_sent = 0, pongs_seen = 0;
  uint64_t generation = 0;  // bumped by each reconnect: older pings fail
  bool connected = false;
  bool closing = false;
  std::string lost;  // non-empty once the connection is lost for good
  // The default in force until the server's INFO gives its own limit.
  size_t max_payload = 1 << 20;
  std::atomic<uint64_t> reconnects{0};

  std::thread thread;
  // Publishers compare against this to skip the back-pressure wait on the I/O thread, the only
  // thread that drains `out`.
  std::atomic<std::thread::id> io_thread{};
  // Touched only by the thread doing the handshake or the I/O loop, never by publishers, so it
  // needs no lock.
  std::string in;  // the I/O thread's unparsed input

  // Write errors are ignored; poll sees the counter as readable either way.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
  }

  /// Connect, INFO, TLS, CONNECT + PING, wait for PONG. Runs on the I/O thread.
  Status handshake();
  /// Reads until one whole line ending in CRLF is in `in`, returning it.
  Result<std::string> read_line(Clock::time_point deadline);
  Status write_all(std::string_view data, Clock::time_point deadline);
  void run(std::shared_ptr<State> self);
  /// One round of the I/O loop on a live link: an error ends the link.
  Status serve_link();
  /// Handles the complete protocol items at the front of `in`.
  Status parse_input();
  bool reconnect();
};

// Gives blocking-style output over the non-blocking link. It waits for POLLIN as well, because a
// TLS write can stall on reading.
Status Client::State::write_all(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    auto n = link.write_some(data);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (auto ok = Link::wait(link.fd(), POLLOUT | POLLIN, deadline); !ok) return ok;
      continue;
    }
    data.remove_prefix(*n);
  }
  return {};
}

// Returns the first line only; any bytes after it stay in `in` for the next call or for
// parse_input.
Result<std::string> Client::State::read_line(Clock::time_point deadline) {
  for (;;) {
    if (size_t end = in.find("\r\n"); end != std::string::npos) {
      std::string line = in.substr(0, end);
      in.erase(0, end + 2);
      return line;
    }
    // More than 4096 bytes without a CRLF ends the attempt instead of buffering without bound.
    if (in.size() > kMaxControlLine) return std::unexpected(std::string("protocol error: control line too long"));
    char buf[4096];
    auto n = link.read_some(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (auto ok = Link::wait(link.fd(), POLLIN, deadline); !ok) return std::unexpected(ok.error());
      continue;
    }
    in.append(buf, *n);
  }
}

// Used by connect on the caller's thread and by reconnect on the I/O thread; each attempt opens a
// new link.
Status Client::State::handshake() {
  const Endpoint& e = options.endpoint;
  auto deadline = Clock::now() + options.connect_timeout;
  // Drops unparsed bytes left over from a previous link.
  in.clear();
  if (auto ok = link.open(e, deadline); !ok) return ok;
  auto info = read_line(deadline);
  if (!info) return std::unexpected(info.error());
  if (!info->starts_with("INFO ")) return std::unexpected("not a NATS server (it said '" + info->substr(0, 60) + "')");
  std::string_view json = std::string_view(*info).substr(5);
  // A zero or unparsable max_payload is ignored, keeping the current limit.
  if (auto mp = info_field(json, "max_payload"); !mp.empty()) {
    size_t v = 0;
    if (std::from_chars(mp.data(), mp.data() + mp.size(), v).ec == std::errc() && v > 0) {
      std::lock_guard g(lock);
      max_payload = v;
    }
  }
  bool server_tls = info_field(json, "tls_required") == "true";
  if (server_tls && !e.tls) return std::unexpected(std::string("the server requires TLS: use a tls:// URL"));
  if (e.tls) {
    // Bytes buffered before the TLS upgrade would be plaintext that the TLS layer never sees.
    if (!in.empty()) return std::unexpected(std::string("protocol error: data before the TLS handshake"));
    // Verification is skipped only when the option is set and the host is textually loopback.
    bool verify = !(options.tls_insecure_loopback && is_loopback(e.host));
    if (auto ok = link.start_tls(e.host, options.ca_file, verify, deadline); !ok) return ok;
  }
  // verbose is false, so the server sends no +OK; echo is true, so the client receives its own
  // publishes on subjects it subscribes to; headers allows HMSG deliveries.
  std::string connect = "CONNECT {\"verbose\":false,\"pedantic\":false,\"lang\":\"c++\",\"version\":\"1.0\",\"protocol\":1,"
                        "\"headers\":true,\"no_responders\":true,\"echo\":true,\"tls_required\":";
  connect += e.tls ? "true" : "false";
  connect += ",\"name\":" + json_quote(options.name);
  if (!e.user.empty()) connect += ",\"user\":" + json_quote(e.user) + ",\"pass\":" + json_quote(e.password);
  if (!e.token.empty()) connect += ",\"auth_token\":" + json_quote(e.token);
  connect += "}\r\n";
  {
    std::lock_guard g(lock);
    // Renews every known subscription under its old sid in the same write, so after a reconnect
    // deliveries reach the same handlers; on the first connect `subs` is empty.
    for (auto& [sid, sub] : subs) connect += "SUB " + sub.first + " " + std::to_string(sid) + "\r\n";
  }
  // With verbose off, the PONG to this PING is the sign that CONNECT was accepted; a refusal
  // arrives as -ERR first.
  connect += "PING\r\n";
  if (auto ok = write_all(connect, deadline); !ok) return ok;
  for (;;) {
    auto line = read_line(deadline);
    if (!line) return std::unexpected(line.error());
    if (*line == "PONG") break;
    if (line->starts_with("-ERR")) {
      std::string why = trim(std::string_view(*line).substr(4));
      // Strips the quotes around the reason, so "-ERR 'Authorization Violation'" gives
      // "Authorization Violation".
      if (why.size() >= 2 && why.front() == '\'' && why.back() == '\'') why = why.substr(1, why.size() - 2);
      return std::unexpected("refused by the server: " + why);
    }
    if (*line == "PING") {
      if (auto ok = write_all("PONG\r\n", deadline); !ok) return ok;
    }
    // +OK and a repeated INFO need nothing.
  }
  return {};
}

// Consumes only complete items from the front of `in`; a partial line or payload stays for the
// next read. PONGs owed to the server are gathered and queued in one locked append.
Status Client::State::parse_input() {
  size_t pos = 0;
  std::string pongs;
  // Every exit goes through this, so consumed bytes are erased and owed PONGs are queued even when
  // an error ends the link. Queuing them closes the open batch, since they now follow it in `out`.
  auto finish = [&](Status s) {
    in.erase(0, pos);
    if (!pongs.empty()) {
      std::lock_guard g(lock);
      batch_open = false;
      out += pongs;
    }
    return s;
  };
  for (;;) {
    size_t end = in.find("\r\n", pos);
    if (end == std::string::npos) {
      if (in.size() - pos > kMaxControlLine) return finish(std::unexpected(std::string("protocol error: control line too long")));
      return finish({});
    }
    std::string_view line(in.data() + pos, end - pos);
    bool is_msg = line.starts_with("MSG "), is_hmsg = line.starts_with("HMSG ");
    if (is_msg || is_hmsg) {
      // MSG <subject> <sid> [reply] <size> / HMSG <subject> <sid> [reply] <hdr size> <size>
      std::string_view f[6];
      size_t n = 0;
      std::string_view rest = line.substr(is_msg ? 4 : 5);
      // Splits on runs of spaces into at most six fields.
      while (!rest.empty() && n < 6) {
        size_t b = rest.find_first_not_of(' ');
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        size_t e = rest.find(' ');
        f[n++] = rest.substr(0, e);
        rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
      }
      // MSG has subject, sid and size, plus an optional reply; HMSG adds a header size. For
      // example, "MSG a.b 7 inbox.1 11" gives n=4, reply "inbox.1", sid 7 and total 11.
      size_t need = is_msg ? 3 : 4;
      if (n < need || n > need + 1) return finish(std::unexpected("protocol error: bad delivery line"));
      std::string_view reply = n == need + 1 ? f[2] : std::string_view();
      size_t total = 0, header = 0, sid = 0;
      std::string_view size_text = f[n - 1];
      if (std::from_chars(size_text.data(), size_text.data() + size_text.size(), total).ec != std::errc() ||
          std::from_chars(f[1].data(), f[1].data() + f[1].size(), sid).ec != std::errc())
        return finish(std::unexpected("protocol error: bad delivery line"));
      if (is_hmsg) {
        std::string_view h = f[n - 2];
        if (std::from_chars(h.data(), h.data() + h.size(), header).ec != std::errc() || header > total)
          return finish(std::unexpected("protocol error: bad delivery line"));
      }
      // A delivery may be at most 64 times max_payload plus 4096 bytes, about 64 MiB for a 1 MiB
      // limit.
      if (total > 64 * max_payload + 4096) return finish(std::unexpected("protocol error: delivery too large"));
      // The whole payload and its CRLF must be buffered; until then `pos` stays at this line so it
      // is parsed again after the next read.
      if (in.size() < end + 2 + total + 2) return finish({});  // the payload is not all here yet
      // Header bytes are skipped, so handlers get only the body: HMSG with a header size of 20 and
      // a total of 31 passes 11 bytes.
      std::string_view payload(in.data() + end + 2 + header, total - header);
      std::shared_ptr<Handler> handler;
      {
        std::lock_guard g(lock);
        auto it = subs.find(sid);
        if (it != subs.end()) handler = it->second.second;
      }
      // Called without the lock, so a handler may publish or subscribe. The views point into `in`
      // and are valid only during the call.
      if (handler) (*handler)(f[0], reply, payload);
      // Skips the payload and its trailing CRLF.
      pos = end + 2 + total + 2;
      continue;
    }
    if (line == "PING") {
      pongs += "PONG\r\n";
    } else if (line == "PONG") {
      std::lock_guard g(lock);
      ++pongs_seen;
      // Wakes ping callers that wait for their ticket.
      changed.notify_all();
    } else if (line.starts_with("-ERR")) {
      std::string why = trim(line.substr(4));
      pos = end + 2;
      // The server closes the connection after most errors; the loop notices.
      if (why.find("Permissions Violation") == std::string::npos)
        return finish(std::unexpected("server error: " + why));
    }
    // +OK and INFO updates need nothing.
    pos = end + 2;
  }
}

// Double-buffered: publishers append to `out` under the lock while this thread sends its private
// `writing`. The two are swapped only once `writing` is fully sent, which keeps the order of
// output.
Status Client::State::serve_link() {
  std::string writing;
  size_t written = 0;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    {
      std::lock_guard g(lock);
      // Closing finishes only once all queued output has been written.
      if (closing && out.empty() && written == writing.size()) return {};
      if (written == writing.size() && !out.empty()) {
        writing.clear();
        writing.swap(out);
        // The batch's bytes now belong to `writing` and can no longer grow in place.
        batch_open = false;
        written = 0;
        changed.notify_all();  // publishers waiting for room
      }
    }
    bool want_write = written < writing.size();
    if (want_write) {
      auto n = link.write_some(std::string_view(writing).substr(written));
      if (!n) return std::unexpected(n.error());
      written += *n;
      // Keeps writing while each call makes progress; a 0-byte write falls through to reading and
      // polling.
      if (written < writing.size() && *n > 0) continue;
    }
    // Read what is there, then wait for the socket or a publisher.
    for (;;) {
      auto n = link.read_some(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      in.append(buf.data(), *n);
      if (auto ok = parse_input(); !ok) return ok;
      // A short read ends the round unless OpenSSL still holds decrypted input.
      if (*n < buf.size() && !link.pending_tls_input()) break;
    }
    bool more;
    {
      std::lock_guard g(lock);
      more = !out.empty() || written < writing.size();
      if (closing && !more) return {};
    }
    // New output with nothing in flight loops straight back to take it, without polling.
    if (more && written == writing.size()) continue;
    // POLLOUT is requested only while a write is pending; a writable socket would otherwise end
    // every poll at once.
    pollfd p[2] = {{link.fd(), static_cast<short>(POLLIN | (written < writing.size() ? POLLOUT : 0)), 0},
                   {wake_fd, POLLIN, 0}};
    // The one-second timeout makes the loop recheck its state even without events or wakes.
    int r = ::poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    if (p[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t got = ::read(wake_fd, &v, sizeof v);
    }
    // Hang-up or error with nothing left to read ends the link; if input is also there, the next
    // read sees it first.
    if (p[0].revents & (POLLERR | POLLHUP) && !(p[0].revents & POLLIN))
      return std::unexpected(std::string("connection closed by the server"));
  }
}

bool Client::State::reconnect() {
  // Retries the handshake about every 100 ms until the window ends, checking for close before each
  // attempt. `out` is kept, so output queued during the gap goes out on the new link.
  auto give_up = Clock::now() + options.reconnect_window;
  std::string last = "connection lost";
  while (Clock::now() < give_up) {
    {
      std::lock_guard g(lock);
      if (closing) return false;
    }
    if (auto ok = handshake(); ok) {
      {
        std::lock_guard g(lock);
        connected = true;
        ++generation;
        // PONGs for PINGs sent on the old link never come, so the counters are aligned for tickets
        // issued from now on.
        pongs_seen = pings_sent;
        changed.notify_all();
      }
      reconnects.fetch_add(1);
      if (options.on_reconnected) options.on_reconnected();
      return true;
    } else {
      last = ok.error();
    }
    link.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard g(lock);
  // From here on publish and ping fail with this text.
  lost = "lost the connection to " + display_url(options.endpoint) + ": " + last;
  return false;
}

// Alternates serving the link and reconnecting until close or final loss. `self` holds a reference
// to the state for as long as this thread runs.
void Client::State::run(std::shared_ptr<State> self) {
  // TLS writes may raise SIGPIPE on a closed connection: never for this thread.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  io_thread.store(std::this_thread::get_id());
  for (;;) {
    Status s = serve_link();
    link.reset();
    {
      std::lock_guard g(lock);
      connected = false;
      // Bumping the generation makes pending pings end as interrupted instead of waiting for their
      // timeout.
      ++generation;
      changed.notify_all();
      if (closing) break;
    }
    (void)s;
    if (!reconnect()) {
      std::string why;
      {
        std::lock_guard g(lock);
        if (closing) break;
        why = lost;
        changed.notify_all();
      }
      // Called outside the lock, so the callback may use the client.
      if (options.on_lost) options.on_lost(why);
      break;
    }
  }
  std::lock_guard g(lock);
  // Makes later publish and ping calls fail after a close.
  if (lost.empty()) lost = "connection closed";
  connected = false;
  changed.notify_all();
  (void)self;
}

// -- Client -------------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::connect(Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // Non-blocking, so draining the counter in serve_link never blocks.
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return std::unexpected(os_error_text(errno));
  // The first handshake runs on the caller's thread: a server that closes the
  // connection mid-handshake must give an error, not a SIGPIPE.
  Status ok = [&] {
    os::SigpipeGuard guard;
    return state->handshake();
  }();
  if (!ok) {
    ::close(state->wake_fd);
    return std::unexpected("cannot join " + display_url(state->options.endpoint) + ": " + ok.error());
  }
  // Set before the I/O thread exists, so no lock is needed.
  state->connected = true;
  // The thread owns a reference to the shared state and calls run through a raw pointer to it.
  state->thread = std::thread([s = state.get(), state] { s->run(state); });
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

// The eventfd is closed only after the thread that polls it has been joined.
Client::~Client() {
  close();
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->wake_fd);
}

// Repeated calls return at once once the flag is set. The wait lasts at most 2 s for the I/O
// thread to flush and report disconnected, then returns either way; the destructor joins the
// thread.
void Client::close() {
  {
    std::lock_guard g(state_->lock);
    if (state_->closing) return;
    state_->closing = true;
  }
  state_->wake();
  // Output still pending is written first, within a bound.
  std::unique_lock g(state_->lock);
  state_->changed.wait_for(g, std::chrono::seconds(2), [&] { return !state_->connected; });
}

// SUB is queued and the handler registered under one lock, so any delivery for the new sid finds
// its handler. Sids start at 1 and are not reused.
uint64_t Client::subscribe(std::string subject, Handler handler) {
  std::lock_guard g(state_->lock);
  uint64_t sid = state_->next_sid++;
  state_->batch_open = false;
  state_->out += "SUB " + subject + " " + std::to_string(sid) + "\r\n";
  state_->subs.emplace(sid, std::make_pair(std::move(subject), std::make_shared<Handler>(std::move(handler))));
  state_->wake();
  return sid;
}

// An unknown or repeated sid does nothing. Once erased, later deliveries for the sid are dropped
// in parse_input.
void Client::unsubscribe(uint64_t sid) {
  std::lock_guard g(state_->lock);
  if (state_->subs.erase(sid) == 0) return;
  state_->batch_open = false;
  state_->out += "UNSUB " + std::to_string(sid) + "\r\n";
  state_->wake();
}

// Appends "PUB subject [reply] size\r\npayload\r\n"; for example, subject "a" with payload "hi"
// becomes "PUB a 2\r\nhi\r\n".
Status Client::publish(std::string_view subject, std::string_view payload, std::string_view reply) {
  std::unique_lock g(state_->lock);
  if (!state_->lost.empty()) return std::unexpected(state_->lost);
  if (payload.size() > state_->max_payload)
    return std::unexpected("message of " + std::to_string(payload.size()) + " bytes exceeds the server's limit of " +
                           std::to_string(state_->max_payload));
  // Handlers run on the client's thread, which is the one that makes room.
  if (state_->out.size() > kOutputHigh && std::this_thread::get_id() != state_->io_thread.load())
    state_->changed.wait(g, [&] { return state_->out.size() <= kOutputHigh || !state_->lost.empty() || state_->closing; });
  if (!state_->lost.empty()) return std::unexpected(state_->lost);
  // Only an append to an empty buffer needs a wake; a non-empty one already had a wake sent when
  // it stopped being empty.
  bool was_empty = state_->out.empty();
  state_->batch_open = false;
  std::string& out = state_->out;
  out += "PUB ";
  out += subject;
  out += ' ';
  if (!reply.empty()) {
    out += reply;
    out += ' ';
  }
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, payload.size());
  out.append(digits, end);
  out += "\r\n";
  out += payload;
  out += "\r\n";
  g.unlock();
  if (was_empty) state_->wake();
  return {};
}

namespace {
/// A batch's size field: fixed width, so it can be rewritten in place (the
/// server reads leading zeros as any number).
constexpr size_t kSizeDigits = 9;  // the most a server reads
/// A batch stops growing here, well under any server's payload limit.
constexpr size_t kBatchLimit = 60 * 1024;
}  // namespace

Status Client::publish_batched(std::string_view subject, std::string_view record) {
  std::unique_lock g(state_->lock);
  State& s = *state_;
  if (!s.lost.empty()) return std::unexpected(s.lost);
  if (record.size() > s.max_payload)
    return std::unexpected("message of " + std::to_string(record.size()) + " bytes exceeds the server's limit of " +
                           std::to_string(s.max_payload));
  // Batches stop at the smaller of the server limit and 60 KiB, so with a 1 MiB limit a record
  // joins the open batch only if the total stays at or under 61440 bytes.
  size_t limit = std::min(s.max_payload, kBatchLimit);
  if (s.batch_open && s.batch_subject == subject && s.batch_size + record.size() <= limit) {
    // Removes the closing CRLF, appends the record and restores it, then rewrites the nine-digit
    // size right to left: 100 bytes plus a 50-byte record gives "000000150".
    s.out.resize(s.out.size() - 2);  // the open batch's closing CRLF
    s.out += record;
    s.out += "\r\n";
    s.batch_size += record.size();
    char* digits = s.out.data() + s.batch_digits;
    size_t v = s.batch_size;
    for (size_t i = kSizeDigits; i-- > 0; v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    return {};
  }
  // Only starting a new message waits for room; growing the open batch does not.
  if (s.out.size() > kOutputHigh && std::this_thread::get_id() != s.io_thread.load())
    s.changed.wait(g, [&] { return s.out.size() <= kOutputHigh || !s.lost.empty() || s.closing; });
  if (!s.lost.empty()) return std::unexpected(s.lost);
  bool was_empty = s.out.empty();
  s.out += "PUB ";
  s.out += subject;
  s.out += ' ';
  // Records where the size digits start, before they are appended.
  s.batch_digits = s.out.size();
  char digits[kSizeDigits + 1];
  // Zero-padded to nine digits: a 42-byte record gives "000000042".
  std::snprintf(digits, sizeof digits, "%09zu", record.size());
  s.out.append(digits, kSizeDigits);
  s.out += "\r\n";
  s.out += record;
  s.out += "\r\n";
  // The batch stays open until another append to `out`, or serve_link taking it, closes it.
  s.batch_open = true;
  s.batch_subject.assign(subject);
  s.batch_size = record.size();
  g.unlock();
  if (was_empty) s.wake();
  return {};
}

Status Client::ping(std::chrono::milliseconds timeout) {
  std::unique_lock g(state_->lock);
  if (!state_->lost.empty()) return std::unexpected(state_->lost);
  // The ticket is this ping's position in the PING order; the generation snapshot detects a
  // reconnect during the wait.
  uint64_t ticket = ++state_->pings_sent;
  uint64_t generation = state_->generation;
  state_->batch_open = false;
  state_->out += "PING\r\n";
  state_->wake();
  // Wakes on its own PONG, on any link change or on final loss, and otherwise times out.
  bool answered = state_->changed.wait_for(g, timeout, [&] {
    return state_->pongs_seen >= ticket || state_->generation != generation || !state_->lost.empty();
  });
  if (!answered) return std::unexpected(std::string("no answer from the server"));
  // A generation change means the PONG cannot be trusted as this ping's answer, even if the count
  // was reached.
  if (state_->generation != generation || state_->pongs_seen < ticket)
    return std::unexpected(state_->lost.empty() ? std::string("connection interrupted") : state_->lost);
  return {};
}

size_t Client::max_payload() const {
  std::lock_guard g(state_->lock);
  return state_->max_payload;
}

bool Client::connected() const {
  std::lock_guard g(state_->lock);
  return state_->connected;
}

// An atomic, read without taking the lock.
uint64_t Client::reconnects() const { return state_->reconnects.load(); }

}  // namespace vorlu::nats
