// The questions an editor asks about a document, answered as protocol values:
// its outline, where a name is defined, where it is used, what it is, and
// what may be typed at a position. Each reads a document's index and line
// positions; none changes anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lsp/document_index.hpp"
#include "lsp/line_index.hpp"

namespace vorlu::lsp {

using Json = nlohmann::json;

/// One open document: its text and what was worked out from it.
struct Document {
  std::string uri;
  std::string text;
  LineIndex lines;

  Document(std::string uri_, std::string text_) : uri(std::move(uri_)), text(std::move(text_)), lines(text) {}
  // The line index and the index read `text` in place.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  /// Its declarations and names, worked out when first asked for: a change
  /// publishes its diagnostics without waiting for them (the server builds
  /// them once it has nothing else to do).
  const DocumentIndex& index() const {
    if (!index_) index_ = std::make_unique<DocumentIndex>(text);
    return *index_;
  }
  bool indexed() const { return index_ != nullptr; }

 private:
  mutable std::unique_ptr<DocumentIndex> index_;
};

namespace features {

/// An LSP Range of a byte span.
Json range(const Document& doc, SourceSpan span);

/// DocumentSymbol[]: systems with their functions, capsules with their
/// fields and methods.
Json document_symbols(const Document& doc);
/// Location[]: the declarations the name at the offset refers to.
Json definition(const Document& doc, size_t offset);
/// Location[]: every use of what the name at the offset refers to, its
/// declarations included when asked.
Json references(const Document& doc, size_t offset, bool include_declaration);
/// Hover or null: what the name at the offset is.
Json hover(const Document& doc, size_t offset);
/// CompletionList: after `fs.`, `net.` or `time.` their calls; after any
/// other dot the methods and fields of the capsules; elsewhere keywords,
/// the names visible there, functions, capsules and the call modules.
Json completion(const Document& doc, size_t offset);

}  // namespace features
}  // namespace vorlu::lsp
