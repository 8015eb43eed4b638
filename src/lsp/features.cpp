// Outline, definitions, references, hover and completion.
#include "lsp/features.hpp"

#include <set>
#include <string>
#include <vector>

#include "front/analyzer.hpp"
#include "front/lexer.hpp"
#include "runtime/syscalls.hpp"

namespace vorlu::lsp::features {
namespace {

// Protocol enumerations (SymbolKind, CompletionItemKind).
enum SymbolKindNumber { kSymNamespace = 3, kSymClass = 5, kSymMethod = 6, kSymField = 8, kSymFunction = 12 };
// The client reads these integers directly, so each value must equal the protocol's number for
// that kind (a keyword item is 14).
enum CompletionKindNumber {
  kItemMethod = 2, kItemFunction = 3, kItemField = 5, kItemVariable = 6, kItemClass = 7, kItemModule = 9,
  kItemKeyword = 14,
};

// The three object names whose members are system calls; they are offered as modules in plain-name
// completion.
constexpr std::string_view kModules[] = {"fs", "net", "time"};

// Converts a byte offset into the protocol's zero-based line and character through the document's
// line table.
Json position(const Document& doc, size_t offset) {
  Position p = doc.lines.position(offset);
  return Json{{"line", p.line}, {"character", p.character}};
}

Json location(const Document& doc, SourceSpan span) { return Json{{"uri", doc.uri}, {"range", range(doc, span)}}; }

// The separator goes only between items, so {"a", "b"} gives "a, b" and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& names, std::string_view separator = ", ") {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += separator;
    out += n;
  }
  return out;
}

// Builds a display signature from the name and parameter list, for example "move" with {"x", "y"}
// becomes "move(x, y)".
std::string signature(const Definition& def) { return def.name + "(" + joined(def.params) + ")"; }

/// The function, method or "top level" a parameter or local belongs to.
std::string owner_text(const DocumentIndex& index, const Definition& def) {
  // A parent below zero means the name was bound in the top-level body.
  if (def.parent < 0) return "the top level";
  const Definition& owner = index.definitions()[def.parent];
  // A method with a known capsule is shown qualified, for example `Point.move`; anything else is
  // shown by its own name.
  if (owner.kind == DefinitionKind::Method && owner.parent >= 0)
    return "`" + index.definitions()[owner.parent].name + "." + owner.name + "`";
  return "`" + owner.name + "`";
}

// Scans every definition and keeps the direct members of one capsule in index order; methods
// appear as signatures, fields as bare names.
std::vector<std::string> member_names(const DocumentIndex& index, int capsule, DefinitionKind kind) {
  std::vector<std::string> out;
  for (const auto& d : index.definitions())
    if (d.parent == capsule && d.kind == kind) out.push_back(kind == DefinitionKind::Method ? signature(d) : d.name);
  return out;
}

std::string code_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back("`" + n + "`");
  // An empty list reads "none" rather than an empty string.
  return quoted.empty() ? "none" : joined(quoted);
}

std::string capsule_hover(const DocumentIndex& index, int id) {
  const Definition& def = index.definitions()[id];
  std::string out = "```vorlu\ncapsule " + def.name + (def.extends.empty() ? "" : " extends " + def.extends) + "\n```\n";
  out += "fields: " + code_list(member_names(index, id, DefinitionKind::Field)) + "\n\n";
  // Fields reached through `extends`, nearest parent first; a cycle of
  // parents (a program the compiler refuses) is followed once.
  std::set<int> seen{id};
  // Walks the `extends` chain: for C extends B extends A, hovering C lists B's fields and then
  // A's.
  for (std::string parent = def.extends; !parent.empty();) {
    int p = index.capsule(parent);
    // A parent missing from this document ends the walk with a note, since its fields cannot be
    // listed.
    if (p < 0) {
      out += "parent `" + parent + "` is not declared in this file\n\n";
      break;
    }
    // `seen` starts with the hovered capsule, so with A extends B and B extends A, hovering A
    // prints B's fields once and then stops.
    if (!seen.insert(p).second) break;
    out += "fields from `" + parent + "`: " + code_list(member_names(index, p, DefinitionKind::Field)) + "\n\n";
    parent = index.definitions()[p].extends;
  }
  // Only the capsule's own methods are listed; inherited methods are not gathered.
  out += "methods: " + code_list(member_names(index, id, DefinitionKind::Method));
  return out;
}

