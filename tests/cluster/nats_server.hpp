// A real nats-server for tests: started on a free loopback port with the
// given extra arguments, stopped (or killed, or restarted on the same port)
// on request. The port is read from the server's own log line, so two tests
// never race for one.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vorlu::testing {

class NatsServer {
 public:
  /// Starts `nats-server -a 127.0.0.1 -p <port or random> <args>`; waits until
  /// it accepts clients. `ok()` tells whether it did.
  explicit NatsServer(std::vector<std::string> args = {}, int port = -1);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  /// "nats://127.0.0.1:<port>", with "user:password@" or "token@" when given.
  std::string url(const std::string& credentials = "") const;
  /// Ends the server with SIGKILL and waits for it.
  void kill();
  /// Starts it again with the same arguments on the same port.
  bool restart();
  /// What the server printed so far (for failure messages).
  const std::string& log() const { return log_; }

 private:
  bool start(int port);
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int port_ = -1;
  std::string log_;
};

/// A directory of its own under the system's temporary directory, removed
/// with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  /// Writes a file in it and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace vorlu::testing
