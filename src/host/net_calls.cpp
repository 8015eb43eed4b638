// Network system calls: the HTTP client calls net.fetch and net.post, and the
// plain TCP calls net.listen, net.accept, net.recv, net.send and net.close.
// TCP sockets belong to the actor that opened them: its Sockets tables
// (host/sockets.hpp) hold their descriptors under the handles scripts see.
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
Result<uint64_t> pop_handle(VM& vm, const char* call) {
  auto v = vm.pop();
  if (!v) return std::unexpected(v.error());
  if (!v->is_float()) return std::unexpected(std::string(call) + ": expected handle, got " + value::debug(*v));
  return value::float_to_index(v->as_float());
}

uint16_t clamp_port(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 65535) return 65535;
  return static_cast<uint16_t>(d);
}

}  // namespace

// -- HTTP ---------------------------------------------------------------------

Status net_fetch(VM& vm) {
  auto url = vm.pop_string();
  if (!url) return std::unexpected(url.error());
  if (auto c = security::check_url(url->first, url->second); !c) return c;
  auto body = sys::http_get(url->first);
  if (!body) return std::unexpected(body.error());
  if (auto c = security::check_incoming(*body); !c) return c;
  vm.push_external_string(std::move(*body));
  return {};
}

Status net_post(VM& vm) {
  auto body = vm.pop_string();
  if (!body) return std::unexpected(body.error());
  auto url = vm.pop_string();
  if (!url) return std::unexpected(url.error());
  if (auto c = security::check_url(url->first, url->second); !c) return c;
  if (auto c = security::check_payload(body->first, body->second); !c) return c;
  auto response = sys::http_post(url->first, body->first);
  if (!response) return std::unexpected(response.error());
  if (auto c = security::check_incoming(*response); !c) return c;
  vm.push_external_string(std::move(*response));
  return {};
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

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected("net.accept: " + os_error_text(errno));
  vm.push(Value::number(static_cast<double>(sys::sockets_of(vm).add_connection(fd))));
  return {};
}

Status net_recv(VM& vm) {
  auto handle = pop_handle(vm, "net.recv");
  if (!handle) return std::unexpected(handle.error());
  int fd = sys::sockets_of(vm).connection(*handle);
  if (fd < 0) return std::unexpected("net.recv: invalid connection handle " + std::to_string(*handle));
  char buf[kRecvBuffer];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("net.recv: " + os_error_text(errno));
  std::string text = sys::utf8_lossy(std::string_view(buf, static_cast<size_t>(n)));
  if (auto c = security::check_received(text); !c) return c;
  vm.push_external_string(std::move(text));
  return {};
}

Status net_send(VM& vm) {
  auto data = vm.pop_string();
  if (!data) return std::unexpected(data.error());
  auto handle = pop_handle(vm, "net.send");
  if (!handle) return std::unexpected(handle.error());
  if (auto c = security::check_payload(data->first, data->second); !c) return c;
  int fd = sys::sockets_of(vm).connection(*handle);
  if (fd < 0) return std::unexpected("net.send: invalid connection handle " + std::to_string(*handle));
  std::string_view rest = data->first;
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("net.send: " + os_error_text(errno));
    if (n == 0) return std::unexpected("net.send: failed to write whole buffer");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  vm.push(Value::vacuum());
  return {};
}

Status net_close(VM& vm) {
  auto handle = pop_handle(vm, "net.close");
  if (!handle) return std::unexpected(handle.error());
  sys::sockets_of(vm).close(*handle);
  vm.push(Value::vacuum());
  return {};
}

}  // namespace vorlu::syscall
