// Parser: program, declarations, statements, patterns and expressions.
#include "front/parser.hpp"

#include <algorithm>
#include <utility>

namespace vorlu {
namespace {

// Wraps a message as an error that converts to any Result or Status the caller returns.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Moves the message out of a failed result of another type so it can be returned as the caller's
// own result. Call it only when `r` holds an error.
template <class T>
std::unexpected<std::string> forward(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}
inline std::unexpected<std::string> forward(Status& r) { return std::unexpected(std::move(r.error())); }

/// Text of a string literal without its two quotes.
std::string unquote(const std::string& literal) {
  // Removes the first and last characters and leaves escapes as written. For example, `"a\n"`
  // gives `a\n` with the backslash kept. Anything shorter than two characters gives an empty
  // string.
  return literal.size() >= 2 ? literal.substr(1, literal.size() - 2) : std::string();
}

// Only ASCII A to Z counts. This decides both capsule-type patterns and constructors.
bool starts_capitalised(const std::string& name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// -- tree heights -------------------------------------------------------------

uint32_t height(const Expr& e) { return e.height; }
// An absent child adds no height.
uint32_t height(const ExprPtr& e) { return e ? e->height : 0; }
uint32_t height(const Statement& s) { return s.height; }
// Declared ahead because the vector and optional overloads below call height on their elements.
uint32_t height(const std::pair<std::string, Expr>& field);
uint32_t height(const MatchArm& arm);
uint32_t height(const CapsuleMethod& m);
uint32_t height(const SystemBody& item);
// The tallest element; an empty vector gives 0.
template <class T>
uint32_t height(const std::vector<T>& items) {
  uint32_t h = 0;
  for (const auto& item : items) h = std::max(h, height(item));
  return h;
}
template <class T>
uint32_t height(const std::optional<T>& item) {
  return item ? height(*item) : 0;
}
uint32_t height(const std::pair<std::string, Expr>& field) { return field.second.height; }
uint32_t height(const MatchArm& arm) { return height(arm.body); }
uint32_t height(const CapsuleMethod& m) { return height(m.body); }
// Permit items have no body and add nothing.
uint32_t height(const SystemBody& item) {
  if (const auto* f = std::get_if<SystemBody::Function>(&item.node)) return height(f->body);
  return 0;
}

// The explicit zero keeps the initializer list non-empty and sets the floor.
template <class... Ts>
uint32_t max_height(const Ts&... parts) {
  return std::max({uint32_t{0}, height(parts)...});
}

/// Height of the tallest child of an expression node.
struct ExprChildren {
  // A leaf has no children, so make_expr gives it height 1.
  uint32_t operator()(const Expr::Literal&) const { return 0; }
  uint32_t operator()(const Expr::Number&) const { return 0; }
  uint32_t operator()(const Expr::Str&) const { return 0; }
  uint32_t operator()(const Expr::Variable&) const { return 0; }
  uint32_t operator()(const Expr::SelfRef&) const { return 0; }
  uint32_t operator()(const Expr::Receive&) const { return 0; }
  uint32_t operator()(const Expr::Assign& n) const { return max_height(n.value); }
  uint32_t operator()(const Expr::Binary& n) const { return max_height(n.left, n.right); }
  uint32_t operator()(const Expr::Call& n) const { return max_height(n.callee, n.args); }
  uint32_t operator()(const Expr::Get& n) const { return max_height(n.object); }
  uint32_t operator()(const Expr::Set& n) const { return max_height(n.object, n.value); }
  uint32_t operator()(const Expr::Ref& n) const { return max_height(n.value); }
  uint32_t operator()(const Expr::List& n) const { return max_height(n.elements); }
  uint32_t operator()(const Expr::Index& n) const { return max_height(n.list, n.index); }
  // Counts the field values through the pair overload; field names add nothing.
  uint32_t operator()(const Expr::New& n) const { return max_height(n.fields); }
  // A closure's body counts, so statements nested in a closure raise the height of the enclosing
  // expression.
  uint32_t operator()(const Expr::Closure& n) const { return max_height(n.body); }
  uint32_t operator()(const Expr::SuperCall& n) const { return max_height(n.args); }
};

/// Height of the tallest child of a statement node.
struct StatementChildren {
  // Dock and Clip carry no subtrees.
  uint32_t operator()(const Statement::Dock&) const { return 0; }
  uint32_t operator()(const Statement::Clip&) const { return 0; }
  uint32_t operator()(const Statement::System& n) const { return max_height(n.body); }
  uint32_t operator()(const Statement::Expression& n) const { return max_height(n.expr); }
  uint32_t operator()(const Statement::If& n) const {
    return max_height(n.condition, n.then_branch, n.else_branch);
  }
  uint32_t operator()(const Statement::Orbit& n) const { return max_height(n.condition, n.body); }
  // Only method bodies count; fields are bare names.
  uint32_t operator()(const Statement::Capsule& n) const { return max_height(n.methods); }
  uint32_t operator()(const Statement::Jettison& n) const { return max_height(n.value); }
  uint32_t operator()(const Statement::Return& n) const { return max_height(n.value); }
  uint32_t operator()(const Statement::Explore& n) const { return max_height(n.body, n.handler); }
  uint32_t operator()(const Statement::Match& n) const { return max_height(n.subject, n.arms); }
  uint32_t operator()(const Statement::Spawn& n) const { return max_height(n.args); }
  uint32_t operator()(const Statement::Send& n) const { return max_height(n.message, n.target); }
};

std::string too_tall() {
  return "Expression too deep (more than " + std::to_string(parser::kMaxTreeHeight) +
         " levels of operators and nesting).";
}

}  // namespace

/// Counts one level of parser recursion for as long as it lives.
class Parser::NestingGuard {
 public:
  // Raises the parser's depth for the guard's lifetime. The destructor lowers it again on every
  // return path. too_deep is checked after the increment, so entering level kMaxNesting + 1 fails.
  explicit NestingGuard(Parser& parser) : parser_(parser) { ++parser_.depth_; }
  ~NestingGuard() { --parser_.depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  bool too_deep() const { return parser_.depth_ > parser::kMaxNesting; }
  static std::string message() {
    return "Nesting too deep (more than " + std::to_string(parser::kMaxNesting) + " levels).";
  }

 private:
  Parser& parser_;
};

// The spans are resized to the token count, so indexing spans_ by any token index stays in range.
// Tokens without a given span get a default span.
Parser::Parser(std::vector<Token> tokens, std::vector<SourceSpan> spans)
    : tokens_(std::move(tokens)), spans_(std::move(spans)) {
  spans_.resize(tokens_.size());
}

// Past the last token this gives the end of the last span, or 0 when there are none.
uint32_t Parser::start_of(size_t i) const {
  if (i < spans_.size()) return spans_[i].start;
  return spans_.empty() ? 0 : spans_.back().end;
}

// Ends at the last consumed token. The max keeps the span from inverting when nothing was consumed
// after `start`.
SourceSpan Parser::span_from(uint32_t start) const {
  uint32_t end = current_ > 0 ? spans_[current_ - 1].end : start;
  return SourceSpan{start, std::max(start, end)};
}

// Height is one more than the tallest child, and going over kMaxTreeHeight fails. For example, `1
// + 2 * 3` gives Number height 1, the product height 2 and the sum height 3. The span runs from
// `start` to the end of the last consumed token.
Result<Expr> Parser::make_expr(Expr::Node node, uint32_t start) const {
  uint32_t h = 1 + std::visit(ExprChildren{}, node);
  if (h > parser::kMaxTreeHeight) return fail(too_tall());
  uint32_t end = current_ > 0 ? spans_[current_ - 1].end : start;
  return Expr{std::move(node), h, SourceSpan{start, std::max(start, end)}};
}

// Same height rule and span as make_expr, applied to statements.
Result<Statement> Parser::make_statement(Statement::Node node, uint32_t start) const {
  uint32_t h = 1 + std::visit(StatementChildren{}, node);
  if (h > parser::kMaxTreeHeight) return fail(too_tall());
  uint32_t end = current_ > 0 ? spans_[current_ - 1].end : start;
  return Statement{std::move(node), h, SourceSpan{start, std::max(start, end)}};
}

// -- token helpers ------------------------------------------------------------

const Token* Parser::peek(size_t ahead) const {
  // Null past the end, which every caller must check.
  return current_ + ahead < tokens_.size() ? &tokens_[current_ + ahead] : nullptr;
}

bool Parser::check(TokenKind kind) const { return !at_end() && tokens_[current_].kind == kind; }

// Consumes at most one token: the first kind in the list that matches.
bool Parser::match_token(std::initializer_list<TokenKind> kinds) {
  for (TokenKind kind : kinds) {
    if (check(kind)) {
      ++current_;
      return true;
    }
  }
  return false;
}

Status Parser::consume(TokenKind kind, const char* message) {
  if (!check(kind)) return fail(message);
  ++current_;
  return {};
}

// Returns the identifier's text and advances past it.
Result<std::string> Parser::consume_identifier(const char* message) {
  if (!check(TokenKind::Identifier)) return fail(message);
  return tokens_[current_++].text;
}

/// path -> IDENT ( '.' ( IDENT | keyword ) )*
/// A keyword after a dot is taken by its spelling, so `net.transmit` and
/// `fs.send` are paths.
Result<std::string> Parser::consume_path() {
  // Builds a dotted string from the tokens. For example, `net . transmit` gives "net.transmit",
  // with the keyword written by its spelling.
  auto path = consume_identifier("Expected identifier.");
  if (!path) return path;
  while (match_token({TokenKind::Dot})) {
    const Token* t = peek();
    if (t && t->kind == TokenKind::Identifier) {
      *path += '.';
      *path += t->text;
    } else if (t && lexer::is_keyword(t->kind)) {
      *path += '.';
      *path += lexer::spelling(t->kind);
    } else {
      // A dot must be followed by a name, so `fs.` or `fs.(` fails here.
      return fail("Expected identifier after '.'.");
    }
    ++current_;
  }
  return path;
}

// Gives "Some(" plus the token's debug form plus ")", or "None" at the end of input.
std::string Parser::current_debug() const {
  const Token* t = peek();
  return t ? "Some(" + lexer::debug(*t) + ")" : std::string("None");
}

// -- program and declarations -------------------------------------------------

Result<Program> Parser::parse() {
  // Dock, system and capsule are recognized only at the top level. Inside blocks, parse_statement
  // handles everything.
  Program program;
  while (!at_end()) {
    Result<Statement> statement;
    // Taken before the keyword is consumed, so the statement's span covers the keyword.
    uint32_t start = here();
    if (match_token({TokenKind::Dock})) {
      auto path = consume_path();
      if (path) statement = make_statement(Statement::Dock{std::move(*path)}, start);
      else statement = forward(path);
    } else if (match_token({TokenKind::System})) {
      statement = parse_system();
    } else if (match_token({TokenKind::Capsule})) {
      statement = parse_capsule();
    } else {
      statement = parse_statement();
    }
    if (!statement) {
      // Every failure returns at once, so the current token is where the
      // parser stopped, unless the failing rule named a span itself.
      if (!error_span_set_) {
        // At the end of input the error span is empty, at here(); otherwise it is the span of the
        // token the parser stopped on.
        error_span_ = at_end() ? SourceSpan{here(), here()} : spans_[current_];
        error_span_set_ = true;
      }
      return forward(statement);
    }
    program.statements.push_back(std::move(*statement));
  }
  return program;
}

/// system -> IDENT '{' ( 'permit' path '(' STRING ')' | 'launch' '(' ')' block
///                     | IDENT '(' params ')' block )* '}'
Result<Statement> Parser::parse_system() {
  uint32_t start = taken();
  auto name = consume_identifier("Expected system name.");
  if (!name) return forward(name);
  if (auto s = consume(TokenKind::LBrace, "Expected '{' before system body."); !s) return forward(s);
  std::vector<SystemBody> items;
  // Stops at '}' or at the end; at the end, the consume below fails.
  while (!at_end() && !check(TokenKind::RBrace)) {
    uint32_t item_start = here();
    if (match_token({TokenKind::Permit})) {
      auto path = consume_path();
      if (!path) return forward(path);
      if (auto s = consume(TokenKind::LParen, "Expected '(' after permit path."); !s) return forward(s);
      // The resource must be a string literal and is stored without its quotes.
      if (!check(TokenKind::StringLiteral)) return fail("Permit requires a string resource.");
      std::string resource = unquote(tokens_[current_++].text);
      if (auto s = consume(TokenKind::RParen, "Expected ')' after permit resource."); !s) return forward(s);
      items.push_back(SystemBody{SystemBody::Permit{std::move(*path), std::move(resource)}, span_from(item_start)});
    } else if (match_token({TokenKind::Launch})) {
      if (auto s = consume(TokenKind::LParen, "Expected '(' after 'launch'."); !s) return forward(s);
      if (auto s = consume(TokenKind::RParen, "Expected ')' after launch parameters."); !s) return forward(s);
      auto body = block();
      if (!body) return forward(body);
      // Stored under the name "launch" with no parameters, the flag set to true and no parameter
      // spans.
      items.push_back(SystemBody{SystemBody::Function{"launch", {}, std::move(*body), true, {}}, span_from(item_start)});
    } else if (check(TokenKind::Identifier) && peek(1) && peek(1)->kind == TokenKind::LParen) {
      std::string fn_name = tokens_[current_].text;
      current_ += 2;
      std::vector<SourceSpan> param_spans;
      auto params = parse_parameters(param_spans);
      if (!params) return forward(params);
      if (auto s = consume(TokenKind::RParen, "Expected ')'."); !s) return forward(s);
      auto body = block();
      if (!body) return forward(body);
      items.push_back(SystemBody{SystemBody::Function{std::move(fn_name), std::move(*params), std::move(*body), false,
                                                      std::move(param_spans)},
                                 span_from(item_start)});
    } else {
      // Any other token ends the parse, and the message names it.
      return fail("Unexpected token in system body: " + current_debug());
    }
  }
  if (auto s = consume(TokenKind::RBrace, "Expected '}' after system body."); !s) return forward(s);
  return make_statement(Statement::System{std::move(*name), std::move(items)}, start);
}

/// params -> ( IDENT ( ',' IDENT )* )?   (the closing parenthesis is the caller's)
Result<std::vector<std::string>> Parser::parse_parameters(std::vector<SourceSpan>& spans) {
  // A ')' straight away gives an empty list. Otherwise names must be separated by commas, so a
  // trailing comma as in `(a,)` fails. Each name's span goes into `spans` in the same order.
  std::vector<std::string> params;
  if (check(TokenKind::RParen)) return params;
  do {
    auto name = consume_identifier("Expected parameter name.");
    if (!name) return forward(name);
    spans.push_back(spans_[current_ - 1]);
    params.push_back(std::move(*name));
  } while (match_token({TokenKind::Comma}));
  return params;
}

/// capsule -> IDENT ( 'extends' IDENT )? '{' ( IDENT '(' params ')' block | IDENT )* '}'
Result<Statement> Parser::parse_capsule() {
  uint32_t start = taken();
  auto name = consume_identifier("Expected capsule name.");
  if (!name) return forward(name);
  std::optional<std::string> parent;
  if (match_token({TokenKind::Extends})) {
    auto p = consume_identifier("Expected parent capsule name after 'extends'.");
    if (!p) return forward(p);
    parent = std::move(*p);
  }
  if (auto s = consume(TokenKind::LBrace, "Expected '{' after capsule declaration."); !s) return forward(s);
  std::vector<std::string> fields;
  std::vector<SourceSpan> field_spans;
  std::vector<CapsuleMethod> methods;
  while (!at_end() && !check(TokenKind::RBrace)) {
    // Only identifiers may appear in a capsule body.
    if (!check(TokenKind::Identifier)) return fail("Unexpected token in capsule body: " + current_debug());
    uint32_t member_start = here();
    std::string member = tokens_[current_].text;
    // A name followed by '(' is a method; any other name is a field.
    if (peek(1) && peek(1)->kind == TokenKind::LParen) {
      current_ += 2;
      std::vector<SourceSpan> param_spans;
      auto params = parse_parameters(param_spans);
      if (!params) return forward(params);
      if (auto s = consume(TokenKind::RParen, "Expected ')' after method parameters."); !s) return forward(s);
      auto body = block();
      if (!body) return forward(body);
      methods.push_back(CapsuleMethod{std::move(member), std::move(*params), std::move(*body), span_from(member_start),
                                      std::move(param_spans)});
    } else {
      ++current_;
      fields.push_back(std::move(member));
      // The span of the field name, read after it was consumed.
      field_spans.push_back(spans_[current_ - 1]);
    }
  }
  if (auto s = consume(TokenKind::RBrace, "Expected '}' after capsule body."); !s) return forward(s);
  return make_statement(Statement::Capsule{std::move(*name), std::move(parent), std::move(fields), std::move(methods),
                                           std::move(field_spans)},
                        start);
}

// -- statements ---------------------------------------------------------------

/// block -> '{' statement* '}'
Result<Block> Parser::block() {
  // Each block counts one nesting level, so deeply nested blocks stop at kMaxNesting.
  NestingGuard guard(*this);
  if (guard.too_deep()) return fail(NestingGuard::message());
  if (auto s = consume(TokenKind::LBrace, "Expected '{'."); !s) return forward(s);
  Block statements;
  while (!at_end() && !check(TokenKind::RBrace)) {
    auto statement = parse_statement();
    if (!statement) return forward(statement);
    statements.push_back(std::move(*statement));
  }
  if (auto s = consume(TokenKind::RBrace, "Expected '}'."); !s) return forward(s);
  return statements;
}

Result<Statement> Parser::parse_statement() {
  uint32_t start = here();
  if (match_token({TokenKind::Jettison, TokenKind::Return})) {
    bool is_return = tokens_[current_ - 1].kind == TokenKind::Return;
    std::optional<Expr> value;
    // The value is left out only when '}' or the end of input follows. Line feeds are not tokens,
    // so an expression on the next line becomes the value.
    if (!at_end() && !check(TokenKind::RBrace)) {
      auto e = assignment();
      if (!e) return forward(e);
      value = std::move(*e);
    }
    if (is_return) return make_statement(Statement::Return{std::move(value)}, start);
    return make_statement(Statement::Jettison{std::move(value)}, start);
  }
  if (match_token({TokenKind::If})) return parse_if();
  if (match_token({TokenKind::Orbit})) {
    auto condition = assignment();
    if (!condition) return forward(condition);
    auto body = block();
    if (!body) return forward(body);
    return make_statement(Statement::Orbit{std::move(*condition), std::move(*body)}, start);
  }
  if (match_token({TokenKind::Explore})) return parse_explore();
  if (match_token({TokenKind::Match})) return parse_match();
  if (match_token({TokenKind::Spawn})) return parse_spawn();
  if (match_token({TokenKind::Send})) return parse_send();
  if (match_token({TokenKind::Clip})) return make_statement(Statement::Clip{}, start);
  auto e = assignment();
  if (!e) return forward(e);
  return make_statement(Statement::Expression{std::move(*e)}, start);
}

/// if -> 'if' expression block ( 'else' block )?
Result<Statement> Parser::parse_if() {
  uint32_t start = taken();
  auto condition = assignment();
  if (!condition) return forward(condition);
  auto then_branch = block();
  if (!then_branch) return forward(then_branch);
  std::optional<Block> else_branch;
  // `else` must be followed by a block.
  if (match_token({TokenKind::Else})) {
    auto b = block();
    if (!b) return forward(b);
    else_branch = std::move(*b);
  }
  return make_statement(Statement::If{std::move(*condition), std::move(*then_branch), std::move(else_branch)}, start);
}

/// explore -> 'explore' block 'divert' '(' IDENT ')' block
Result<Statement> Parser::parse_explore() {
  uint32_t start = taken();
  auto body = block();
  if (!body) return forward(body);
  if (auto s = consume(TokenKind::Divert, "Expected 'divert' after explore block."); !s) return forward(s);
  if (auto s = consume(TokenKind::LParen, "Expected '(' after 'divert'."); !s) return forward(s);
  auto name = consume_identifier("Expected error binding name.");
  if (!name) return forward(name);
  // The span of the binding name, kept for later lookups.
  SourceSpan name_span = spans_[current_ - 1];
  if (auto s = consume(TokenKind::RParen, "Expected ')' after divert binding."); !s) return forward(s);
  auto handler = block();
  if (!handler) return forward(handler);
  return make_statement(Statement::Explore{std::move(*body), std::move(*name), std::move(*handler), name_span}, start);
}

/// match -> 'match' expression '{' ( pattern '=>' block )* '}'
Result<Statement> Parser::parse_match() {
  uint32_t start = taken();
  auto subject = assignment();
  if (!subject) return forward(subject);
  if (auto s = consume(TokenKind::LBrace, "Expected '{' after match subject."); !s) return forward(s);
  std::vector<MatchArm> arms;
  while (!at_end() && !check(TokenKind::RBrace)) {
    uint32_t arm_start = here();
    auto pattern = parse_pattern();
    if (!pattern) return forward(pattern);
    if (auto s = consume(TokenKind::FatArrow, "Expected '=>' after match pattern."); !s) return forward(s);
    auto body = block();
    if (!body) return forward(body);
    arms.push_back(MatchArm{std::move(*pattern), std::move(*body), span_from(arm_start)});
  }
  if (auto s = consume(TokenKind::RBrace, "Expected '}' after match arms."); !s) return forward(s);
  return make_statement(Statement::Match{std::move(*subject), std::move(arms)}, start);
}

/// pattern -> NUMBER | STRING | 'Vacuum' | '_' | Capitalised | IDENT
Result<Pattern> Parser::parse_pattern() {
  const Token* t = peek();
  if (!t) return fail("Expected pattern, got " + current_debug());
  SourceSpan span = spans_[current_];
  switch (t->kind) {
    // Number patterns have no sign, because `-` is not accepted here.
    case TokenKind::Number: ++current_; return Pattern{Pattern::Number{t->number}, span};
    case TokenKind::StringLiteral: ++current_; return Pattern{Pattern::Str{unquote(t->text)}, span};
    case TokenKind::Vacuum: ++current_; return Pattern{Pattern::Vacuum{}, span};
    case TokenKind::Identifier:
      ++current_;
      // `_` is tested first, so it is a wildcard and never a binding.
      if (t->text == "_") return Pattern{Pattern::Wildcard{}, span};
      // Any other capitalised name matches by capsule type; lowercase names bind.
      if (starts_capitalised(t->text)) return Pattern{Pattern::CapsuleType{t->text}, span};
      return Pattern{Pattern::Binding{t->text}, span};
    default: return fail("Expected pattern, got " + current_debug());
  }
}

/// spawn -> 'spawn' IDENT '(' arguments ')'
Result<Statement> Parser::parse_spawn() {
  uint32_t start = taken();
  auto name = consume_identifier("Expected function name after 'spawn'.");
  if (!name) return forward(name);
  if (auto s = consume(TokenKind::LParen, "Expected '(' after spawn function name."); !s) return forward(s);
  auto args = parse_arguments(TokenKind::RParen);
  if (!args) return forward(args);
  if (auto s = consume(TokenKind::RParen, "Expected ')' after spawn arguments."); !s) return forward(s);
  return make_statement(Statement::Spawn{std::move(*name), std::move(*args)}, start);
}

/// send -> 'send' expression 'to' expression
Result<Statement> Parser::parse_send() {
  uint32_t start = taken();
  auto message = assignment();
  if (!message) return forward(message);
  // The message and the target are separated by `to`, which is required.
  if (auto s = consume(TokenKind::To, "Expected 'to' after send message."); !s) return forward(s);
  auto target = assignment();
  if (!target) return forward(target);
  return make_statement(Statement::Send{std::move(*message), std::move(*target)}, start);
}

// -- expressions --------------------------------------------------------------

/// arguments -> ( assignment ( ',' assignment )* )?   unless the next token is `close`
Result<std::vector<Expr>> Parser::parse_arguments(TokenKind close) {
  // Stops without reading anything when `close` comes next. A trailing comma fails, because an
  // expression must follow each comma.
  std::vector<Expr> args;
  if (check(close)) return args;
  do {
    auto e = assignment();
    if (!e) return forward(e);
    args.push_back(std::move(*e));
  } while (match_token({TokenKind::Comma}));
  return args;
}

/// assignment -> comparison ( ( '==' | '!=' ) comparison )* ( '=' assignment )?
Result<Expr> Parser::assignment() {
  // Also holds the `==` and `!=` level, which binds more loosely than comparison and groups to the
  // left. For example, `a == b != c` gives `(a == b) != c`.
  NestingGuard guard(*this);
  if (guard.too_deep()) return fail(NestingGuard::message());
  auto left = comparison();
  if (!left) return left;
  while (match_token({TokenKind::Equals, TokenKind::NotEqual})) {
    BinaryOp op = tokens_[current_ - 1].kind == TokenKind::Equals ? BinaryOp::Equal : BinaryOp::NotEqual;
    auto right = comparison();
    if (!right) return right;
    uint32_t start = left->span.start;
    left = make_expr(Expr::Binary{op, std::make_unique<Expr>(std::move(*left)), std::make_unique<Expr>(std::move(*right))}, start);
    if (!left) return left;
  }
  // '=' groups to the right through recursion: `a = b = c` gives `a = (b = c)`. The target is the
  // whole expression parsed so far, so `a == b = c` has a Binary target and fails.
  if (match_token({TokenKind::Assign})) {
    auto value = assignment();
    if (!value) return value;
    uint32_t start = left->span.start;
    // A variable becomes an Assign, and a property access becomes a Set on the same object; any
    // other target is rejected.
    if (auto* v = std::get_if<Expr::Variable>(&left->node))
      return make_expr(Expr::Assign{std::move(v->name), std::make_unique<Expr>(std::move(*value))}, start);
    if (auto* g = std::get_if<Expr::Get>(&left->node))
      return make_expr(Expr::Set{std::move(g->object), std::move(g->name), std::make_unique<Expr>(std::move(*value))}, start);
    // The error span is set here so that parse() reports the target and not the current token.
    error_span_ = left->span;
    error_span_set_ = true;
    return fail("Invalid assignment target.");
  }
  return left;
}

namespace {
/// The binary operator of a token kind on one precedence level, if any.
std::optional<BinaryOp> level_operator(TokenKind kind, int level) {
  // Level 0 is comparison, level 1 is term, and any other level is factor. A kind that does not
  // belong to the level gives nullopt, which ends that level's loop.
  switch (level) {
    case 0:  // comparison
      if (kind == TokenKind::Less) return BinaryOp::Less;
      if (kind == TokenKind::Greater) return BinaryOp::Greater;
      if (kind == TokenKind::LessEqual) return BinaryOp::LessEqual;
      if (kind == TokenKind::GreaterEqual) return BinaryOp::GreaterEqual;
      return std::nullopt;
    case 1:  // term
      if (kind == TokenKind::Plus) return BinaryOp::Add;
      if (kind == TokenKind::Minus) return BinaryOp::Subtract;
      return std::nullopt;
    default:  // factor
      if (kind == TokenKind::Star) return BinaryOp::Multiply;
      if (kind == TokenKind::Slash) return BinaryOp::Divide;
      return std::nullopt;
  }
}
}  // namespace

/// comparison -> term ( ( '<' | '>' | '<=' | '>=' ) term )*
Result<Expr> Parser::comparison() {
  // Groups to the left: `a < b < c` gives `(a < b) < c`.
  auto left = term();
  if (!left) return left;
  while (const Token* t = peek()) {
    auto op = level_operator(t->kind, 0);
    if (!op) break;
    ++current_;
    auto right = term();
    if (!right) return right;
    uint32_t start = left->span.start;
    left = make_expr(Expr::Binary{*op, std::make_unique<Expr>(std::move(*left)), std::make_unique<Expr>(std::move(*right))}, start);
    if (!left) return left;
  }
  return left;
}

/// term -> factor ( ( '+' | '-' ) factor )*
Result<Expr> Parser::term() {
  // Groups to the left: `1 - 2 - 3` gives `(1 - 2) - 3`.
  auto left = factor();
  if (!left) return left;
  while (const Token* t = peek()) {
    auto op = level_operator(t->kind, 1);
    if (!op) break;
    ++current_;
    auto right = factor();
    if (!right) return right;
    uint32_t start = left->span.start;
    left = make_expr(Expr::Binary{*op, std::make_unique<Expr>(std::move(*left)), std::make_unique<Expr>(std::move(*right))}, start);
    if (!left) return left;
  }
  return left;
}

/// factor -> unary ( ( '*' | '/' ) unary )*
Result<Expr> Parser::factor() {
  // Groups to the left, binding more tightly than term: `1 + 2 * 3` gives `1 + (2 * 3)`.
  auto left = unary();
  if (!left) return left;
  while (const Token* t = peek()) {
    auto op = level_operator(t->kind, 2);
    if (!op) break;
    ++current_;
    auto right = unary();
    if (!right) return right;
    uint32_t start = left->span.start;
    left = make_expr(Expr::Binary{*op, std::make_unique<Expr>(std::move(*left)), std::make_unique<Expr>(std::move(*right))}, start);
    if (!left) return left;
  }
  return left;
}

/// unary -> 'ref' unary | call
Result<Expr> Parser::unary() {
  if (!match_token({TokenKind::Ref})) return call();
  uint32_t start = taken();
  // Each `ref` adds one level of recursion, so long chains are limited by kMaxNesting.
  NestingGuard guard(*this);
  if (guard.too_deep()) return fail(NestingGuard::message());
  auto inner = unary();
  if (!inner) return inner;
  return make_expr(Expr::Ref{std::make_unique<Expr>(std::move(*inner))}, start);
}

/// call -> primary ( '(' arguments ')' | '.' name | '[' assignment ']' )*
/// A property name may be an identifier or a keyword (`net.send`, `o.self`),
/// taken by its spelling.
Result<Expr> Parser::call() {
  auto e = primary();
  if (!e) return e;
  // Every postfix step keeps the primary's start, so `a.b(c)[0]` spans from `a`.
  uint32_t start = e->span.start;
  for (;;) {
    if (match_token({TokenKind::LParen})) {
      auto args = parse_arguments(TokenKind::RParen);
      if (!args) return forward(args);
      if (auto s = consume(TokenKind::RParen, "Expected ')' after arguments."); !s) return forward(s);
      e = make_expr(Expr::Call{std::make_unique<Expr>(std::move(*e)), std::move(*args)}, start);
    } else if (match_token({TokenKind::Dot})) {
      const Token* t = peek();
      std::string name;
      if (t && t->kind == TokenKind::Identifier) name = t->text;
      else if (t && lexer::is_keyword(t->kind)) name = lexer::spelling(t->kind);
      else return fail("Expected property name after '.'.");
      ++current_;
      e = make_expr(Expr::Get{std::make_unique<Expr>(std::move(*e)), std::move(name)}, start);
    } else if (match_token({TokenKind::LBracket})) {
      auto index = assignment();
      if (!index) return index;
      if (auto s = consume(TokenKind::RBracket, "Expected ']'."); !s) return forward(s);
      e = make_expr(Expr::Index{std::make_unique<Expr>(std::move(*e)), std::make_unique<Expr>(std::move(*index))}, start);
    } else {
      return e;
    }
    // A make_expr failure from any of the three branches ends the loop here.
    if (!e) return e;
  }
}

Result<Expr> Parser::primary() {
  const Token* t = peek();
  if (!t) return fail("Unexpected token: None");
  uint32_t start = here();
  switch (t->kind) {
    case TokenKind::StringLiteral: ++current_; return make_expr(Expr::Str{unquote(t->text)}, start);
    case TokenKind::Number: ++current_; return make_expr(Expr::Number{t->number}, start);
    // The `transmit` keyword reads as a variable named "transmit".
    case TokenKind::Transmit: ++current_; return make_expr(Expr::Variable{"transmit"}, start);
    case TokenKind::Vacuum: ++current_; return make_expr(Expr::Literal{Value::vacuum()}, start);
    case TokenKind::True: ++current_; return make_expr(Expr::Literal{Value::boolean(true)}, start);
    case TokenKind::False: ++current_; return make_expr(Expr::Literal{Value::boolean(false)}, start);
    case TokenKind::SelfKw: ++current_; return make_expr(Expr::SelfRef{}, start);
    case TokenKind::Receive: ++current_; return make_expr(Expr::Receive{}, start);
    case TokenKind::SuperKw: ++current_; return parse_super_call();
    case TokenKind::Fn: ++current_; return parse_closure();
    case TokenKind::Identifier: {
      ++current_;
      // A capitalised name directly followed by '{' is always read as a constructor, including
      // where a block would otherwise begin.
      if (starts_capitalised(t->text) && check(TokenKind::LBrace)) return parse_capsule_constructor(t->text);
      return make_expr(Expr::Variable{t->text}, start);
    }
    // Parentheses add no node. The inner expression is returned with its own span and height, both
    // without the parentheses.
    case TokenKind::LParen: {
      ++current_;
      auto inner = assignment();
      if (!inner) return inner;
      if (auto s = consume(TokenKind::RParen, "Expected ')'."); !s) return forward(s);
      return inner;
    }
    case TokenKind::LBracket: ++current_; return parse_list();
    default: return fail("Unexpected token: " + current_debug());
  }
}

/// super -> 'super' '.' IDENT '(' arguments ')'
Result<Expr> Parser::parse_super_call() {
  uint32_t start = taken();
  if (auto s = consume(TokenKind::Dot, "Expected '.' after 'super'."); !s) return forward(s);
  auto method = consume_identifier("Expected method name after 'super.'.");
  if (!method) return forward(method);
  if (auto s = consume(TokenKind::LParen, "Expected '(' for super method call."); !s) return forward(s);
  auto args = parse_arguments(TokenKind::RParen);
  if (!args) return forward(args);
  if (auto s = consume(TokenKind::RParen, "Expected ')' after super arguments."); !s) return forward(s);
  return make_expr(Expr::SuperCall{std::move(*method), std::move(*args)}, start);
}

/// closure -> 'fn' '(' params ')' block
Result<Expr> Parser::parse_closure() {
  uint32_t start = taken();
  if (auto s = consume(TokenKind::LParen, "Expected '(' after 'fn'."); !s) return forward(s);
  std::vector<SourceSpan> param_spans;
  auto params = parse_parameters(param_spans);
  if (!params) return forward(params);
  if (auto s = consume(TokenKind::RParen, "Expected ')' after closure parameters."); !s) return forward(s);
  auto body = block();
  if (!body) return forward(body);
  return make_expr(Expr::Closure{std::move(*params), std::move(*body), std::move(param_spans)}, start);
}

/// list -> '[' arguments ']'
Result<Expr> Parser::parse_list() {
  uint32_t start = taken();
  auto elements = parse_arguments(TokenKind::RBracket);
  if (!elements) return forward(elements);
  if (auto s = consume(TokenKind::RBracket, "Expected ']'."); !s) return forward(s);
  return make_expr(Expr::List{std::move(*elements)}, start);
}

/// constructor -> Capitalised '{' ( IDENT ':' assignment ','? )* '}'
Result<Expr> Parser::parse_capsule_constructor(std::string class_name) {
  // primary has already consumed the class name and checked that '{' follows, so this only steps
  // over the brace.
  uint32_t start = taken();  // the class name
  ++current_;                // '{'
  std::vector<std::pair<std::string, Expr>> fields;
  while (!at_end() && !check(TokenKind::RBrace)) {
    auto name = consume_identifier("Expected field name.");
    if (!name) return forward(name);
    if (auto s = consume(TokenKind::Colon, "Expected ':' after field name."); !s) return forward(s);
    auto value = assignment();
    if (!value) return value;
    fields.emplace_back(std::move(*name), std::move(*value));
    // The comma between fields is optional, so `Point { x: 1 y: 2 }` parses as well.
    match_token({TokenKind::Comma});
  }
  if (auto s = consume(TokenKind::RBrace, "Expected '}' after capsule fields."); !s) return forward(s);
  return make_expr(Expr::New{std::move(class_name), std::move(fields)}, start);
}

}  // namespace vorlu
