// A client of the NATS core protocol: one connection to a server (plain TCP
// or TLS), publishing with PUB, subscribing with SUB and taking MSG/HMSG
// deliveries, answering the server's PINGs and measuring round trips with its
// own. One thread per client does all the socket work: publishers append to
// an output buffer that the thread writes out in large pieces, so many small
// messages share a write. A lost connection is re-established within the
// reconnect window (subscriptions are renewed); after that the client reports
// the loss once and refuses further work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace vorlu::nats {

/// Where a server is and how to prove who we are.
struct Endpoint {
  bool tls = false;
  std::string host;
  uint16_t port = 4222;
  std::string user, password, token;
};

/// Reads "nats://[user:password@]host[:port]" or "tls://…"; a user part
/// without a password is a token. The port defaults to 4222.
Result<Endpoint> parse_url(std::string_view url);

/// The URL of an endpoint with its credentials left out (for messages).
std::string display_url(const Endpoint& endpoint);

/// Reads a credentials file: either "user:password" or a token on its first
/// line (surrounding blanks ignored). A decentralised-auth file (with a JWT
/// block) is refused with a clear text.
Status apply_credentials_file(Endpoint& endpoint, const std::string& path);

struct Options {
  Endpoint endpoint;
  /// Shown to the server (its monitoring lists connections by name).
  std::string name = "vorlu";
  /// Extra certificate authority file for TLS (besides the system store).
  std::string ca_file;
  /// Skip certificate verification: allowed only for loopback servers.
  bool tls_insecure_loopback = false;
  std::chrono::milliseconds connect_timeout{2000};
  /// How long a lost connection is retried before the loss is final.
  std::chrono::milliseconds reconnect_window{5000};
  /// Called once, on the client's thread, when the connection is lost for
  /// good, with the reason.
  std::function<void(const std::string&)> on_lost;
  /// Called on the client's thread after each successful reconnect.
  std::function<void()> on_reconnected;
};

/// A delivery: the subject it was published to, its reply subject (may be
/// empty) and its payload. Called on the client's thread; must not block.
using Handler = std::function<void(std::string_view subject, std::string_view reply, std::string_view payload)>;

class Client {
 public:
  /// Connects, reads the server's INFO, upgrades to TLS when asked, sends
  /// CONNECT and waits for the server to accept it (a PING answered).
  /// Errors: the connection failure, or the server's refusal in its words
  /// ("Authorization Violation").
  static Result<std::unique_ptr<Client>> connect(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Subscribes to a subject (wildcards allowed); returns the subscription id.
  /// @threadsafe
  uint64_t subscribe(std::string subject, Handler handler);
  /// @threadsafe
  void unsubscribe(uint64_t sid);

  /// Queues one message. Fails only when the connection is lost for good, or
  /// the payload exceeds the server's limit. Waits while the output buffer is
  /// very full, so a fast publisher cannot outrun the socket without bound.
  /// @threadsafe
  Status publish(std::string_view subject, std::string_view payload, std::string_view reply = {});

  /// Queues one record for a subject: when the message queued last (and not
  /// yet written) went to the same subject by this call, the record joins its
  /// payload, so a stream of records travels in few, large messages; their
  /// order with every other publish is kept. A record must fit the server's
  /// payload limit on its own.
  /// @threadsafe
  Status publish_batched(std::string_view subject, std::string_view record);

  /// Sends PING and waits for the PONG: everything published before has
  /// reached the server. Fails on timeout or when the connection is lost.
  /// @threadsafe
  Status ping(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  /// The largest payload the server accepts (from its INFO).
  size_t max_payload() const;
  /// Whether the connection is up now (false while it is being re-established).
  bool connected() const;
  /// How many times the connection has been re-established.
  uint64_t reconnects() const;
  /// Closes the connection; pending output is written first (bounded wait).
  void close();

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// Whether a subject token is safe to build subjects from: 1 to 64 bytes of
/// ASCII letters, digits, '-' and '_' (no '.', wildcards or blanks).
bool valid_token(std::string_view token);

}  // namespace vorlu::nats
