// The connected system port, and the one in use before any is connected.
#include "runtime/system_port.hpp"

#include <condition_variable>
#include <mutex>
#include <string>

namespace vorlu {

namespace {

/// Refuses every call. Its output service only waits for the program's end,
/// which is what a program without system calls needs of it.
class Unconnected final : public SystemPort {
 public:
  Status call(VM&, SyscallKind) override { return std::unexpected(std::string("no system calls connected")); }
  Result<uint64_t> adopt_connection(VM&, HandedConnection) override {
    return std::unexpected(std::string("no system calls connected"));
  }
  void flush_output() override {}
  void serve_output(const std::atomic<bool>& finished, const std::function<void()>&) override {
    std::unique_lock g(lock_);
    woken_.wait(g, [&] { return finished.load(); });
  }
  void wake_output() override {
    { std::lock_guard g(lock_); }
    woken_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable woken_;
};

Unconnected unconnected;

}  // namespace

namespace system_port {

// The address of a namespace-scope object is a constant, so this pointer is
// set before any code runs, whatever the order of static initialization.
std::atomic<SystemPort*> current{&unconnected};

void connect(SystemPort& port) { current.store(&port); }

}  // namespace system_port

}  // namespace vorlu