std::string definition_hover(const DocumentIndex& index, int id) {
  const Definition& def = index.definitions()[id];
  const auto& defs = index.definitions();
  switch (def.kind) {
    case DefinitionKind::System:
      return "```vorlu\nsystem " + def.name + "\n```";
    case DefinitionKind::Function: {
      std::string out = "```vorlu\n" + signature(def) + "\n```\n";
      // `launch` is labelled as the entry point instead of showing a parameter count.
      if (def.name == "launch") out += "the entry point";
      else out += "function, " + std::to_string(def.params.size()) + " parameter" + (def.params.size() == 1 ? "" : "s");
      if (def.parent >= 0) out += ", in system `" + defs[def.parent].name + "`";
      return out;
    }
    case DefinitionKind::Capsule:
      return capsule_hover(index, id);
    case DefinitionKind::Method:
      return "```vorlu\n" + (def.parent >= 0 ? defs[def.parent].name + "." : std::string()) + signature(def) +
             "\n```\nmethod" + (def.parent >= 0 ? " of capsule `" + defs[def.parent].name + "`" : "");
    case DefinitionKind::Field:
      return "field `" + def.name + "`" + (def.parent >= 0 ? " of capsule `" + defs[def.parent].name + "`" : "");
    case DefinitionKind::Parameter:
      return "parameter `" + def.name + "` of " + owner_text(index, def);
    case DefinitionKind::Local:
      return "local variable `" + def.name + "` of " + owner_text(index, def);
  }
  // Reached only for a kind outside the enumeration, and yields empty text.
  return {};
}

/// A system call: the permit it needs and whether this program grants it.
std::string syscall_hover(const DocumentIndex& index, const Occurrence& o) {
  // Looks the call up by module and method name; an unknown pair produces a message instead of a
  // signature.
  const syscalls::SyscallInfo* row = syscalls::find(o.module, o.name);
  if (!row) return "`" + o.module + "` has no call `" + o.name + "`";
  std::string out = "```vorlu\n" + std::string(row->name) + "\n```\nsystem call";
  // An empty permit field in the table row means the call needs no permit.
  if (row->permit.empty()) return out + "; needs no permit";
  std::string permit(row->permit);
  out += "; needs the permit `" + permit + "`\n\n";
  // The context is filled only with declarations whose path equals this call's permit, and each
  // matching declaration is also listed for display.
  SecurityContext granted;
  std::vector<std::string> grants;
  for (const auto& p : index.permits()) {
    if (p.path != permit) continue;
    granted.grant(p.path, p.resource);
    grants.push_back("`permit " + p.path + "(\"" + p.resource + "\")`");
  }
  if (grants.empty()) return out + "this program declares no `" + permit + "` permit";
  out += "declared: " + joined(grants);
  // The coverage check runs only when the call's argument was a string literal, because only then
  // is the resource known from the text.
  if (o.literal_argument) {
    out += "\n\n\"" + *o.literal_argument + "\" is ";
    out += granted.is_authorized(permit, *o.literal_argument) ? "covered by a declared permit"
                                                              : "not covered by any declared permit";
  }
  return out;
}

Json completion_item(std::string_view label, int kind, std::string detail = {}) {
  Json item{{"label", label}, {"kind", kind}};
  // The detail key is omitted when empty, so clients show no blank detail line.
  if (!detail.empty()) item["detail"] = std::move(detail);
  return item;
}

bool is_word_char(char c) {
  // ASCII letters, digits and underscore only; any other byte ends a word.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Json range(const Document& doc, SourceSpan span) {
  // The end is clamped to the start, so a span whose end precedes its start becomes an empty range
  // instead of an inverted one.
  return Json{{"start", position(doc, span.start)}, {"end", position(doc, std::max(span.start, span.end))}};
}

Json document_symbols(const Document& doc) {
  const auto& defs = doc.index().definitions();
  auto symbol = [&](const Definition& d, int kind) {
    std::string detail;
    if (d.kind == DefinitionKind::Function || d.kind == DefinitionKind::Method) detail = "(" + joined(d.params) + ")";
    if (d.kind == DefinitionKind::Capsule && !d.extends.empty()) detail = "extends " + d.extends;
    return Json{{"name", d.name}, {"detail", detail}, {"kind", kind}, {"range", range(doc, d.extent)},
                {"selectionRange", range(doc, d.name_span)}, {"children", Json::array()}};
  };
  Json out = Json::array();
  // Maps a definition index to its position in `out`; it stays SIZE_MAX for anything that is not a
  // system or capsule.
  std::vector<size_t> slot(defs.size(), SIZE_MAX);  // a container's place in `out`
  for (size_t i = 0; i < defs.size(); ++i) {
    const Definition& d = defs[i];
    switch (d.kind) {
      case DefinitionKind::System:
      case DefinitionKind::Capsule:
        slot[i] = out.size();
        out.push_back(symbol(d, d.kind == DefinitionKind::System ? kSymNamespace : kSymClass));
        break;
      case DefinitionKind::Function:
      case DefinitionKind::Method:
      case DefinitionKind::Field: {
        int kind = d.kind == DefinitionKind::Function ? kSymFunction : d.kind == DefinitionKind::Method ? kSymMethod : kSymField;
        // A member nests under its parent only if that parent was already placed; otherwise it
        // becomes a top-level symbol, and nesting goes only one level deep.
        if (d.parent >= 0 && slot[d.parent] != SIZE_MAX) out[slot[d.parent]]["children"].push_back(symbol(d, kind));
        else out.push_back(symbol(d, kind));
        break;
      }
      // Parameters and locals are left out of the outline.
      case DefinitionKind::Parameter:
      case DefinitionKind::Local:
        break;
    }
  }
  return out;
}

