// The network system calls and the HTTP client against real peers on the
// loopback interface: well-behaved servers, servers that close early, stay
// silent, never stop sending or send invalid UTF-8, and TLS servers whose
// certificates do and do not verify.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/utf8.hpp"
#include "host/sockets.hpp"
#include "runtime/vm.hpp"
#include "host/call_helpers.hpp"
#include "host/system.hpp"

namespace vorlu {
namespace {

using namespace std::chrono_literals;

// -- loopback peers -----------------------------------------------------------

// The client refuses loopback peers unless this is set; it is read once, at
// the first connection, which comes after static initialisation.
[[maybe_unused]] const int kAllowLocalPeers = ::setenv("VORLU_ALLOW_LOCAL_PEERS", "1", 1);

/// A TCP socket listening on 127.0.0.1 at an ephemeral port.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

/// Reads until the blank line that ends a request's headers (and the body of
/// a POST, by its Content-Length), or until 5 seconds have passed.
std::string read_request(int fd) {
  std::string got;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + want) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

/// Waits (at most 5 seconds) until the peer closes its end.
void wait_for_close(int fd) {
  char buf[256];
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

/// Serves one connection on 127.0.0.1 with `handler` on its own thread.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> handler) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this, handler = std::move(handler)] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      handler(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "http", std::string_view path = "/") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

sys::HttpLimits quick_limits() {
  sys::HttpLimits l;
  l.connect_timeout_ms = 2000;
  l.read_timeout_ms = 300;
  return l;
}

// -- URL parsing and request texts ---------------------------------------------

TEST(HttpUrl, ParsesSchemeHostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* path;
    sys::Scheme scheme;
  } cases[] = {
      {"http://1.2.3.4", "1.2.3.4", 80, "/", sys::Scheme::Http},
      {"https://1.2.3.4", "1.2.3.4", 443, "/", sys::Scheme::Https},
      {"  http://1.2.3.4:8080/a/b?q=1&r=2#frag \n", "1.2.3.4", 8080, "/a/b?q=1&r=2#frag", sys::Scheme::Http},
      {"http://h:+65535/x", "h", 65535, "/x", sys::Scheme::Http},
      {"http://h:0", "h", 0, "/", sys::Scheme::Http},
      {"http://:99/", "", 99, "/", sys::Scheme::Http},
  };
  for (const Case& c : cases) {
    auto r = sys::parse_url(c.url);
    ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
    EXPECT_EQ(r->scheme, c.scheme) << c.url;
  }
}

TEST(HttpUrl, RefusesBadSchemesAndPorts) {
  struct Case {
    std::string_view url;
    const char* error;
  } cases[] = {
      {"ftp://1.2.3.4/", "net: unsupported URL scheme in 'ftp://1.2.3.4/'"},
      {" HTTP://1.2.3.4/ ", "net: unsupported URL scheme in 'HTTP://1.2.3.4/'"},
      {"1.2.3.4", "net: unsupported URL scheme in '1.2.3.4'"},
      {"http://1.2.3.4:/x", "net: invalid port in '1.2.3.4:'"},
      {"http://1.2.3.4:65536", "net: invalid port in '1.2.3.4:65536'"},
      {"http://1.2.3.4:-1", "net: invalid port in '1.2.3.4:-1'"},
      {"http://1.2.3.4:+", "net: invalid port in '1.2.3.4:+'"},
      {"http://1.2.3.4: 80", "net: invalid port in '1.2.3.4: 80'"},
      {"http://a:1:2/", "net: invalid port in 'a:1:2'"},
      {"http://1.2.3.4:99999999999999999999", "net: invalid port in '1.2.3.4:99999999999999999999'"},
      // Inside the URL (white space around it is trimmed), a space or a
      // control character would split the request line or add headers.
      {"http://1.2.3.4/a HTTP/1.1\r\nX: 1", "net: invalid URL \"http://1.2.3.4/a HTTP/1.1\\r\\nX: 1\": it holds a space or a control character"},
      {"http://1.2.3.4/a b", "net: invalid URL \"http://1.2.3.4/a b\": it holds a space or a control character"},
      {"http://1.2.3.4/a\nb", "net: invalid URL \"http://1.2.3.4/a\\nb\": it holds a space or a control character"},
      {"http://1.2.3.4:80/\x7f", "net: invalid URL \"http://1.2.3.4:80/\\u{7f}\": it holds a space or a control character"},
      {std::string_view("http://1.2.3.4/\0x", 17), "net: invalid URL \"http://1.2.3.4/\\0x\": it holds a space or a control character"},
  };
  for (const Case& c : cases) {
    auto r = sys::parse_url(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(HttpUrl, RequestTexts) {
  EXPECT_EQ(sys::get_request("/a?b=1", "1.2.3.4"),
            "GET /a?b=1 HTTP/1.1\r\nHost: 1.2.3.4\r\nConnection: close\r\nUser-Agent: Vorlu/0.4\r\n\r\n");
  EXPECT_EQ(sys::post_request("/", "1.2.3.4", "a=\xC3\xA9"),
            "POST / HTTP/1.1\r\nHost: 1.2.3.4\r\nConnection: close\r\nContent-Length: 4\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: Vorlu/0.4\r\n\r\na=\xC3\xA9");
}

TEST(HttpUrl, HostMustBeAnIpv4Literal) {
  // Refused before any connection is tried: host names are not resolved.
  struct Case {
    const char* url;
    const char* address;
  } cases[] = {
      {"http://example.com/", "example.com:80"},
      {"https://example.com:8080/x", "example.com:8080"},
      {"http://1.2.3/", "1.2.3:80"},
      {"http://1.2.3.4.5/", "1.2.3.4.5:80"},
      {"http://01.2.3.4/", "01.2.3.4:80"},
      {"http://256.1.1.1/", "256.1.1.1:80"},
      {"http://1.2.3.4 /", "1.2.3.4 :80"},
      {"http:///x", ":80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sys::http_get(c.url, quick_limits()).error(),
              std::string("Invalid address '") + c.address + "': invalid socket address syntax");
  // An IPv6 literal's colons make the authority's port text invalid.
  EXPECT_EQ(sys::http_get("http://[::1]/").error(), "net: invalid port in '[::1]'");
}

TEST(HttpPeers, AddressKindsAScriptMayNotReach) {
  struct Case {
    const char* address;
    bool local_peers, own;
    std::optional<std::string_view> kind;
  };
  const Case cases[] = {
      {"93.184.216.34", false, false, std::nullopt},
      {"0.1.2.3", true, false, "an unspecified"},
      {"169.254.1.1", true, false, "a link-local"},
      {"224.0.0.1", true, false, "a multicast"},
      {"239.255.255.250", false, false, "a multicast"},
      {"255.255.255.255", true, false, "a broadcast"},
      {"240.0.0.1", true, false, "a reserved"},
      {"100.64.0.1", true, false, "a shared (carrier-grade NAT)"},
      {"100.127.255.254", false, false, "a shared (carrier-grade NAT)"},
      {"100.128.0.1", false, false, std::nullopt},
      {"198.18.0.1", true, false, "a benchmarking"},
      {"198.19.255.254", false, false, "a benchmarking"},
      {"198.20.0.1", false, false, std::nullopt},
      // An address of one of this machine's own interfaces, public or not.
      {"203.0.113.7", false, true, "this machine's own"},
      {"203.0.113.7", true, true, std::nullopt},
      {"10.1.2.3", false, true, "this machine's own"},
      {"127.1.0.1", false, true, "a loopback"},
      {"127.1.0.1", true, false, std::nullopt},
      {"192.168.1.1", false, false, "a private"},
      {"192.168.1.1", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, c.address, &address), 1) << c.address;
    EXPECT_EQ(sys::forbidden_peer(address, c.local_peers, c.own), c.kind)
        << c.address << " local peers " << c.local_peers << " own " << c.own;
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                           // truncated three-byte character
      {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},   // truncated, then a whole euro sign
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("\0x", 2), std::string("\0x", 2)},
      // The Unicode standard's example: a cut four-byte and three-byte form
      // give one replacement each, stray continuation bytes one apiece.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::utf8_lossy(c.in), c.out);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
  }
}

// -- HTTP exchanges -------------------------------------------------------------

TEST(HttpClient, GetSendsTheRequestAndReturnsTheBody) {
  std::string request;
  {
    OneShotServer s([&](int fd) {
      request = read_request(fd);
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nmissing\r\n\r\nsecond part");
    });
    auto body = sys::http_get(s.url("http", "/p?q=1"), quick_limits());
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "missing\r\n\r\nsecond part");  // after the first blank line; status ignored
  }
  EXPECT_EQ(request, "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: Vorlu/0.4\r\n\r\n");
}

TEST(HttpClient, PostSendsBodyWithLength) {
  std::string request;
  {
    OneShotServer s([&](int fd) {
      request = read_request(fd);
      send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    });
    auto body = sys::http_post(s.url("http", "/submit"), "name=\xC3\xA9t\xC3\xA9", quick_limits());
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "");  // headers end with a blank line and nothing follows
  }
  EXPECT_EQ(request,
            "POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 10\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: Vorlu/0.4\r\n\r\nname=\xC3\xA9t\xC3\xA9");
}

TEST(HttpClient, MisbehavingPeers) {
  struct Case {
    const char* name;
    std::function<void(int)> peer;
    bool ok;
    std::string expected;  // the body, or the start of the error text
  } cases[] = {
      {"no blank line: whole response", [](int fd) { read_request(fd); send_all(fd, "just text"); }, true,
       "just text"},
      {"closes without answering", [](int fd) { read_request(fd); }, true, ""},
      {"invalid UTF-8",
       [](int fd) { read_request(fd); send_all(fd, "HTTP/1.1 200 OK\r\n\r\ncaf\xE9"); }, false,
       "net: read failed: stream did not contain valid UTF-8"},
      {"silent", [](int fd) { wait_for_close(fd); }, false,
       "net: read failed: Resource temporarily unavailable (os error 11)"},
      {"never stops sending",
       [](int fd) {
         read_request(fd);
         std::string chunk(65536, 'x');
         auto deadline = std::chrono::steady_clock::now() + 10s;
         while (std::chrono::steady_clock::now() < deadline &&
                ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
         }
       },
       false, "net: read failed: response larger than 1048576 bytes"},
      {"trickles forever",
       [](int fd) {
         read_request(fd);
         auto deadline = std::chrono::steady_clock::now() + 10s;
         while (std::chrono::steady_clock::now() < deadline && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
           std::this_thread::sleep_for(50ms);
       },
       false, "net: read failed: response not complete"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer s(c.peer);
    sys::HttpLimits limits = quick_limits();
    limits.max_response_bytes = 1 << 20;
    limits.total_read_ms = 1000;
    // The trickling peer must run into the whole-response limit, not the wait
    // for one read: on a loaded machine its 50 ms pauses can stretch past 300 ms.
    if (std::string_view(c.name) == "trickles forever") limits.read_timeout_ms = 5000;
    auto started = std::chrono::steady_clock::now();
    auto r = sys::http_get(s.url(), limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    }
  }
}

TEST(HttpClient, ConnectGivesUpAfterItsTimeout) {
  // A listener whose accept queue is full drops further connection attempts,
  // so the next connect hangs until the client's own timeout.
  uint16_t port;
  int listener = listen_loopback(port);
  ::listen(listener, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // The queue is full once one of them is connected: the others and the
  // client's own attempt are dropped.
  std::vector<pollfd> pending;
  for (int fd : fillers) pending.push_back({fd, POLLOUT, 0});
  ASSERT_GT(::poll(pending.data(), pending.size(), 10'000), 0) << "no connection was queued";
  sys::HttpLimits limits = quick_limits();
  limits.connect_timeout_ms = 300;
  auto started = std::chrono::steady_clock::now();
  auto r = sys::http_get("http://127.0.0.1:" + std::to_string(port) + "/", limits);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "net: connection to 127.0.0.1:" + std::to_string(port) +
                           " failed: Connection timed out (os error 110)");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpClient, WriteToAVanishedPeerFailsWithoutKillingTheProcess) {
  OneShotServer s([](int) {});  // closes without reading
  auto r = sys::http_post(s.url(), std::string(8 << 20, 'a'), quick_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("net: write failed: ") || r.error().starts_with("net: read failed: "))
      << r.error();
}

TEST(HttpClient, RefusedConnectionNamesTheAddress) {
  uint16_t port;
  ::close(listen_loopback(port));
  auto r = sys::http_get("http://127.0.0.1:" + std::to_string(port) + "/", quick_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "net: connection to 127.0.0.1:" + std::to_string(port) +
                           " failed: Connection refused (os error 111)");
}

// -- TLS ------------------------------------------------------------------------

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

/// A certificate for `key`, signed by `issuer_key` (self-signed when
/// `issuer` is null), for a CA or for a server at the IP address `ip`.
X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, const char* ip) {
  static std::atomic<long> serial{1};
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ip) {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, std::string("IP:") + ip);
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(x, issuer_key, EVP_sha256());
  return x;
}

/// A test certificate authority written to a PEM file that the client is
/// told to trust through SSL_CERT_FILE, and server certificates it signs.
class TestPki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_key_ = new_key();
    ca_ = make_cert(ca_key_, nullptr, ca_key_, "Vorlu Test CA", nullptr);
    ca_file_ = std::filesystem::temp_directory_path() / ("vorlu_test_ca_" + std::to_string(::getpid()) + ".pem");
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca_);
    std::fclose(f);
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(ca_file_);
    X509_free(ca_);
    EVP_PKEY_free(ca_key_);
  }

