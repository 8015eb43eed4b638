/*
 * Starts a nats-server child on loopback with stdout and stderr joined in one pipe, and reads that
 * log until the listening port and the ready line both appear. A second child then drains the rest
 * of the pipe. kill sends SIGKILL and reaps the process. restart kills the server, clears the port
 * and log, and retries start on the old port. TempDir makes a unique directory with mkdtemp and
 * removes it recursively when destroyed.
 */
#include "nats_server.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlu::testing {

NatsServer::NatsServer(std::vector<std::string> args, int port) : args_(std::move(args)) { start(port); }

NatsServer::~NatsServer() { kill(); }

std::string NatsServer::url(const std::string& credentials) const {
  return "nats://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_);
}

bool NatsServer::start(int port) {
  int out[2];
  // O_CLOEXEC keeps both ends out of unrelated execs; dup2 copies lose the flag, so the server
  // still writes into the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(out[1], 2);
    ::dup2(out[1], 1);
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    ::execvp("nats-server", c.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  // Read the log until the server says where it listens (or gives up).
  std::regex listening("Listening for client connections on [^:]+:([0-9]+)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  std::smatch m;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 200 ms timeout lets the 20-second deadline be checked while the server is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means every writer closed, because exec failed or the server exited, so port_ stays -1
    // and start fails.
    if (n <= 0) break;
    log_.append(buf, static_cast<size_t>(n));
    // The search runs over the whole accumulated log, so a line split across two reads still
    // matches once complete.
    if (std::regex_search(log_, m, listening) && log_.find("Server is ready") != std::string::npos) {
      port_ = std::stoi(m[1]);
      break;
    }
  }
  // The rest of the log is not needed: a child keeps draining it so the
  // server never blocks on a full pipe.
  if (::fork() == 0) {
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  ::close(out[0]);
  // pid_ is already set even on failure, so kill still reaps a server that never reported its
  // port.
  return port_ > 0;
}

void NatsServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool NatsServer::restart() {
  kill();
  // The old port is kept before the reset, so ok() and start's result reflect only the new run.
  int port = port_;
  port_ = -1;
  log_.clear();
  // The port was just freed; a few tries cover a slow release.
  for (int i = 0; i < 50; ++i) {
    if (start(port)) return true;
    // Reaps a server that started but never reported, before the next try.
    kill();
    ::usleep(100'000);
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlu-cluster-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing in a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // The temporary stream flushes and closes at the end of the statement, so the file is complete
  // before its path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace vorlu::testing