Json definition(const Document& doc, size_t offset) {
  Json out = Json::array();
  const Occurrence* o = doc.index().occurrence_at(offset);
  if (!o) return out;
  // May return several locations, for example when a plain name matches more than one function.
  for (int d : doc.index().targets(*o)) out.push_back(location(doc, doc.index().definitions()[d].name_span));
  return out;
}

Json references(const Document& doc, size_t offset, bool include_declaration) {
  Json out = Json::array();
  const Occurrence* o = doc.index().occurrence_at(offset);
  if (!o) return out;
  // When the declaration is excluded, only occurrences of kind Declaration are dropped; every use
  // is still returned.
  for (const Occurrence* r : doc.index().references(doc.index().targets(*o)))
    if (include_declaration || r->kind != OccurrenceKind::Declaration) out.push_back(location(doc, r->span));
  return out;
}

Json hover(const Document& doc, size_t offset) {
  const Occurrence* o = doc.index().occurrence_at(offset);
  // A null result tells the client there is nothing to show.
  if (!o) return nullptr;
  std::string text;
  // A member name on a system-call module gets syscall information; every other occurrence
  // describes each of its targets.
  if (o->kind == OccurrenceKind::Member && !o->module.empty()) {
    text = syscall_hover(doc.index(), *o);
  } else {
    for (int d : doc.index().targets(*o)) {
      // Several targets are separated by a horizontal rule.
      if (!text.empty()) text += "\n\n---\n\n";
      text += definition_hover(doc.index(), d);
    }
  }
  // An occurrence with no targets yields empty text and therefore no hover.
  if (text.empty()) return nullptr;
  return Json{{"contents", {{"kind", "markdown"}, {"value", text}}}, {"range", range(doc, o->span)}};
}

Json completion(const Document& doc, size_t offset) {
  std::string_view text = doc.text;
  // The offset is clamped so that a position past the end of the text cannot index out of range.
  offset = std::min(offset, text.size());
  size_t word = offset;
  while (word > 0 && is_word_char(text[word - 1])) --word;
  Json items = Json::array();
  std::set<std::string> seen;
  // Deduplicates on kind plus label, so the same name can still appear once as a function and once
  // as a variable.
  auto add = [&](std::string_view label, int kind, std::string detail = {}) {
    if (seen.insert(std::to_string(kind) + ":" + std::string(label)).second)
      items.push_back(completion_item(label, kind, std::move(detail)));
  };
  const auto& defs = doc.index().definitions();
  // A dot right before the partial word means member completion.
  if (word > 0 && text[word - 1] == '.') {
    size_t object = word - 1;
    while (object > 0 && is_word_char(text[object - 1])) --object;
    // The word before the dot, "fs" in "fs.re", is matched against the syscall table's module
    // names.
    std::string_view module = text.substr(object, word - 1 - object);
    bool is_call_module = false;
    for (const auto& row : syscalls::kTable) {
      // Table rows with no module never match, even when the text before the dot is empty.
      if (row.module.empty() || row.module != module) continue;
      is_call_module = true;
      add(row.method, kItemFunction,
          row.permit.empty() ? "system call" : "system call, needs the permit " + std::string(row.permit));
    }
    // For any other object, every method and field of every capsule is offered, since the object's
    // type is not known here.
    if (!is_call_module)
      for (const auto& d : defs) {
        std::string owner = d.parent >= 0 ? defs[d.parent].name : std::string();
        if (d.kind == DefinitionKind::Method) add(d.name, kItemMethod, owner + "." + signature(d));
        else if (d.kind == DefinitionKind::Field) add(d.name, kItemField, "field of " + owner);
      }
  } else {
    // Every token kind the lexer marks as a keyword is offered under its spelling.
    for (size_t k = 0; k < kTokenKindCount; ++k)
      if (lexer::is_keyword(static_cast<TokenKind>(k))) add(lexer::spelling(static_cast<TokenKind>(k)), kItemKeyword);
    // Locals are looked up at the start of the word, not at the cursor.
    for (int d : doc.index().visible_locals(word))
      add(defs[d].name, kItemVariable, defs[d].kind == DefinitionKind::Parameter ? "parameter" : "local variable");
    for (const auto& d : defs) {
      // `launch` is left out because it is the entry point.
      if (d.kind == DefinitionKind::Function && d.name != "launch") add(d.name, kItemFunction, signature(d));
      else if (d.kind == DefinitionKind::Capsule) add(d.name, kItemClass, "capsule");
    }
    for (std::string_view m : kModules) add(m, kItemModule, "system calls");
  }
  // Marking the list complete lets the client filter it while typing without asking again.
  return Json{{"isIncomplete", false}, {"items", std::move(items)}};
}

}  // namespace vorlu::lsp::features
