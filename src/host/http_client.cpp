// The HTTP/1.1 client behind net.fetch and net.post: URL parsing, the request
// texts and one request/response exchange per connection, over plain TCP or
// TLS, on a non-blocking socket that the caller waits on. TLS always verifies
// the server: its chain against the system trust store and its certificate
// against the IP address the URL names.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "runtime/os.hpp"
#include "runtime/utf8.hpp"
#include "runtime/value.hpp"
#include "runtime/waiting.hpp"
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

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

/// The text of the most recent TLS failure on this thread.
std::string tls_error_text(SSL* ssl, int ret) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  int kind = SSL_get_error(ssl, ret);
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

/// One client context for the process: loading the trust store costs tens of
/// milliseconds, and a configured context is safe to share between threads.
/// The trust store is read when the first https request is made.
SSL_CTX* client_context() {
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

/// What one non-blocking operation on the connection came to.
struct Io {
  enum class Kind { Done, WantRead, WantWrite, Failed } kind = Kind::Done;
  size_t bytes = 0;   // Done: bytes moved (0 at the end of the stream)
  std::string error;  // Failed
};

Io moved(size_t bytes) { return {Io::Kind::Done, bytes, {}}; }
Io want(int ssl_error) { return {ssl_error == SSL_ERROR_WANT_WRITE ? Io::Kind::WantWrite : Io::Kind::WantRead, 0, {}}; }
Io failed(std::string why) { return {Io::Kind::Failed, 0, std::move(why)}; }
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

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

struct HttpExchange::State {
  enum class Phase { Start, Connecting, Handshake, Writing, Reading, Over };

  std::string url_text;
  std::optional<std::string> post_body;
  HttpLimits limits;

  Phase phase = Phase::Start;
  ParsedUrl url;
  std::string address;  // "host:port", for the connect messages
  std::string request;
  size_t written = 0;
  std::string response;
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;
  /// What the exchange waits for now; deadline 0 until a wait begins. Any
  /// progress clears the deadline, so each wait for the peer has its own
  /// timeout, as a socket timeout would give each blocking call.
  Wait wait;
  /// The end of the time allowed for the whole response.
  int64_t read_until = 0;

  ~State() { close_connection(); }

  void close_connection() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  /// Waits for the descriptor, the deadline starting `ms` from now unless a
  /// wait for the same progress is already under way.
  std::nullopt_t wait_for(bool readable, int64_t ms) {
    wait.fd = fd;
    wait.readable = readable;
    if (wait.deadline_ns == 0) wait.deadline_ns = waiting::now_ns() + ms * 1'000'000;
    return std::nullopt;
  }
  bool wait_is_over() const { return wait.deadline_ns != 0 && waiting::now_ns() >= wait.deadline_ns; }
  void progressed() { wait.deadline_ns = 0; }

  std::optional<Result<std::string>> fail(std::string why) {
    phase = Phase::Over;
    close_connection();
    return Result<std::string>(std::unexpected(std::move(why)));
  }
  std::optional<Result<std::string>> connect_failed(const std::string& why) {
    return fail("net: connection to " + address + " failed: " + why);
  }

  std::optional<Result<std::string>> step() {
    switch (phase) {
      case Phase::Start:
        return start();
      case Phase::Connecting:
        return connecting();
      case Phase::Handshake:
        return handshake();
      case Phase::Writing:
        return writing();
      case Phase::Reading:
        return reading();
      case Phase::Over:
        break;
    }
    return fail("net: request already over");
  }

  std::optional<Result<std::string>> start() {
    auto parsed = parse_url(url_text);
    if (!parsed) return fail(parsed.error());
    url = std::move(*parsed);
    if (auto ok = check_peer(url_text, url); !ok) return fail(ok.error());
    request = post_body ? post_request(url.path, url.host, *post_body) : get_request(url.path, url.host);
    address = url.host + ":" + std::to_string(url.port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(url.port);
    if (!parse_ipv4(url.host, addr.sin_addr))
      return fail("Invalid address '" + address + "': invalid socket address syntax");
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return connect_failed(os_error_text(errno));
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EINPROGRESS) return connect_failed(os_error_text(errno));
    phase = Phase::Connecting;
    if (r != 0) return wait_for(false, limits.connect_timeout_ms);
    return connected();
  }

  std::optional<Result<std::string>> connecting() {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
      if (wait_is_over()) return connect_failed(os_error_text(ETIMEDOUT));
      return wait_for(false, limits.connect_timeout_ms);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return connect_failed(os_error_text(errno));
    if (err != 0) return connect_failed(os_error_text(err));
    return connected();
  }

  std::optional<Result<std::string>> connected() {
    progressed();
    if (url.scheme == Scheme::Http) {
      phase = Phase::Writing;
      return writing();
    }
    SSL_CTX* ctx = client_context();
    if (!ctx) return connect_failed("TLS handshake failed: cannot create TLS context");
    ssl.reset(SSL_new(ctx));
    if (!ssl) return connect_failed("TLS handshake failed: cannot create TLS session");
    // The certificate must name the address the URL names.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1)
      return connect_failed("TLS handshake failed: cannot check the address " + url.host);
    SSL_set_fd(ssl.get(), fd);
    phase = Phase::Handshake;
    return handshake();
  }

  std::optional<Result<std::string>> handshake() {
    ERR_clear_error();
    errno = 0;
    int r;
    {
      os::SigpipeGuard guard;
      r = SSL_connect(ssl.get());
    }
    if (r == 1) {
      progressed();
      phase = Phase::Writing;
      return writing();
    }
    int kind = SSL_get_error(ssl.get(), r);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      if (wait_is_over()) return connect_failed("TLS handshake failed: " + os_error_text(EAGAIN));
      return wait_for(kind == SSL_ERROR_WANT_READ, limits.read_timeout_ms);
    }
    return connect_failed("TLS handshake failed: " + tls_error_text(ssl.get(), r));
  }

  Io write_some(std::string_view data) {
    for (;;) {
      if (ssl) {
        ERR_clear_error();
        errno = 0;
        int n;
        {
          os::SigpipeGuard guard;
          n = SSL_write(ssl.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        }
        if (n > 0) return moved(static_cast<size_t>(n));
        int kind = SSL_get_error(ssl.get(), n);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return want(kind);
        if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (kind == SSL_ERROR_ZERO_RETURN) return moved(0);
        return failed(tls_error_text(ssl.get(), n));
      }
      // MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not a SIGPIPE.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return moved(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (would_block(errno)) return want(SSL_ERROR_WANT_WRITE);
      return failed(os_error_text(errno));
    }
  }

  Io read_some(char* buf, size_t size) {
    for (;;) {
      if (ssl) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(ssl.get(), buf, static_cast<int>(size));
        if (n > 0) return moved(static_cast<size_t>(n));
        int kind = SSL_get_error(ssl.get(), n);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return want(kind);
        if (kind == SSL_ERROR_ZERO_RETURN) return moved(0);
        if (kind == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (kind == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return moved(0);
        return failed(tls_error_text(ssl.get(), n));
      }
      ssize_t n = ::recv(fd, buf, size, 0);
      if (n >= 0) return moved(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (would_block(errno)) return want(SSL_ERROR_WANT_READ);
      return failed(os_error_text(errno));
    }
  }

  std::optional<Result<std::string>> writing() {
    while (written < request.size()) {
      Io io = write_some(std::string_view(request).substr(written));
      if (io.kind == Io::Kind::Failed) return fail("net: write failed: " + io.error);
      if (io.kind != Io::Kind::Done) {
        if (wait_is_over()) return fail("net: write failed: " + os_error_text(EAGAIN));
        return wait_for(io.kind == Io::Kind::WantRead, limits.read_timeout_ms);
      }
      if (io.bytes == 0) return fail("net: write failed: failed to write whole buffer");
      written += io.bytes;
      progressed();
    }
    phase = Phase::Reading;
    read_until = waiting::now_ns() + int64_t{limits.total_read_ms} * 1'000'000;
    return reading();
  }

  std::optional<Result<std::string>> reading() {
    char buf[16384];
    for (;;) {
      Io io = read_some(buf, sizeof buf);
      if (io.kind == Io::Kind::Failed) return fail("net: read failed: " + io.error);
      if (io.kind != Io::Kind::Done) {
        int64_t now = waiting::now_ns();
        if (now >= read_until)
          return fail("net: read failed: response not complete within " + std::to_string(limits.total_read_ms) +
                      " ms");
        if (wait_is_over()) return fail("net: read failed: " + os_error_text(EAGAIN));
        wait_for(io.kind == Io::Kind::WantRead, limits.read_timeout_ms);
        // Each wait for data ends at the read timeout, and never past the
        // time allowed for the whole response.
        wait.deadline_ns = std::min(wait.deadline_ns, read_until);
        return std::nullopt;
      }
      if (io.bytes == 0) break;
      progressed();
      if (response.size() + io.bytes > limits.max_response_bytes)
        return fail("net: read failed: response larger than " + std::to_string(limits.max_response_bytes) +
                    " bytes");
      response.append(buf, io.bytes);
    }
    if (ssl) {
      os::SigpipeGuard guard;
      SSL_shutdown(ssl.get());  // best effort: the response is already complete
      ERR_clear_error();
    }
    phase = Phase::Over;
    close_connection();
    if (!utf8::is_valid(response)) return Result<std::string>(std::unexpected("net: read failed: stream did not contain valid UTF-8"));
    size_t blank = response.find("\r\n\r\n");
    if (blank == std::string::npos) return Result<std::string>(std::move(response));
    return Result<std::string>(response.substr(blank + 4));
  }
};

HttpExchange::HttpExchange(std::string url, std::optional<std::string> post_body, const HttpLimits& limits)
    : state_(std::make_unique<State>()) {
  state_->url_text = std::move(url);
  state_->post_body = std::move(post_body);
  state_->limits = limits;
}

HttpExchange::~HttpExchange() = default;

std::optional<Result<std::string>> HttpExchange::step() { return state_->step(); }

HttpExchange::Wait HttpExchange::waiting_for() const { return state_->wait; }

namespace {

Result<std::string> run_to_end(HttpExchange& exchange) {
  for (;;) {
    if (auto done = exchange.step()) return std::move(*done);
    HttpExchange::Wait w = exchange.waiting_for();
    WaitFor what;
    what.kind = w.readable ? WaitFor::Kind::Readable : WaitFor::Kind::Writable;
    what.fd = w.fd;
    what.deadline_ns = w.deadline_ns;
    waiting::block(what);
  }
}

}  // namespace

Result<std::string> http_get(std::string_view url, const HttpLimits& limits) {
  HttpExchange exchange(std::string(url), std::nullopt, limits);
  return run_to_end(exchange);
}

Result<std::string> http_post(std::string_view url, std::string_view body, const HttpLimits& limits) {
  HttpExchange exchange(std::string(url), std::string(body), limits);
  return run_to_end(exchange);
}

}  // namespace vorlu::sys
