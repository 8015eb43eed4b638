// The system port: the runtime reaches the system calls, connections handed
// over to an actor and the program's output only through the port connected
// at the time; the host's port, which the unit tests run with, keeps an
// actor's sockets as its resources.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host/sockets.hpp"
#include "host/system.hpp"
#include "runtime/system_port.hpp"
#include "runtime/vm.hpp"

namespace vorlu {
namespace {

/// Records what reaches it. A call pops its one argument and pushes how many
/// calls it has seen; a call of `refused` fails.
class RecordingPort final : public SystemPort {
 public:
  std::vector<SyscallKind> calls;
  std::vector<int> adopted;
  int flushes = 0;
  SyscallKind refused = SyscallKind::TimeSleep;

  Status call(VM& vm, SyscallKind kind) override {
    if (kind == refused) return std::unexpected(std::string("refused by the port"));
    auto argument = vm.pop();
    if (!argument) return std::unexpected(std::move(argument.error()));
    calls.push_back(kind);
    vm.push(Value::number(static_cast<double>(calls.size())));
    return {};
  }
  Result<uint64_t> adopt_connection(VM&, HandedConnection connection) override {
    adopted.push_back(connection.release());
    return 40 + adopted.size();
  }
  void flush_output() override { ++flushes; }
  void serve_output(const std::atomic<bool>&, const std::function<void()>&) override {}
  void wake_output() override {}
};

/// Connects a port for one test, and the host's again when the test ends.
struct Connected {
  explicit Connected(SystemPort& port) { system_port::connect(port); }
  ~Connected() { host::connect(); }
};

std::unique_ptr<VM> vm_of(const Chunk& chunk) {
  auto image = program_image::load(chunk);
  if (!image) {
    ADD_FAILURE() << image.error();
    return nullptr;
  }
  return std::make_unique<VM>(*image);
}

/// Two open ends of a local stream socket.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

TEST(SystemPort, SystemCallsAndOutputGoThroughTheConnectedPort) {
  RecordingPort port;
  Connected connected(port);
  Chunk chunk;
  uint64_t text = chunk::add_constant(chunk, Value::string("hello"));
  chunk.code.push_back(bytecode::make(OpCode::Constant, text));
  chunk.code.push_back(bytecode::make(OpCode::Syscall, static_cast<uint64_t>(SyscallKind::Transmit)));
  chunk.code.push_back(bytecode::make(OpCode::Constant, text));
  chunk.code.push_back(bytecode::make(OpCode::Syscall, static_cast<uint64_t>(SyscallKind::FsExists)));
  chunk.code.push_back(bytecode::make(OpCode::Halt));
  auto vm = vm_of(chunk);
  ASSERT_TRUE(vm);
  SlotOutcome outcome = vm->run_to_yield();
  ASSERT_EQ(outcome.kind, SlotOutcome::Kind::Finished) << outcome.error;
  EXPECT_EQ(port.calls, (std::vector<SyscallKind>{SyscallKind::Transmit, SyscallKind::FsExists}));
  ASSERT_EQ(vm->stack_size(), 2u);
  EXPECT_EQ(vm->stack_at(1).as_float(), 2.0);  // what the port pushed, not a real call's result
  EXPECT_GE(port.flushes, 1);                   // the slice's lines go out before it ends
}

TEST(SystemPort, ARefusalOfThePortFailsTheCall) {
  RecordingPort port;
  Connected connected(port);
  Chunk chunk;
  chunk.code.push_back(bytecode::make(OpCode::Constant, chunk::add_constant(chunk, Value::number(1))));
  chunk.code.push_back(bytecode::make(OpCode::Syscall, static_cast<uint64_t>(port.refused)));
  chunk.code.push_back(bytecode::make(OpCode::Halt));
  auto vm = vm_of(chunk);
  ASSERT_TRUE(vm);
  SlotOutcome outcome = vm->run_to_yield();
  EXPECT_EQ(outcome.kind, SlotOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "refused by the port");
}

TEST(SystemPort, AHandedConnectionIsAdoptedByThePort) {
  RecordingPort port;
  Connected connected(port);
  auto vm = vm_of(Chunk{});
  ASSERT_TRUE(vm);
  SocketPair pair;
  int fd = pair.fds[0];
  pair.fds[0] = -1;
  EXPECT_EQ(adopt_connection(*vm, HandedConnection(fd)), 41u);
  EXPECT_EQ(port.adopted, std::vector<int>{fd});
  EXPECT_FALSE(vm->host_resources);  // the recording port keeps nothing in the VM
  ::close(fd);
}

TEST(SystemPort, TheHostKeepsAHandedConnectionAmongTheActorsSocketsAndClosesItWithTheVm) {
  host::connect();
  SocketPair pair;
  {
    auto vm = vm_of(Chunk{});
    ASSERT_TRUE(vm);
    int fd = pair.fds[0];
    pair.fds[0] = -1;
    auto handle = adopt_connection(*vm, HandedConnection(fd));
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(*handle, 0u);
    ASSERT_TRUE(vm->host_resources);
    EXPECT_EQ(sys::sockets_of(*vm).connection(*handle), fd);
    EXPECT_EQ(adopt_connection(*vm, HandedConnection(::dup(pair.fds[1]))).value_or(99), 1u);
  }
  // The VM is gone and with it its sockets: the peer end reads end of file.
  char byte;
  EXPECT_EQ(::read(pair.fds[1], &byte, 1), 0);
}

}  // namespace
}  // namespace vorlu