  /// Serves one TLS connection with `cert`/`key`, answering with `response`.
  static std::function<void(int)> tls_peer(X509* cert, EVP_PKEY* key, std::string response) {
    return [cert, key, response](int fd) {
      // A client that refuses the certificate hangs up while this peer may
      // still write (an alert, a ticket): on this thread, that must give an
      // error, not a SIGPIPE that ends the whole test program.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx, cert);
      SSL_CTX_use_PrivateKey(ctx, key);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
    };
  }

  static inline EVP_PKEY* ca_key_ = nullptr;
  static inline X509* ca_ = nullptr;
  static inline std::filesystem::path ca_file_;
};

TEST_F(TestPki, HttpsVerifiesChainAndAddress) {
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, ca_, ca_key_, "server", "127.0.0.1");
  {
    OneShotServer s(tls_peer(cert, key, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"));
    auto body = sys::http_get(s.url("https", "/"), quick_limits());
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "secure");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(TestPki, HttpsRefusesCertificatesThatDoNotVerify) {
  EVP_PKEY* key = new_key();
  EVP_PKEY* rogue_key = new_key();
  X509* rogue_ca = make_cert(rogue_key, nullptr, rogue_key, "Rogue CA", nullptr);
  struct Case {
    const char* name;
    X509* cert;
    const char* reason;
  } cases[] = {
      {"other address", make_cert(key, ca_, ca_key_, "server", "127.0.0.2"), "IP address mismatch"},
      {"untrusted issuer", make_cert(key, rogue_ca, rogue_key, "server", "127.0.0.1"),
       "unable to get local issuer certificate"},
      {"self-signed", make_cert(key, nullptr, key, "server", "127.0.0.1"), "self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer s(tls_peer(c.cert, key, "HTTP/1.1 200 OK\r\n\r\nleaked"));
    auto body = sys::http_get(s.url("https", "/"), quick_limits());
    ASSERT_FALSE(body.has_value()) << *body;
    EXPECT_EQ(body.error(), "net: connection to 127.0.0.1:" + std::to_string(s.port()) +
                                " failed: TLS handshake failed: certificate verify failed: " + c.reason);
    X509_free(c.cert);
  }
  X509_free(rogue_ca);
  EVP_PKEY_free(rogue_key);
  EVP_PKEY_free(key);
}

TEST_F(TestPki, HttpsWriteToAVanishedPeerFailsWithoutKillingTheProcess) {
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, ca_, ca_key_, "server", "127.0.0.1");
  {
    OneShotServer s([cert, key](int fd) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx, cert);
      SSL_CTX_use_PrivateKey(ctx, key);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // Close without reading: the client, writing on after the close, gets
      // EPIPE from a connection the peer has reset.
      SSL_accept(ssl);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
    });
    auto r = sys::http_post(s.url("https", "/"), std::string(8 << 20, 'a'), quick_limits());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("net: write failed: ") || r.error().starts_with("net: read failed: "))
        << r.error();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(TestPki, HttpsToAPlainServerFailsTheHandshake) {
  OneShotServer s([](int fd) {
    read_request(fd);
    send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\nplain");
  });
  auto body = sys::http_get(s.url("https", "/"), quick_limits());
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().starts_with("net: connection to 127.0.0.1:" + std::to_string(s.port()) +
                                       " failed: TLS handshake failed: "))
      << body.error();
}

// -- TCP calls through a VM -------------------------------------------------------

class TcpCalls : public ::testing::Test {
 protected:
  TcpCalls() : vm_(*program_image::load(Chunk{})) {}

