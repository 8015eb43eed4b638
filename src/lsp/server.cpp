// The language server: framing, dispatch, documents and diagnostics.
#include "lsp/server.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <optional>
#include <utility>

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include "front/diagnostics.hpp"

namespace vorlu::lsp {
namespace {

#ifndef VORLU_VERSION
#define VORLU_VERSION "unknown"
#endif

// JSON-RPC and protocol error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerNotInitialized = -32002;

/// A request that cannot be answered: becomes its error response. Thrown
/// only inside a handler and caught by Server::handle.
struct RpcFailure {
  int code;
  std::string message;
};

/// Bodies larger than this are read past and refused: ten thousand lines of
/// source are well under a megabyte.
constexpr size_t kMaxMessage = 64u << 20;
/// The pause in the editor's messages after which the server builds the
/// indexes that edits left for later: shorter than the debounce of an
/// editor's outline and hover requests, and long enough that changes sent
/// one right after another (a series of edits applied at once) are each
/// only checked.
constexpr int kIdlePauseMs = 20;
/// Header lines longer than this are cut (no valid header comes near it).
constexpr size_t kMaxHeaderLine = 8192;

std::string text_of(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string response(const Json& id, Json result) {
  return text_of(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_response(const Json& id, int code, std::string_view message) {
  return text_of(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string notification(std::string_view method, Json params) {
  return text_of(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

const Json& field(const Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) throw RpcFailure{kInvalidParams, std::string("missing '") + name + "'"};
  return object.at(name);
}

const std::string& string_field(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_string()) throw RpcFailure{kInvalidParams, std::string("'") + name + "' must be a string"};
  return value.get_ref<const std::string&>();
}

size_t unsigned_field(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
    throw RpcFailure{kInvalidParams, std::string("'") + name + "' must be a non-negative integer"};
  return value.get<size_t>();
}

/// The findings of the check stages on the document (the first error and
/// the warnings), as LSP diagnostics.
Json diagnostics(const Document& doc) {
  constexpr int kError = 1, kWarning = 2;  // DiagnosticSeverity
  Json out = Json::array();
  for (const Diagnostic& d : diagnostics::check_source(doc.text))
    out.push_back(Json{{"range", features::range(doc, d.span)},
                       {"severity", d.severity == Severity::Error ? kError : kWarning},
                       {"source", "vorlu"},
                       {"code", d.stage},
                       {"message", d.message}});
  return out;
}

Json capabilities() {
  return Json{
      {"positionEncoding", "utf-16"},
      {"textDocumentSync", {{"openClose", true}, {"change", 1}}},
      {"documentSymbolProvider", true},
      {"definitionProvider", true},
      {"referencesProvider", true},
      {"hoverProvider", true},
      {"completionProvider", {{"triggerCharacters", {"."}}}},
  };
}

}  // namespace

// -- messages -----------------------------------------------------------------

std::vector<std::string> Server::handle(std::string_view text) {
  std::vector<std::string> out;
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    out.push_back(error_response(nullptr, kParseError, "the message is not valid JSON"));
    return out;
  }
  if (!message.is_object()) {
    out.push_back(error_response(nullptr, kInvalidRequest, "a message must be a JSON object"));
    return out;
  }
  Json id = message.contains("id") ? message["id"] : Json();
  bool has_id = message.contains("id");
  if (has_id && !id.is_number_integer() && !id.is_string() && !id.is_null()) {
    out.push_back(error_response(nullptr, kInvalidRequest, "'id' must be a number or a string"));
    return out;
  }
  if (!message.contains("method")) return out;  // a response to a request of ours: none is sent
  if (!message["method"].is_string()) {
    if (has_id) out.push_back(error_response(id, kInvalidRequest, "'method' must be a string"));
    return out;
  }
  const std::string& method = message["method"].get_ref<const std::string&>();
  static const Json kNoParams = Json::object();
  const Json& params = message.contains("params") ? message["params"] : kNoParams;
  try {
    Json result = dispatch(method, params, has_id, out);
    if (has_id) out.push_back(response(id, std::move(result)));
  } catch (const RpcFailure& failure) {
    if (has_id) out.push_back(error_response(id, failure.code, failure.message));
  } catch (const Json::exception& e) {
    if (has_id) out.push_back(error_response(id, kInvalidParams, e.what()));
  } catch (const std::exception& e) {
    if (has_id) out.push_back(error_response(id, kInternalError, e.what()));
  }
  return out;
}

Json Server::dispatch(const std::string& method, const Json& params, bool is_request, std::vector<std::string>& out) {
  if (method == "exit") {
    exited_ = true;
    return nullptr;
  }
  if (method == "initialize") {
    initialized_ = true;
    return Json{{"capabilities", capabilities()}, {"serverInfo", {{"name", "vorlu"}, {"version", VORLU_VERSION}}}};
  }
  if (!initialized_) {
    if (is_request) throw RpcFailure{kServerNotInitialized, "the server is not initialized"};
    return nullptr;
  }
  if (shut_down_ && is_request) throw RpcFailure{kInvalidRequest, "the server is shut down"};
  if (method == "shutdown") {
    shut_down_ = true;
    return nullptr;
  }
  if (method == "textDocument/didOpen") {
    const Json& item = field(params, "textDocument");
    open(string_field(item, "uri"), string_field(item, "text"), out);
    return nullptr;
  }
  if (method == "textDocument/didChange") {
    change(params, out);
    return nullptr;
  }
  if (method == "textDocument/didClose") {
    const std::string& uri = string_field(field(params, "textDocument"), "uri");
    if (documents_.erase(uri))
      out.push_back(notification("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", Json::array()}}));
    return nullptr;
  }
  if (method == "textDocument/documentSymbol") return features::document_symbols(document(params));
  if (method == "textDocument/definition") {
    const Document& doc = document(params);
    return features::definition(doc, offset(doc, params));
  }
  if (method == "textDocument/references") {
    const Document& doc = document(params);
    bool declarations = true;
    if (params.contains("context") && params["context"].is_object() && params["context"].contains("includeDeclaration"))
      declarations = params["context"]["includeDeclaration"].is_boolean() && params["context"]["includeDeclaration"].get<bool>();
    return features::references(doc, offset(doc, params), declarations);
  }
  if (method == "textDocument/hover") {
    const Document& doc = document(params);
    return features::hover(doc, offset(doc, params));
  }
  if (method == "textDocument/completion") {
    const Document& doc = document(params);
    return features::completion(doc, offset(doc, params));
  }
  if (is_request) throw RpcFailure{kMethodNotFound, "unknown method '" + method + "'"};
  return nullptr;  // notifications the server has no use for ($/cancelRequest, didSave, ...)
}

// -- documents ----------------------------------------------------------------

void Server::open(const std::string& uri, std::string text, std::vector<std::string>& out) {
  auto doc = std::make_unique<Document>(uri, std::move(text));
  Json found = diagnostics(*doc);
  documents_[uri] = std::move(doc);
  out.push_back(notification("textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", std::move(found)}}));
}

/// Whole-document changes replace the text; a change with a range (which a
/// client may still send) replaces that part of it.
void Server::change(const Json& params, std::vector<std::string>& out) {
  const std::string& uri = string_field(field(params, "textDocument"), "uri");
  auto it = documents_.find(uri);
  if (it == documents_.end()) throw RpcFailure{kInvalidParams, "the document is not open: " + uri};
  const Json& changes = field(params, "contentChanges");
  if (!changes.is_array()) throw RpcFailure{kInvalidParams, "'contentChanges' must be an array"};
  std::string text = it->second->text;
  for (const Json& c : changes) {
    const std::string& replacement = string_field(c, "text");
    if (!c.contains("range")) {
      text = replacement;
      continue;
    }
    LineIndex lines(text);
    const Json& r = field(c, "range");
    size_t from = lines.offset({unsigned_field(field(r, "start"), "line"), unsigned_field(field(r, "start"), "character")});
    size_t to = lines.offset({unsigned_field(field(r, "end"), "line"), unsigned_field(field(r, "end"), "character")});
    if (to < from) std::swap(from, to);
    text.replace(from, to - from, replacement);
  }
  open(uri, std::move(text), out);
}

bool Server::has_idle_work() const {
  for (const auto& [uri, doc] : documents_)
    if (!doc->indexed()) return true;
  return false;
}

void Server::do_idle_work() {
  for (const auto& [uri, doc] : documents_)
    if (!doc->indexed()) {
      (void)doc->index();
      return;
    }
}

const Document& Server::document(const Json& params) const {
  const std::string& uri = string_field(field(params, "textDocument"), "uri");
  auto it = documents_.find(uri);
  if (it == documents_.end()) throw RpcFailure{kInvalidParams, "the document is not open: " + uri};
  return *it->second;
}

size_t Server::offset(const Document& doc, const Json& params) const {
  const Json& at = field(params, "position");
  return doc.lines.offset({unsigned_field(at, "line"), unsigned_field(at, "character")});
}

// -- framing ------------------------------------------------------------------

namespace {

/// Reads framed messages from a file descriptor.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}

