// The token-driven index of one document.
#include "lsp/document_index.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "front/lexer.hpp"

namespace vorlu::lsp {
namespace {

struct Tok {
  TokenKind kind;
  std::string text;
  SourceSpan span;
};

/// Every token of the text; a slice that starts no token is skipped, so one
/// stray character does not hide the rest of the document.
std::vector<Tok> scan_tokens(std::string_view text) {
  std::vector<Tok> tokens;
  Lexer lexer(text);
  for (;;) {
    auto next = lexer.next_token();
    if (!next) continue;  // the lexer resumes behind the offending slice
    if (!*next) return tokens;
    auto& t = **next;
    tokens.push_back(Tok{t.token.kind, std::move(t.token.text), SourceSpan::of(t.start, t.end)});
  }
}

bool is_capitalised(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

bool is_module(std::string_view name) { return name == "fs" || name == "net" || name == "time"; }

/// The literal's text between its quotes.
std::string unquoted(std::string_view literal) {
  return literal.size() >= 2 ? std::string(literal.substr(1, literal.size() - 2)) : std::string();
}

}  // namespace

/// One pass over the tokens with a stack of the blocks they are in. Each
/// block kind reads its own items: a system block its permits and
/// functions, a capsule its fields and methods, a body its statements.
class IndexBuilder {
 public:
  IndexBuilder(DocumentIndex& index, std::string_view text) : ix_(index), toks_(scan_tokens(text)), size_(text.size()) {
    ix_.occurrences_.reserve(toks_.size() / 2);
  }

  void build() {
    ix_.scopes_.push_back(Scope{SourceSpan::of(0, size_), -1, -1, {}, {}});
    frames_.push_back(Frame{Frame::Root, 0, -1, -1, {}});
    while (i_ < toks_.size()) {
      switch (frames_.back().kind) {
        case Frame::System: system_item(); break;
        case Frame::Capsule: capsule_member(); break;
        case Frame::Root: top_level(); break;
        case Frame::Body:
        case Frame::Constructor: body_token(); break;
      }
    }
    // Blocks still open at the end reach one past it, so that a cursor at the
    // very end of an unfinished body is inside the body.
    while (frames_.size() > 1) close_frame(static_cast<uint32_t>(std::min<size_t>(size_ + 1, UINT32_MAX)));
    // Occurrences are recorded in token order; sorting is a safeguard.
    auto by_start = [](const Occurrence& a, const Occurrence& b) { return a.span.start < b.span.start; };
    if (!std::is_sorted(ix_.occurrences_.begin(), ix_.occurrences_.end(), by_start))
      std::stable_sort(ix_.occurrences_.begin(), ix_.occurrences_.end(), by_start);
    for (size_t d = 0; d < ix_.definitions_.size(); ++d) {
      const Definition& def = ix_.definitions_[d];
      int id = static_cast<int>(d);
      if (def.kind == DefinitionKind::Function) ix_.functions_[def.name].push_back(id);
      else if (def.kind == DefinitionKind::Capsule) ix_.capsules_[def.name].push_back(id);
      else if (def.kind == DefinitionKind::Method || def.kind == DefinitionKind::Field) ix_.members_[def.name].push_back(id);
    }
  }

 private:
  struct Frame {
    enum Kind { Root, System, Capsule, Body, Constructor } kind;
    int scope;       // the body whose names this block binds
    int definition;  // the declaration that ends with this block's brace
    int owns_scope;  // the scope that ends with it
    std::string capsule;  // Constructor: the class being built
  };

  // -- token helpers ----------------------------------------------------------
  bool is(size_t at, TokenKind kind) const { return at < toks_.size() && toks_[at].kind == kind; }
  const Tok& tok(size_t at) const { return toks_[at]; }

  int define(DefinitionKind kind, const Tok& name, int parent) {
    ix_.definitions_.push_back(Definition{kind, name.text, name.span, name.span, parent, {}, {}});
    int id = static_cast<int>(ix_.definitions_.size() - 1);
    ix_.occurrences_.push_back(Occurrence{OccurrenceKind::Declaration, name.span, id, {}, {}, {}});
    return id;
  }
  void occur(OccurrenceKind kind, const Tok& name, int definition = -1, std::string module = {}) {
    ix_.occurrences_.push_back(Occurrence{kind, name.span, definition, kind == OccurrenceKind::Local ? std::string() : name.text,
                                          std::move(module), {}});
  }

  int new_scope(uint32_t start, int enclosing, int owner) {
    ix_.scopes_.push_back(Scope{SourceSpan{start, start}, enclosing, owner, {}, {}});
    return static_cast<int>(ix_.scopes_.size() - 1);
  }
  void bind(int scope, int definition) {
    Scope& s = ix_.scopes_[scope];
    s.locals.push_back(definition);
    s.by_name.emplace(ix_.definitions_[definition].name, definition);
  }