  /// Runs a call with its arguments pushed in order; returns its result.
  Result<Value> call(Status (*fn)(VM&), std::initializer_list<Value> args) {
    for (const Value& a : args) vm_.push(a);
    if (auto st = fn(vm_); !st) return std::unexpected(st.error());
    return vm_.pop();
  }
  Result<Value> call(Status (*fn)(VM&), double handle) { return call(fn, {Value::number(handle)}); }

  std::string text_of(const Result<Value>& r) {
    if (!r) return "error: " + r.error();
    return r->is_string() ? std::string(r->as_string()) : value::debug(*r);
  }

  sys::Sockets& sockets() { return sys::sockets_of(vm_); }

  VM vm_;
};

TEST_F(TcpCalls, HandlesCountUpPerTableAndDataFlowsBothWays) {
  EXPECT_EQ(text_of(call(syscall::net_listen, 0)), "Float(0.0)");
  EXPECT_EQ(text_of(call(syscall::net_listen, -5)), "Float(1.0)");  // -5 binds port 0
  int client = connect_loopback(bound_port(sockets().listener(1)));
  EXPECT_EQ(text_of(call(syscall::net_accept, 1)), "Float(0.0)");  // connection 0 beside listener 0

  send_all(client, "hello \xE9t\xC3\xA9");
  auto got = call(syscall::net_recv, 0);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->as_string(), "hello \xEF\xBF\xBDt\xC3\xA9");
  EXPECT_TRUE(got->tainted());

