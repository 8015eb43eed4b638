// The language server: JSON-RPC 2.0 messages framed by Content-Length
// headers on standard input and output, as the language-server protocol
// (3.17) has them. Documents are synchronised whole; each change is checked
// by the same front-end stages as `vorlu check` and the result published as
// diagnostics. Every message gets an answer or is ignored as the protocol
// says; no input stops the server but `exit` or the end of its input.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/features.hpp"

namespace vorlu::lsp {

class Server {
 public:
  /// Handles one message (the JSON text of a request, notification or
  /// response) and returns the messages to send back, in order.
  std::vector<std::string> handle(std::string_view message);

  bool exited() const { return exited_; }
  /// Whether some open document's index is still to be built.
  bool has_idle_work() const;
  /// Builds the index of one open document that has none yet: work the
  /// server does between messages, so that the next request finds it ready.
  void do_idle_work();
  /// 0 after `shutdown` then `exit`, 1 otherwise.
  int exit_status() const { return shut_down_ ? 0 : 1; }

 private:
  Json dispatch(const std::string& method, const Json& params, bool is_request, std::vector<std::string>& out);
  void open(const std::string& uri, std::string text, std::vector<std::string>& out);
  void change(const Json& params, std::vector<std::string>& out);
  const Document& document(const Json& params) const;
  size_t offset(const Document& doc, const Json& params) const;

  std::map<std::string, std::unique_ptr<Document>> documents_;
  bool initialized_ = false;
  bool shut_down_ = false;
  bool exited_ = false;
};

/// Serves the client on standard input and output until `exit` or the end of
/// the input; returns the process's exit status.
int serve();

}  // namespace vorlu::lsp
