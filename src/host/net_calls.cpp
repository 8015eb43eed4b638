// Network system calls: the HTTP client calls net.fetch and net.post, and the
// plain TCP calls net.listen, net.accept, net.recv, net.send, net.close and
// net.handoff. TCP sockets belong to the actor that opened them (or was
// handed them): its Sockets tables (host/sockets.hpp) hold their descriptors
// under the handles scripts see.
//
// No call holds its thread while it waits. Sockets are non-blocking: a call
// tries its operation, and when the socket is not ready it leaves a
// PendingCall that waits for readiness and then tries again, so a call still
// completes exactly once, with one read or the whole write. The HTTP client
// works the same way, step by step, with a deadline on each wait.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "host/security.hpp"
#include "host/sockets.hpp"
#include "runtime/vm.hpp"
#include "host/call_helpers.hpp"

namespace vorlu::syscall {
namespace {

/// One read of net.recv: at most this many bytes.
constexpr size_t kRecvBuffer = 8192;

/// Pops a handle argument (a Float, converted like a list index).
Result<uint64_t> pop_handle(VM& vm, const char* call, const char* what = "handle") {
  auto v = vm.pop();
  if (!v) return std::unexpected(v.error());
  if (!v->is_float())
    return std::unexpected(std::string(call) + ": expected " + what + ", got " + value::debug(*v));
  return value::float_to_index(v->as_float());
}

uint16_t clamp_port(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 65535) return 65535;
  return static_cast<uint16_t>(d);
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

/// A socket call that waits for its descriptor and then tries again. `Try`
/// returns nullopt while the socket is not ready.
template <class Try>
class SocketWait final : public PendingCall {
 public:
  SocketWait(WaitFor::Kind kind, int fd, Try attempt) : attempt_(std::move(attempt)) {
    wait.kind = kind;
    wait.fd = fd;
  }
  std::optional<Status> resume(VM& vm) override { return attempt_(vm); }

 private:
  Try attempt_;
};

/// Runs attempt once; if the socket is not ready, leaves it waiting for fd.
template <class Try>
Status try_or_wait(VM& vm, WaitFor::Kind kind, int fd, Try attempt) {
  if (std::optional<Status> done = attempt(vm)) return std::move(*done);
  vm.wait_for(std::make_unique<SocketWait<Try>>(kind, fd, std::move(attempt)));
  return {};
}

/// An HTTP exchange that waits for its socket between steps; the response
/// is checked and pushed on the actor's own thread.
class HttpCall final : public PendingCall {
 public:
  HttpCall(std::string url, std::optional<std::string> body) : exchange_(std::move(url), std::move(body)) {}

  std::optional<Status> resume(VM& vm) override {
    std::optional<Result<std::string>> done = exchange_.step();
    if (!done) {
      sys::HttpExchange::Wait w = exchange_.waiting_for();
      wait.kind = w.readable ? WaitFor::Kind::Readable : WaitFor::Kind::Writable;
      wait.fd = w.fd;
      wait.deadline_ns = w.deadline_ns;
      return std::nullopt;
    }
    if (!*done) return std::unexpected(std::move(done->error()));
    if (auto c = security::check_incoming(**done); !c) return c;
    vm.push_external_string(std::move(**done));
    return Status{};
  }

 private:
  sys::HttpExchange exchange_;
};

/// Starts an exchange at once (a connect that cannot fail or finish at
/// once waits like everything after it).
Status start_http(VM& vm, std::string url, std::optional<std::string> body) {
  auto call = std::make_unique<HttpCall>(std::move(url), std::move(body));
  if (std::optional<Status> done = call->resume(vm)) return std::move(*done);
  vm.wait_for(std::move(call));
  return {};
}

}  // namespace

// -- HTTP ---------------------------------------------------------------------

Status net_fetch(VM& vm) {
  auto url = vm.pop_string();
  if (!url) return std::unexpected(url.error());
  if (auto c = security::check_url(url->first, url->second); !c) return c;
  return start_http(vm, std::move(url->first), std::nullopt);
}

Status net_post(VM& vm) {
  auto body = vm.pop_string();
  if (!body) return std::unexpected(body.error());
  auto url = vm.pop_string();
  if (!url) return std::unexpected(url.error());
  if (auto c = security::check_url(url->first, url->second); !c) return c;
  if (auto c = security::check_payload(body->first, body->second); !c) return c;
  return start_http(vm, std::move(url->first), std::move(body->first));
}

// -- TCP ----------------------------------------------------------------------

Status net_listen(VM& vm) {
  auto v = vm.pop();
  if (!v) return std::unexpected(v.error());
  if (!v->is_float()) return std::unexpected("net.listen: expected port number, got " + value::debug(*v));
  uint16_t port = clamp_port(v->as_float());
  auto bind_failed = [port](int err) {
    return std::unexpected("net.listen: cannot bind port " + std::to_string(port) + ": " + os_error_text(err));
  };

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return bind_failed(errno);
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return bind_failed(err);
  }
  vm.push(Value::number(static_cast<double>(sys::sockets_of(vm).add_listener(fd))));
  return {};
}