  EXPECT_EQ(text_of(call(syscall::net_send, {Value::number(0), Value::string("pong")})), "Vacuum");
  char buf[16] = {};
  EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "pong");

  ::close(client);
  EXPECT_EQ(text_of(call(syscall::net_recv, 0)), "");  // peer closed: empty text
  // A vanished peer makes sends fail with an error, never a SIGPIPE.
  Result<Value> sent;
  for (int i = 0; i < 50 && sent.has_value(); ++i) sent = call(syscall::net_send, {Value::number(0), Value::string("x")});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("net.send: ")) << sent.error();
}

TEST_F(TcpCalls, ReceivedDataIsScreened) {
  ASSERT_TRUE(call(syscall::net_listen, 0).has_value());
  int client = connect_loopback(bound_port(sockets().listener(0)));
  ASSERT_TRUE(call(syscall::net_accept, 0).has_value());

  send_all(client, "<SCRIPT>alert(1)</script>");
  EXPECT_EQ(text_of(call(syscall::net_recv, 0)),
            "error: RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_script_tag'");
  // Each text is sent once the one before has been read, so no read sees two.
  send_all(client, "Location: x");
  EXPECT_EQ(text_of(call(syscall::net_recv, 0)),
            "error: RASP BLOCKED [HeaderInjection]: header matched rule 'header_injection'");
  // Encoded attacks are decoded before the check.
  send_all(client, "%3Cscript%3E");
  EXPECT_TRUE(text_of(call(syscall::net_recv, 0)).starts_with("error: RASP BLOCKED [CrossSiteScripting]"));
  ::close(client);
}