  /// Whether a message may be waiting, or arrives within timeout_ms: bytes
  /// read and not yet taken, or bytes ready on the descriptor.
  bool input_pending(int timeout_ms) const {
    if (begin_ != end_) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) != 0;
  }

  /// The next message body; nullopt at the end of the input. A frame without
  /// a usable length, or one too large, is skipped and reported through
  /// `refused` (its text for an error response).
  std::optional<std::string> next(std::string& refused) {
    std::optional<uint64_t> length;
    for (;;) {  // headers, up to an empty line
      std::optional<std::string> line = read_line();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      constexpr std::string_view kLength = "content-length:";
      if (line->size() > kLength.size() && strncasecmp(line->c_str(), kLength.data(), kLength.size()) == 0)
        length = parse_length(std::string_view(*line).substr(kLength.size()));
    }
    if (!length) {
      refused = "a message without a valid Content-Length header";
      return std::string();
    }
    if (*length > kMaxMessage) {
      if (!skip(*length)) return std::nullopt;
      refused = "the message is larger than the server accepts";
      return std::string();
    }
    std::string body;
    if (!read_exact(static_cast<size_t>(*length), body)) return std::nullopt;
    return body;
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  /// A header line without its line end; over-long lines are cut.
  std::optional<std::string> read_line() {
    std::string line;
    for (;;) {
      if (begin_ == end_ && !fill()) return line.empty() ? std::nullopt : std::optional(line);
      char c = buffer_[begin_++];
      if (c == '\n') break;
      if (line.size() < kMaxHeaderLine) line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  /// Decimal digits between optional blanks, saturating; nullopt for
  /// anything else.
  static std::optional<uint64_t> parse_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value;
  }

  bool skip(uint64_t length) {
    while (length > 0) {
      if (begin_ == end_ && !fill()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(length, end_ - begin_));
      begin_ += take;
      length -= take;
    }
    return true;
  }

  bool read_exact(size_t length, std::string& body) {
    body.reserve(length);
    while (body.size() < length) {
      if (begin_ == end_ && !fill()) return false;
      size_t take = std::min(length - body.size(), end_ - begin_);
      body.append(buffer_ + begin_, take);
      begin_ += take;
    }
    return true;
  }

  int fd_;
  char buffer_[1 << 16];
  size_t begin_ = 0, end_ = 0;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool send_message(const std::string& body) {
  return write_all(STDOUT_FILENO, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace

int serve() {
  // A client that goes away must end the server through a failed write, not
  // a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Each edit rebuilds a document's tables, megabytes for a large file. Kept
  // in the heap rather than handed back to the system after every edit, they
  // are reused instead of being faulted in afresh each time.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  auto reader = std::make_unique<MessageReader>(STDIN_FILENO);
  Server server;
  for (;;) {
    std::string refused;
    std::optional<std::string> body = reader->next(refused);
    if (!body) return server.exit_status();
    std::vector<std::string> replies;
    if (!refused.empty()) replies.push_back(error_response(nullptr, kInvalidRequest, refused));
    else replies = server.handle(*body);
    for (const auto& reply : replies)
      if (!send_message(reply)) return 1;
    if (server.exited()) return server.exit_status();
    // Once the editor has paused, the work an edit left for later; while
    // edits come in a burst (typing), each is only checked.
    while (server.has_idle_work() && !reader->input_pending(kIdlePauseMs)) server.do_idle_work();
  }
}

}  // namespace vorlu::lsp