  /// A name as read: a local of the body, else one its closure captured,
  /// else a function or capsule.
  void read_name(int scope, const Tok& name) {
    if (int d = lookup(scope, name.text); d >= 0) return occur(OccurrenceKind::Local, name, d);
    occur(OccurrenceKind::Name, name);
  }
  int lookup(int scope, const std::string& name) const {
    const Scope& s = ix_.scopes_[scope];
    if (auto it = s.by_name.find(name); it != s.by_name.end()) return it->second;
    if (s.enclosing < 0) return -1;
    // A closure captures the locals its enclosing body had where it was written.
    const Scope& outer = ix_.scopes_[s.enclosing];
    if (auto it = outer.by_name.find(name); it != outer.by_name.end() &&
                                            ix_.definitions_[it->second].name_span.start < s.extent.start)
      return it->second;
    return -1;
  }
  /// A name as bound (assignment, match binding, divert): the body's own
  /// local, created at the first binding.
  void bind_name(int scope, const Tok& name) {
    const Scope& s = ix_.scopes_[scope];
    if (auto it = s.by_name.find(name.text); it != s.by_name.end()) return occur(OccurrenceKind::Local, name, it->second);
    int owner = s.owner;
    bind(scope, define(DefinitionKind::Local, name, owner));
  }

  /// ‘( a, b )’ from the opening parenthesis at i_: the parameter tokens,
  /// with i_ left behind the closing one (or at the first token that cannot
  /// belong to the list).
  std::vector<size_t> parameters() {
    std::vector<size_t> params;
    if (!is(i_, TokenKind::LParen)) return params;
    ++i_;
    while (i_ < toks_.size()) {
      TokenKind k = tok(i_).kind;
      if (k == TokenKind::Identifier) params.push_back(i_);
      else if (k == TokenKind::RParen) { ++i_; break; }
      else if (k != TokenKind::Comma) break;
      ++i_;
    }
    return params;
  }

  /// A function, method or closure: parameters, then its body when a brace
  /// follows. `definition` (if any) receives the parameter names.
  void open_body(int definition, int enclosing) {
    auto params = parameters();
    int owner = definition >= 0 ? definition : (enclosing >= 0 ? ix_.scopes_[enclosing].owner : -1);
    uint32_t start = i_ < toks_.size() ? tok(i_).span.start : static_cast<uint32_t>(std::min<size_t>(size_, UINT32_MAX));
    int scope = new_scope(start, enclosing, owner);
    for (size_t p : params) {
      if (definition >= 0) ix_.definitions_[definition].params.push_back(tok(p).text);
      if (ix_.scopes_[scope].by_name.contains(tok(p).text)) {
        occur(OccurrenceKind::Local, tok(p), ix_.scopes_[scope].by_name[tok(p).text]);
        continue;
      }
      bind(scope, define(DefinitionKind::Parameter, tok(p), owner));
    }
    if (!is(i_, TokenKind::LBrace)) return;
    ++i_;
    frames_.push_back(Frame{Frame::Body, scope, definition, scope, {}});
  }

  void close_frame(uint32_t end) {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.definition >= 0) ix_.definitions_[f.definition].extent.end = end;
    if (f.owns_scope >= 0) ix_.scopes_[f.owns_scope].extent.end = end;
  }

  // -- block kinds ------------------------------------------------------------

  /// program -> ( 'dock' path | 'system' system | 'capsule' capsule | statement )*
  void top_level() {
    const Tok& t = tok(i_);
    if (t.kind == TokenKind::System && is(i_ + 1, TokenKind::Identifier)) {
      int def = define(DefinitionKind::System, tok(i_ + 1), -1);
      ix_.definitions_[def].extent.start = t.span.start;
      i_ += 2;
      if (is(i_, TokenKind::LBrace)) {
        ++i_;
        frames_.push_back(Frame{Frame::System, 0, def, -1, {}});
      }
      return;
    }
    if (t.kind == TokenKind::Capsule && is(i_ + 1, TokenKind::Identifier)) {
      int def = define(DefinitionKind::Capsule, tok(i_ + 1), -1);
      ix_.definitions_[def].extent.start = t.span.start;
      i_ += 2;
      if (is(i_, TokenKind::Extends) && is(i_ + 1, TokenKind::Identifier)) {
        ix_.definitions_[def].extends = tok(i_ + 1).text;
        occur(OccurrenceKind::Name, tok(i_ + 1));
        i_ += 2;
      }
      if (is(i_, TokenKind::LBrace)) {
        ++i_;
        frames_.push_back(Frame{Frame::Capsule, 0, def, -1, {}});
      }
      return;
    }
    if (t.kind == TokenKind::Dock) {
      ++i_;
      while (is(i_, TokenKind::Identifier) || is(i_, TokenKind::Dot)) ++i_;
      return;
    }
    body_token();
  }

