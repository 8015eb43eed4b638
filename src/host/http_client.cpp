// The HTTP/1.1 client behind net.fetch and net.post: URL parsing, the request
// texts and one request/response exchange per connection, over plain TCP or
// TLS. TLS always verifies the server: its chain against the system trust
// store and its certificate against the IP address the URL names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "runtime/utf8.hpp"
#include "runtime/value.hpp"
#include "host/security.hpp"
#include "host/call_helpers.hpp"

namespace vorlu::sys {
namespace {

constexpr std::string_view kUserAgent = "Vorlu/0.4";

/// Dotted-decimal IPv4 address, strictly: four decimal parts of 0-255
/// without leading zeros, nothing else.
bool parse_ipv4(std::string_view text, in_addr& out) {
  uint32_t addr = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return false;
    addr = addr << 8 | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out.s_addr = htonl(addr);
  return true;
}

/// VORLU_ALLOW_LOCAL_PEERS=1 lets a script reach loopback, private and this
/// machine's own addresses (tests and local development talk to peers on
/// this machine).
bool local_peers_allowed() {
  static const bool allowed = [] {
    const char* v = std::getenv("VORLU_ALLOW_LOCAL_PEERS");
    return v && std::string_view(v) == "1";
  }();
  return allowed;
}

/// Whether `address` is one of this machine's own interface addresses, read
/// now (interfaces come and go while a program runs). A service bound to all
/// interfaces answers on each of them as it does on loopback.
bool own_interface_address(in_addr address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address.s_addr;
  }
  ::freeifaddrs(list);
  return own;
}

}  // namespace