Status net_accept(VM& vm) {
  auto handle = pop_handle(vm, "net.accept");
  if (!handle) return std::unexpected(handle.error());
  int listener = sys::sockets_of(vm).listener(*handle);
  if (listener < 0) return std::unexpected("net.accept: invalid listener handle " + std::to_string(*handle));
  return try_or_wait(vm, WaitFor::Kind::Readable, listener, [listener](VM& vm) -> std::optional<Status> {
    int fd;
    do {
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && would_block(errno)) return std::nullopt;
    if (fd < 0) return std::unexpected("net.accept: " + os_error_text(errno));
    vm.push(Value::number(static_cast<double>(sys::sockets_of(vm).add_connection(fd))));
    return Status{};
  });
}

Status net_recv(VM& vm) {
  auto handle = pop_handle(vm, "net.recv");
  if (!handle) return std::unexpected(handle.error());
  int fd = sys::sockets_of(vm).connection(*handle);
  if (fd < 0) return std::unexpected("net.recv: invalid connection handle " + std::to_string(*handle));
  return try_or_wait(vm, WaitFor::Kind::Readable, fd, [fd](VM& vm) -> std::optional<Status> {
    char buf[kRecvBuffer];
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && would_block(errno)) return std::nullopt;
    if (n < 0) return std::unexpected("net.recv: " + os_error_text(errno));
    std::string text = sys::utf8_lossy(std::string_view(buf, static_cast<size_t>(n)));
    if (auto c = security::check_received(text); !c) return c;
    vm.push_external_string(std::move(text));
    return Status{};
  });
}

Status net_send(VM& vm) {
  auto data = vm.pop_string();
  if (!data) return std::unexpected(data.error());
  auto handle = pop_handle(vm, "net.send");
  if (!handle) return std::unexpected(handle.error());
  if (auto c = security::check_payload(data->first, data->second); !c) return c;
  int fd = sys::sockets_of(vm).connection(*handle);
  if (fd < 0) return std::unexpected("net.send: invalid connection handle " + std::to_string(*handle));
  return try_or_wait(vm, WaitFor::Kind::Writable, fd,
                     [fd, data = std::move(data->first), sent = size_t{0}](VM& vm) mutable -> std::optional<Status> {
                       while (sent < data.size()) {
                         // MSG_NOSIGNAL: a peer that has gone away gives EPIPE,
                         // not a SIGPIPE that would end the process.
                         ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                         if (n < 0 && errno == EINTR) continue;
                         if (n < 0 && would_block(errno)) return std::nullopt;
                         if (n < 0) return std::unexpected("net.send: " + os_error_text(errno));
                         if (n == 0) return std::unexpected(std::string("net.send: failed to write whole buffer"));
                         sent += static_cast<size_t>(n);
                       }
                       vm.push(Value::vacuum());
                       return Status{};
                     });
}

Status net_close(VM& vm) {
  auto handle = pop_handle(vm, "net.close");
  if (!handle) return std::unexpected(handle.error());
  sys::sockets_of(vm).close(*handle);
  vm.push(Value::vacuum());
  return {};
}

Status net_handoff(VM& vm) {
  auto pid = pop_handle(vm, "net.handoff", "pid");
  if (!pid) return std::unexpected(pid.error());
  auto handle = pop_handle(vm, "net.handoff");
  if (!handle) return std::unexpected(handle.error());
  int fd = sys::sockets_of(vm).connection(*handle);
  if (fd < 0) return std::unexpected("net.handoff: invalid connection handle " + std::to_string(*handle));
  if (!vm.actor_port) return std::unexpected(std::string("net.handoff: no scheduler attached"));
  // The message owns the descriptor from here on: the target takes it into
  // its table when it receives it, and it is closed if the target has ended.
  vm.actor_port->send(*pid, MessagePayload(HandedConnection(sys::sockets_of(vm).take_connection(*handle))));
  vm.push(Value::vacuum());
  return {};
}

}  // namespace vorlu::syscall