  /// system -> NAME '{' ( 'permit' path '(' STRING ')' | 'launch' '(' ')' block
  ///                      | NAME '(' params ')' block )* '}'
  void system_item() {
    const Tok& t = tok(i_);
    int system = frames_.back().definition;
    if (t.kind == TokenKind::RBrace) {
      ++i_;
      return close_frame(t.span.end);
    }
    if (t.kind == TokenKind::Permit) return permit();
    if ((t.kind == TokenKind::Launch || t.kind == TokenKind::Identifier) && is(i_ + 1, TokenKind::LParen)) {
      int def = define(DefinitionKind::Function, t, system);
      if (t.kind == TokenKind::Launch) ix_.definitions_[def].name = "launch";
      ++i_;
      return open_body(def, -1);
    }
    if (t.kind == TokenKind::LBrace) {
      ++i_;
      frames_.push_back(Frame{Frame::Body, 0, -1, -1, {}});
      return;
    }
    ++i_;
  }

  void permit() {
    uint32_t start = tok(i_).span.start;
    ++i_;
    std::string path;
    for (; is(i_, TokenKind::Identifier) || is(i_, TokenKind::Dot); ++i_)
      path += tok(i_).kind == TokenKind::Dot ? std::string(".") : tok(i_).text;
    if (!is(i_, TokenKind::LParen) || !is(i_ + 1, TokenKind::StringLiteral)) return;
    std::string resource = unquoted(tok(i_ + 1).text);
    i_ += 2;
    uint32_t end = tok(i_ - 1).span.end;
    if (is(i_, TokenKind::RParen)) end = tok(i_++).span.end;
    ix_.permits_.push_back(PermitDeclaration{std::move(path), std::move(resource), SourceSpan{start, end}});
  }

  /// capsule -> NAME ( 'extends' NAME )? '{' ( NAME '(' params ')' block | NAME )* '}'
  void capsule_member() {
    const Tok& t = tok(i_);
    int capsule = frames_.back().definition;
    if (t.kind == TokenKind::RBrace) {
      ++i_;
      return close_frame(t.span.end);
    }
    if (t.kind == TokenKind::Identifier && is(i_ + 1, TokenKind::LParen)) {
      int def = define(DefinitionKind::Method, t, capsule);
      ++i_;
      return open_body(def, -1);
    }
    if (t.kind == TokenKind::Identifier) define(DefinitionKind::Field, t, capsule);
    else if (t.kind == TokenKind::LBrace) frames_.push_back(Frame{Frame::Body, 0, -1, -1, {}});
    ++i_;
  }

  /// Statements and expressions of a body: only the tokens that bind or use
  /// a name, open or close a block, or start a closure matter here.
  void body_token() {
    const Tok& t = tok(i_);
    Frame& frame = frames_.back();
    int scope = frame.scope;
    switch (t.kind) {
      case TokenKind::RBrace:
        ++i_;
        if (frame.kind != Frame::Root) close_frame(t.span.end);
        return;
      case TokenKind::LBrace:
        ++i_;
        frames_.push_back(Frame{Frame::Body, scope, -1, -1, {}});
        return;
      case TokenKind::Fn:
        ++i_;
        return open_body(-1, scope);
      case TokenKind::Divert:
        if (is(i_ + 1, TokenKind::LParen) && is(i_ + 2, TokenKind::Identifier)) {
          bind_name(scope, tok(i_ + 2));
          i_ += 3;
          return;
        }
        break;
      case TokenKind::Spawn:
        if (is(i_ + 1, TokenKind::Identifier)) {
          occur(OccurrenceKind::Name, tok(i_ + 1));
          i_ += 2;
          return;
        }
        break;
      case TokenKind::Dot:
        if (is(i_ + 1, TokenKind::Identifier)) return member();
        break;
      case TokenKind::Identifier:
        return name_in_body(scope);
      default:
        break;
    }
    ++i_;
  }

  /// ‘.name’: a method or field, or a system call after fs, net or time.
  void member() {
    std::string module;
    if (i_ > 0 && tok(i_ - 1).kind == TokenKind::Identifier && is_module(tok(i_ - 1).text)) module = tok(i_ - 1).text;
    occur(OccurrenceKind::Member, tok(i_ + 1), -1, module);
    if (!module.empty() && is(i_ + 2, TokenKind::LParen) && is(i_ + 3, TokenKind::StringLiteral))
      ix_.occurrences_.back().literal_argument = unquoted(tok(i_ + 3).text);
    i_ += 2;
  }