std::optional<std::string_view> forbidden_peer(in_addr address, bool local_peers, bool own_address) {
  uint32_t ip = ntohl(address.s_addr);
  auto in = [ip](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return "an unspecified";
  if (in(0xA9FE0000, 16)) return "a link-local";
  if (in(0xE0000000, 4)) return "a multicast";
  if (in(0xF0000000, 4)) return ip == 0xFFFFFFFF ? "a broadcast" : "a reserved";
  if (in(0x64400000, 10)) return "a shared (carrier-grade NAT)";
  if (in(0xC6120000, 15)) return "a benchmarking";
  if (local_peers) return std::nullopt;
  if (in(0x7F000000, 8)) return "a loopback";
  if (own_address) return "this machine's own";
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return "a private";
  return std::nullopt;
}

namespace {

/// Refuses a URL whose host is an address of a forbidden kind, before any
/// connection is made. A host that is not an address literal is left to
/// http_roundtrip, which reports it.
Status check_peer(std::string_view url, const ParsedUrl& parsed) {
  in_addr address{};
  if (!parse_ipv4(parsed.host, address)) return {};
  auto kind = forbidden_peer(address, local_peers_allowed(), own_interface_address(address));
  if (!kind) return {};
  return std::unexpected("RASP BLOCKED [" + std::string(security::category_name(security::Category::Ssrf)) +
                         "]: URL '" + std::string(url) + "' names " + std::string(*kind) + " address (" +
                         parsed.host + ")");
}

/// Owns a socket descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

/// Writing to a connection the peer has closed raises SIGPIPE, which would
/// end the whole process. Plain sockets avoid it with MSG_NOSIGNAL; the TLS
/// layer writes through its own socket calls, so around those the signal is
/// blocked for this thread and a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending_);
    already_pending_ = sigismember(&pending_, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeGuard() {
    if (!already_pending_) {
      sigset_t now;
      sigpending(&now);
      if (sigismember(&now, SIGPIPE) == 1) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        timespec zero{0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{}, pending_{};
  bool already_pending_ = false;
};

void set_timeout(int fd, int option, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // a failure only loses the bound
}

/// Connects a blocking TCP socket, giving up after `timeout_ms`.
Result<void> connect_with_timeout(int fd, const sockaddr_in& addr, int timeout_ms) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error_text(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(os_error_text(errno));
      if (r == 0) return std::unexpected(os_error_text(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error_text(errno));
    if (err != 0) return std::unexpected(os_error_text(err));
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

/// The text of the most recent TLS failure on this thread.
std::string tls_error_text(SSL* ssl, int ret) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  int kind = SSL_get_error(ssl, ret);
  // A socket timeout makes the TLS layer ask to be called again.
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return os_error_text(EAGAIN);
  }
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
  }
  if (kind == SSL_ERROR_SYSCALL && errno != 0) return os_error_text(errno);
  if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) return "connection closed by peer";
  return "TLS error " + std::to_string(kind);
}

/// One connection, plain or TLS, with the reads and writes of the exchange.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  /// Client handshake, verifying the peer against the system trust store and
  /// the certificate against `ip`.
  Result<void> start_tls(const std::string& ip) {
    SSL_CTX* ctx = client_context();
    if (!ctx) return std::unexpected("TLS handshake failed: cannot create TLS context");
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return std::unexpected("TLS handshake failed: cannot create TLS session");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1)
      return std::unexpected("TLS handshake failed: cannot check the address " + ip);
    SSL_set_fd(ssl_.get(), fd_.fd);
    ERR_clear_error();
    errno = 0;
    SigpipeGuard guard;
    int r = SSL_connect(ssl_.get());
    if (r != 1) return std::unexpected("TLS handshake failed: " + tls_error_text(ssl_.get(), r));
    return {};
  }

  int fd() const { return fd_.fd; }

  /// Writes some of `data`; returns the count, 0 when nothing was accepted,
  /// or an error text.
  Result<size_t> write_some(std::string_view data) {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        errno = 0;
        SigpipeGuard guard;
        int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        if (n > 0) return static_cast<size_t>(n);
        if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN) return size_t{0};
        return std::unexpected(tls_error_text(ssl_.get(), n));
      }
      ssize_t n = ::send(fd_.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
  }

  /// Reads some bytes into buf; 0 at the end of the stream.
  Result<size_t> read_some(char* buf, size_t size) {
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(ssl_.get(), buf, static_cast<int>(size));
        if (n > 0) return static_cast<size_t>(n);
        int kind = SSL_get_error(ssl_.get(), n);
        if (kind == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (kind == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return size_t{0};
        return std::unexpected(tls_error_text(ssl_.get(), n));
      }
      ssize_t n = ::recv(fd_.fd, buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
  }

  void shutdown_tls() {
    if (!ssl_) return;
    SigpipeGuard guard;
    SSL_shutdown(ssl_.get());  // best effort: the response is already complete
    ERR_clear_error();
  }

 private:
  /// One client context for the process: loading the trust store costs tens
  /// of milliseconds, and a configured context is safe to share between
  /// threads. The trust store is read when the first https request is made.
  static SSL_CTX* client_context() {
    static const std::unique_ptr<SSL_CTX, SslCtxFree> ctx = [] {
      std::unique_ptr<SSL_CTX, SslCtxFree> c(SSL_CTX_new(TLS_client_method()));
      if (!c) return c;
      SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
      SSL_CTX_set_default_verify_paths(c.get());
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
      // The request asks the server to close the connection; servers that
      // close without a TLS close alert still deliver a complete response.
      SSL_CTX_set_options(c.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
      ERR_clear_error();
      return c;
    }();
    return ctx.get();
  }

  Fd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

Result<void> write_all(Connection& conn, std::string_view data) {
  while (!data.empty()) {
    auto n = conn.write_some(data);
    if (!n) return std::unexpected("net: write failed: " + n.error());
    if (*n == 0) return std::unexpected("net: write failed: failed to write whole buffer");
    data.remove_prefix(*n);
  }
  return {};
}

Result<std::string> read_to_end(Connection& conn, const HttpLimits& limits) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(limits.total_read_ms);
  auto too_slow = [&] {
    return std::unexpected("net: read failed: response not complete within " +
                           std::to_string(limits.total_read_ms) + " ms");
  };
  std::string response;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return too_slow();
    // Each read waits at most the read timeout, and never past the deadline.
    bool cut_by_deadline = left < limits.read_timeout_ms;
    set_timeout(conn.fd(), SO_RCVTIMEO, static_cast<int>(cut_by_deadline ? left : limits.read_timeout_ms));
    auto n = conn.read_some(buf, sizeof buf);
    if (!n && cut_by_deadline && Clock::now() >= deadline) return too_slow();
    if (!n) return std::unexpected("net: read failed: " + n.error());
    if (*n == 0) break;
    if (response.size() + *n > limits.max_response_bytes)
      return std::unexpected("net: read failed: response larger than " +
                             std::to_string(limits.max_response_bytes) + " bytes");
    response.append(buf, *n);
  }
  if (!utf8::is_valid(response)) return std::unexpected("net: read failed: stream did not contain valid UTF-8");
  return response;
}

/// A space or a control character in the path would end the request line or
/// start a header of the script's choosing on the wire: such a URL is refused.
/// (A host holding one is no address literal and is refused before connecting.)
Result<ParsedUrl> checked_for_controls(std::string_view url, ParsedUrl parsed) {
  for (char ch : parsed.path) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F)
      return std::unexpected("net: invalid URL " + value::debug_quote(url) + ": it holds a space or a control character");
  }
  return parsed;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  std::string_view u = trim_unicode_space(url);
  ParsedUrl out;
  std::string_view rest;
  if (u.starts_with("https://")) {
    out.scheme = Scheme::Https;
    out.port = 443;
    rest = u.substr(8);
  } else if (u.starts_with("http://")) {
    out.scheme = Scheme::Http;
    out.port = 80;
    rest = u.substr(7);
  } else {
    return std::unexpected("net: unsupported URL scheme in '" + std::string(u) + "'");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return checked_for_controls(u, std::move(out));
  }
  out.host = std::string(authority.substr(0, colon));
  std::string_view port = authority.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  uint32_t value = 0;
  bool ok = !port.empty();
  for (char c : port) {
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected("net: invalid port in '" + std::string(authority) + "'");
  out.port = static_cast<uint16_t>(value);
  return checked_for_controls(u, std::move(out));
}

std::string get_request(std::string_view path, std::string_view host) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: close\r\nUser-Agent: ";
  r += kUserAgent;
  r += "\r\n\r\n";
  return r;
}