TEST_F(TcpCalls, BadHandlesAndArguments) {
  struct Case {
    Status (*fn)(VM&);
    std::vector<Value> args;
    std::string expected;
  } cases[] = {
      {syscall::net_listen, {Value::string("80")}, "error: net.listen: expected port number, got String(\"80\")"},
      {syscall::net_accept, {Value::boolean(true)}, "error: net.accept: expected handle, got Boolean(true)"},
      {syscall::net_accept, {Value::number(0)}, "error: net.accept: invalid listener handle 0"},
      {syscall::net_recv, {Value::number(3.9)}, "error: net.recv: invalid connection handle 3"},
      {syscall::net_recv, {Value::vacuum()}, "error: net.recv: expected handle, got Vacuum"},
      {syscall::net_send, {Value::number(7), Value::string("harmless")}, "error: net.send: invalid connection handle 7"},
      // The payload check comes before the handle check.
      {syscall::net_send, {Value::number(7), Value::string("<script>")},
       "error: RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_script_tag'"},
      {syscall::net_send, {Value::string("data")}, "error: Stack underflow"},
      {syscall::net_send, {Value::number(0), Value::number(1)}, "error: Expected string, got Float(1.0)"},
      {syscall::net_close, {Value::number(12345)}, "Vacuum"},
      {syscall::net_close, {Value::string("0")}, "error: net.close: expected handle, got String(\"0\")"},
  };
  for (auto& c : cases) {
    for (const Value& a : c.args) vm_.push(a);
    Status st = c.fn(vm_);
    std::string got = st ? text_of(vm_.pop()) : "error: " + st.error();
    EXPECT_EQ(got, c.expected);
    while (vm_.stack_size() > 0) (void)vm_.pop();
  }
}