  void name_in_body(int scope) {
    const Tok& t = tok(i_);
    Frame& frame = frames_.back();
    if (frame.kind == Frame::Constructor && is(i_ + 1, TokenKind::Colon)) {
      occur(OccurrenceKind::FieldInit, t, -1, frame.capsule);
      i_ += 2;
      return;
    }
    if (is_capitalised(t.text) && is(i_ + 1, TokenKind::LBrace)) {
      // ‘Point { x: 1 }’ builds a capsule; so does any capitalised name
      // before a brace, as the parser reads it.
      occur(OccurrenceKind::Name, t);
      i_ += 2;
      frames_.push_back(Frame{Frame::Constructor, scope, -1, -1, t.text});
      return;
    }
    ++i_;
    if (is_module(t.text) && is(i_, TokenKind::Dot) && lookup(scope, t.text) < 0) return;
    if (is(i_, TokenKind::FatArrow)) {  // a match pattern
      if (t.text == "_") return;
      if (is_capitalised(t.text)) return occur(OccurrenceKind::Name, t);
      return bind_name(scope, t);
    }
    if (is(i_, TokenKind::Assign)) return bind_name(scope, t);
    read_name(scope, t);
  }

  DocumentIndex& ix_;
  std::vector<Tok> toks_;
  size_t size_;
  size_t i_ = 0;
  std::vector<Frame> frames_;
};

DocumentIndex::DocumentIndex(std::string_view text) { IndexBuilder(*this, text).build(); }

const Occurrence* DocumentIndex::occurrence_at(size_t offset) const {
  auto after = std::upper_bound(occurrences_.begin(), occurrences_.end(), offset,
                                [](size_t at, const Occurrence& o) { return at < o.span.start; });
  if (after == occurrences_.begin()) return nullptr;
  const Occurrence& o = *(after - 1);
  return offset <= o.span.end ? &o : nullptr;
}

std::vector<int> DocumentIndex::targets(const Occurrence& o) const {
  auto found = [](const auto& table, const std::string& name) {
    auto it = table.find(name);
    return it == table.end() ? std::vector<int>{} : it->second;
  };
  switch (o.kind) {
    case OccurrenceKind::Declaration:
    case OccurrenceKind::Local:
      return {o.definition};
    case OccurrenceKind::Name: {
      auto fns = found(functions_, o.name);
      return fns.empty() ? found(capsules_, o.name) : fns;
    }
    case OccurrenceKind::Member:
      if (!o.module.empty()) return {};
      return found(members_, o.name);
    case OccurrenceKind::FieldInit: {
      // The field of the class or of the nearest ancestor that declares it.
      std::unordered_set<int> seen;
      for (int c = capsule(o.module); c >= 0 && seen.insert(c).second; c = capsule(definitions_[c].extends))
        for (int m : found(members_, o.name))
          if (definitions_[m].parent == c && definitions_[m].kind == DefinitionKind::Field) return {m};
      return {};
    }
  }
  return {};
}

std::vector<const Occurrence*> DocumentIndex::references(const std::vector<int>& defs) const {
  std::vector<const Occurrence*> out;
  if (defs.empty()) return out;
  std::unordered_set<int> wanted(defs.begin(), defs.end());
  std::unordered_set<std::string> names;
  for (int d : defs) names.insert(definitions_[d].name);
  for (const auto& o : occurrences_) {
    bool by_definition = o.kind == OccurrenceKind::Declaration || o.kind == OccurrenceKind::Local;
    if (by_definition ? !wanted.contains(o.definition) : !names.contains(o.name)) continue;
    for (int t : targets(o))
      if (wanted.contains(t)) {
        out.push_back(&o);
        break;
      }
  }
  return out;
}

int DocumentIndex::innermost_scope(size_t offset) const {
  int best = 0;
  for (size_t s = 1; s < scopes_.size(); ++s) {
    const SourceSpan& e = scopes_[s].extent;
    if (e.start < offset && offset < e.end && e.start >= scopes_[best].extent.start) best = static_cast<int>(s);
  }
  return best;
}

std::vector<int> DocumentIndex::visible_locals(size_t offset) const {
  std::vector<int> out;
  int scope = innermost_scope(offset);
  const Scope& s = scopes_[scope];
  for (int d : s.locals)
    if (definitions_[d].name_span.start < offset) out.push_back(d);
  if (s.enclosing >= 0)
    for (int d : scopes_[s.enclosing].locals)
      if (definitions_[d].name_span.start < s.extent.start && !s.by_name.contains(definitions_[d].name)) out.push_back(d);
  return out;
}

int DocumentIndex::capsule(std::string_view name) const {
  auto it = capsules_.find(std::string(name));
  return it == capsules_.end() ? -1 : it->second.front();
}

}  // namespace vorlu::lsp