std::string post_request(std::string_view path, std::string_view host, std::string_view body) {
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: close\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\nContent-Type: application/x-www-form-urlencoded\r\nUser-Agent: ";
  r += kUserAgent;
  r += "\r\n\r\n";
  r += body;
  return r;
}

Result<std::string> http_roundtrip(const ParsedUrl& url, std::string_view request, const HttpLimits& limits) {
  std::string address = url.host + ":" + std::to_string(url.port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(url.port);
  if (!parse_ipv4(url.host, addr.sin_addr))
    return std::unexpected("Invalid address '" + address + "': invalid socket address syntax");

  auto connect_failed = [&](const std::string& why) {
    return std::unexpected("net: connection to " + address + " failed: " + why);
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return connect_failed(os_error_text(errno));
  Connection conn(fd);
  if (auto r = connect_with_timeout(fd, addr, limits.connect_timeout_ms); !r) return connect_failed(r.error());
  // The handshake and the writes are bounded like the reads, so a server that
  // stops reading cannot hold the worker thread forever.
  set_timeout(fd, SO_RCVTIMEO, limits.read_timeout_ms);
  set_timeout(fd, SO_SNDTIMEO, limits.read_timeout_ms);
  if (url.scheme == Scheme::Https) {
    if (auto r = conn.start_tls(url.host); !r) return connect_failed(r.error());
  }

  if (auto w = write_all(conn, request); !w) return std::unexpected(w.error());
  auto response = read_to_end(conn, limits);
  if (!response) return std::unexpected(response.error());
  conn.shutdown_tls();

  size_t blank = response->find("\r\n\r\n");
  if (blank == std::string::npos) return response;
  return response->substr(blank + 4);
}

Result<std::string> http_get(std::string_view url, const HttpLimits& limits) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto ok = check_peer(url, *parsed); !ok) return std::unexpected(ok.error());
  return http_roundtrip(*parsed, get_request(parsed->path, parsed->host), limits);
}

Result<std::string> http_post(std::string_view url, std::string_view body, const HttpLimits& limits) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto ok = check_peer(url, *parsed); !ok) return std::unexpected(ok.error());
  return http_roundtrip(*parsed, post_request(parsed->path, parsed->host, body), limits);
}

}  // namespace vorlu::sys
