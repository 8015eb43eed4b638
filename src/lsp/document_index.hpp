// What an editor asks about one document: its declarations (systems,
// functions, capsules, methods, fields, parameters, local variables), every
// use of a name and what it refers to, the bodies that scope local names, and
// the permits it declares.
//
// The index is built from the tokens alone, not from the syntax tree, so that
// a document in the middle of an edit (which the parser refuses at its first
// error) still has its declarations and names: the builder follows the shape
// of the grammar (system and capsule blocks, bodies, closures, match arms)
// and skips whatever it does not recognise. Names resolve the way the
// compiler resolves them: a body's locals are one flat list that grows at
// each first assignment, match binding or divert binding; a closure also sees
// the locals its enclosing body had when the closure was written; any other
// name refers to a function, or a capsule when no function has that name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "front/source_map.hpp"

namespace vorlu::lsp {

enum class DefinitionKind : uint8_t { System, Function, Capsule, Method, Field, Parameter, Local };

struct Definition {
  DefinitionKind kind;
  std::string name;
  SourceSpan name_span;
  /// The whole declaration: a block to its closing brace, a function or
  /// method from its name to the end of its body; the name for the others.
  SourceSpan extent;
  /// The system of a function, the capsule of a method or field, the
  /// function, method or closure body of a parameter or local (-1: none or
  /// top level).
  int parent = -1;
  /// Parameters of a function or method, in order.
  std::vector<std::string> params;
  /// The parent capsule named after `extends`.
  std::string extends;
};

enum class OccurrenceKind : uint8_t {
  Declaration,  // the name in its own declaration (`definition`)
  Local,        // a use of a parameter or local variable (`definition`)
  Name,         // any other plain name: a function, or a capsule (`name`)
  Member,       // a name after a dot (`name`; `module` for fs.x, net.x, time.x)
  FieldInit,    // a field name in a constructor (`name` of capsule `module`)
};

struct Occurrence {
  OccurrenceKind kind;
  SourceSpan span;
  int definition = -1;
  std::string name;
  std::string module;
  /// For a call `module.name("...")`: the literal's text without quotes.
  std::optional<std::string> literal_argument;
};

/// A body that holds local names: the top level, a function, a method or a
/// closure. `extent` runs from its opening brace to its closing brace.
struct Scope {
  SourceSpan extent;
  int enclosing = -1;    // a closure's enclosing body
  int owner = -1;        // the function or method definition, if any
  std::vector<int> locals;  // definitions, in order of their first binding
  std::unordered_map<std::string, int> by_name;
};

struct PermitDeclaration {
  std::string path;
  std::string resource;
  SourceSpan span;
};

class DocumentIndex {
 public:
  explicit DocumentIndex(std::string_view text);

  const std::vector<Definition>& definitions() const { return definitions_; }
  const std::vector<Occurrence>& occurrences() const { return occurrences_; }
  const std::vector<PermitDeclaration>& permits() const { return permits_; }

  /// The occurrence whose name contains the offset or ends right at it.
  const Occurrence* occurrence_at(size_t offset) const;
  /// The definitions an occurrence may refer to: one for locals and
  /// declarations, every function (else capsule) of a plain name, every
  /// method and field of a member name, none for a system call.
  std::vector<int> targets(const Occurrence& occurrence) const;
  /// Every occurrence that refers to one of the definitions, in order.
  std::vector<const Occurrence*> references(const std::vector<int>& definitions) const;
  /// The parameters and locals visible at the offset, innermost body first.
  std::vector<int> visible_locals(size_t offset) const;
  /// The capsule definition of that name, if declared.
  int capsule(std::string_view name) const;

 private:
  friend class IndexBuilder;

  int innermost_scope(size_t offset) const;

  std::vector<Definition> definitions_;
  std::vector<Occurrence> occurrences_;
  std::vector<Scope> scopes_;
  std::vector<PermitDeclaration> permits_;
  std::unordered_map<std::string, std::vector<int>> functions_, capsules_, members_;
};

}  // namespace vorlu::lsp