TEST_F(TcpCalls, SendNormalizesOnlyTaintedData) {
  // Written in the script, the encoded text is checked as it stands and
  // passes; read from outside, it is decoded first and blocked.
  vm_.push(Value::number(7));
  vm_.push(Value::string("%3Cscript%3E"));
  EXPECT_EQ(syscall::net_send(vm_).error(), "net.send: invalid connection handle 7");
  vm_.push(Value::number(7));
  vm_.push_external_string("%3Cscript%3E");
  EXPECT_EQ(syscall::net_send(vm_).error(),
            "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_script_tag'");
}

TEST_F(TcpCalls, CloseConsultsConnectionsFirst) {
  ASSERT_TRUE(call(syscall::net_listen, 0).has_value());
  ASSERT_TRUE(call(syscall::net_listen, 0).has_value());
  int client = connect_loopback(bound_port(sockets().listener(0)));
  ASSERT_TRUE(call(syscall::net_accept, 0).has_value());

  EXPECT_EQ(text_of(call(syscall::net_close, -1)), "Vacuum");  // -1 converts to 0: the connection
  EXPECT_EQ(sockets().connection(0), -1);
  EXPECT_GE(sockets().listener(0), 0);
  EXPECT_EQ(text_of(call(syscall::net_recv, 0)), "error: net.recv: invalid connection handle 0");
  EXPECT_EQ(text_of(call(syscall::net_close, 0)), "Vacuum");  // already closed: still no error
  EXPECT_GE(sockets().listener(0), 0);                              // 0 still names the connection
  EXPECT_EQ(text_of(call(syscall::net_close, 1)), "Vacuum");  // beyond connections: listener 1
  EXPECT_EQ(sockets().listener(1), -1);
  EXPECT_EQ(text_of(call(syscall::net_accept, 1)), "error: net.accept: invalid listener handle 1");
  ::close(client);
}

TEST(TcpSockets, EndingTheActorClosesWhatIsStillOpen) {
  uint16_t port;
  int client;
  {
    VM vm(*program_image::load(Chunk{}));
    vm.push(Value::number(0));
    ASSERT_TRUE(syscall::net_listen(vm).has_value());
    port = bound_port(sys::sockets_of(vm).listener(0));
    client = connect_loopback(port);
    vm.push(Value::number(0));
    ASSERT_TRUE(syscall::net_accept(vm).has_value());
  }
  // The accepted connection is gone: the client reads the end of the stream
  // (a timeout, so that a connection left open fails the test, not hangs it).
  timeval wait{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  // So is the listener: nobody accepts on its port any more.
  int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(late);
}

TEST_F(TcpCalls, ListenClampsThePort) {
  // Above 65535 binds 65535; that port may be taken, but the message names it.
  auto r = call(syscall::net_listen, 1e9);
  if (r.has_value())
    EXPECT_EQ(bound_port(sockets().listener(0)), 65535);
  else
    EXPECT_TRUE(r.error().starts_with("net.listen: cannot bind port 65535: ")) << r.error();

  uint16_t taken;
  int other = listen_loopback(taken);
  ::close(other);
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(taken);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  EXPECT_EQ(text_of(call(syscall::net_listen, taken + 0.7)),
            "error: net.listen: cannot bind port " + std::to_string(taken) + ": Address already in use (os error 98)");
  ::close(blocker);
}

}  // namespace
}  // namespace vorlu
