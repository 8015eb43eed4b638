// The formatter: the tokens and comments of the source in order, with the
// white space between them decided afresh. Which tokens start a line comes
// from the syntax tree (statements, items, members, arms) and from the braces
// of blocks; everything else is spacing between neighbours.
#include "front/formatter.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "front/ast_walk.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"

namespace vorlu::formatter {
namespace {

// Spaces added per open block brace; every line's indent is depth_ times this.
constexpr size_t kIndent = 2;
/// A line that continues an expression after a comment ended its line.
constexpr size_t kContinuation = 2 * kIndent;

// A token or a comment with its byte span. For comments `kind` keeps its default, Comment, and the
// Printer looks only at `comment` to tell them apart.
struct Piece {
  SourceSpan span;
  bool comment = false;
  TokenKind kind = TokenKind::Comment;
};

// `tokens` and `token_spans` run in parallel, one entry per token at the same index. `pieces`
// holds the same tokens plus the comments.
struct Lexed {
  std::vector<Token> tokens;
  std::vector<SourceSpan> token_spans;
  std::vector<Piece> pieces;  // tokens and comments in source order
};

// Collects comment spans through the lexer's sink while reading every token, and stops at the
// first lexical error. That error becomes a Lex PipelineError quoting the offending slice.
// Comments are appended after all the tokens and then merged in by start offset.
std::expected<Lexed, PipelineError> lex_with_comments(std::string_view source) {
  Lexed out;
  std::vector<std::pair<size_t, size_t>> comments;
  Lexer lexer(source);
  lexer.keep_comments(&comments);
  for (;;) {
    auto next = lexer.next_token();
    if (!next) {
      auto [start, end] = next.error();
      return std::unexpected(PipelineError{PipelineError::Kind::Lex,
                                           "Unrecognized token: " + value::debug_quote(source.substr(start, end - start)),
                                           start, end});
    }
    // An empty optional means the input is used up.
    if (!*next) break;
    SourceSpan span = SourceSpan::of((*next)->start, (*next)->end);
    out.pieces.push_back(Piece{span, false, (*next)->token.kind});
    out.tokens.push_back(std::move((*next)->token));
    out.token_spans.push_back(span);
  }
  // These pieces take Piece's default kind, so only the flag marks them as comments.
  for (auto [start, end] : comments) out.pieces.push_back(Piece{SourceSpan::of(start, end), true});
  // A comment and a token never overlap, so no two pieces share a start. Sorting by start is then
  // enough to put the pieces in source order.
  std::stable_sort(out.pieces.begin(), out.pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.span.start < b.span.start; });
  return out;
}

/// Where the tree says lines begin, and which braces belong to constructors.
struct Shape {
  std::unordered_set<uint32_t> line_starts;
  std::unordered_set<uint32_t> constructor_braces;  // source offsets of their '{'
};

// Walks the tree to collect the start offsets the Printer compares with each token's start. These
// are the starts of statements, system items, capsule fields and methods, and match arms. For each
// capsule constructor it also records the offset of its '{', so that brace is not treated as a
// block.
Shape shape_of(const Program& program, const std::vector<SourceSpan>& token_spans) {
  Shape shape;
  // Binary search over spans sorted by start. It gives the start of the following token only when
  // some token begins exactly at `start` and is not the last. For example, with tokens at 0, 6 and
  // 8, start 6 gives 8 and start 7 gives nullopt.
  auto token_after = [&token_spans](uint32_t start) -> std::optional<uint32_t> {
    auto it = std::lower_bound(token_spans.begin(), token_spans.end(), start,
                               [](const SourceSpan& s, uint32_t at) { return s.start < at; });
    if (it == token_spans.end() || it->start != start || it + 1 == token_spans.end()) return std::nullopt;
    return (it + 1)->start;
  };
  AstWalk walk;
  walk.on_statement = [&shape](const Statement& s) {
    shape.line_starts.insert(s.span.start);
    if (const auto* capsule = std::get_if<Statement::Capsule>(&s.node)) {
      for (const auto& field : capsule->field_spans) shape.line_starts.insert(field.start);
      for (const auto& method : capsule->methods) shape.line_starts.insert(method.span.start);
    } else if (const auto* match = std::get_if<Statement::Match>(&s.node)) {
      for (const auto& arm : match->arms) shape.line_starts.insert(arm.span.start);
    }
  };
  walk.on_system_item = [&shape](const SystemBody& item) { shape.line_starts.insert(item.span.start); };
  // A constructor's span begins at its class name, and the parser takes '{' right after that name.
  // So the token after the span start is the constructor's brace.
  walk.on_expr = [&](const Expr& e) {
    if (std::holds_alternative<Expr::New>(e.node))
      if (auto brace = token_after(e.span.start)) shape.constructor_braces.insert(*brace);
  };
  walk.program(program);
  return shape;
}

// Token kinds that can end an operand. A '(' or '[' right after one of them is a call or an index,
// so `f(x)` and `xs[0]` get no space.
bool ends_value(TokenKind k) {
  switch (k) {
    case TokenKind::Identifier:
    case TokenKind::Number:
    case TokenKind::StringLiteral:
    case TokenKind::RParen:
    case TokenKind::RBracket:
    case TokenKind::RBrace:
    case TokenKind::SelfKw:
    case TokenKind::Receive:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Vacuum:
    case TokenKind::Transmit: return true;
    default: return false;
  }
}

/// Whether one space separates two neighbours on a line.
bool space_between(TokenKind prev, TokenKind next) {
  // Nothing follows an opening bracket or a dot with a space, whatever comes next.
  switch (prev) {
    case TokenKind::LParen:
    case TokenKind::LBracket:
    case TokenKind::Dot: return false;
    default: break;
  }
  switch (next) {
    case TokenKind::RParen:
    case TokenKind::RBracket:
    case TokenKind::Comma:
    case TokenKind::Dot:
    case TokenKind::Colon: return false;
    // A '(' after an operand, after `launch` or after `fn` sticks to it: `f(x)`, `launch()`,
    // `fn(a)`. Elsewhere it is spaced, as in `a + (b)`.
    case TokenKind::LParen: return !(ends_value(prev) || prev == TokenKind::Launch || prev == TokenKind::Fn);
    case TokenKind::LBracket: return !ends_value(prev);
    // Only `{}` stays closed up. A constructor gets `Point { x: 1 }`, with a space inside both
    // braces.
    case TokenKind::RBrace: return prev != TokenKind::LBrace;
    default: return true;
  }
}

// Drops trailing blanks but not line feeds. A comment span stops before the line feed yet can
// still end in a carriage return, which this removes.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\f')) s.remove_suffix(1);
  return s;
}

// Makes a single pass over the pieces and appends to out_. For each piece it decides between a new
// line, a continuation line, one space or nothing. It uses the line feeds in the source gap before
// the piece, the Shape's line starts and a stack of the open braces.
class Printer {
 public:
  Printer(std::string_view source, const Shape& shape) : source_(source), shape_(shape) {}

  std::string print(const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces) {
      // Counts line feeds between the end of the previous piece and this one. A count of 1 means
      // the piece began a line in the source; 2 or more means a blank line preceded it. gap_from_
      // starts at 0, so white space before the first piece is counted too.
      size_t breaks = std::count(source_.begin() + gap_from_, source_.begin() + p.span.start, '\n');
      if (p.comment) comment(p, breaks);
      else token(p, breaks);
      gap_from_ = p.span.end;
    }
    // Ends the output with exactly one line feed unless nothing was written.
    if (!line_empty_) out_ += '\n';
    // The output is moved out, so each Printer formats one piece list.
    return std::move(out_);
  }

 private:
  // One entry per '{' printed. `block` is false for constructor braces, which neither indent nor
  // force the '}' onto its own line.
  struct Open {
    bool block;
    bool empty = true;  // nothing printed inside yet
  };

  // Ends the current line, then adds at most one blank line. There is none at the start of the
  // output and none right after a block's '{', so blocks never begin with a blank line.
  void start_line(size_t indent, bool blank) {
    if (!line_empty_) out_ += '\n';
    if (blank && !out_.empty() && !after_block_open_) out_ += '\n';
    out_.append(indent, ' ');
    line_empty_ = false;
    break_pending_ = false;
  }

  // A comment keeps its own line if the source had a line feed before it, or if it is the first
  // thing printed. Otherwise it follows code after two spaces. break_pending_ then forces the next
  // token onto a new line, because a line comment runs to the end of its line.
  void comment(const Piece& p, size_t breaks) {
    std::string_view text = trim_end(source_.substr(p.span.start, p.span.end - p.span.start));
    if (breaks > 0 || out_.empty()) {
      start_line(depth_ * kIndent, breaks > 1);
    } else {
      out_ += "  ";
    }
    out_ += text;
    mark_content();
    break_pending_ = true;
  }

  // The branches are tried in order. A block's closing brace comes first, then a tree line start,
  // then a continuation after a comment, and otherwise at most one space.
  void token(const Piece& p, size_t breaks) {
    bool closes_block = p.kind == TokenKind::RBrace && !braces_.empty() && braces_.back().block;
    // The depth drops before start_line, so the '}' is indented like the line that opened its
    // block.
    if (closes_block) --depth_;
    // Nothing was printed since the matching '{', so the brace is written straight after it to
    // give `{}`.
    bool empty_block = closes_block && braces_.back().empty;
    if (closes_block && !empty_block) {
      start_line(depth_ * kIndent, false);
    } else if (shape_.line_starts.contains(p.span.start)) {
      start_line(depth_ * kIndent, breaks > 1);
    } else if (break_pending_) {
      start_line(depth_ * kIndent + kContinuation, false);
    } else if (!empty_block && space_between(prev_is_name_ ? TokenKind::Identifier : prev_, p.kind) && !line_empty_) {
      out_ += ' ';
    }
    after_block_open_ = false;
    // Every '}' pops its entry, including a constructor's, so the stack stays matched with the
    // braces.
    if (p.kind == TokenKind::RBrace && !braces_.empty()) braces_.pop_back();
    // Called before this token's own brace is pushed, so a new '{' starts with `empty` true.
    mark_content();
    out_ += source_.substr(p.span.start, p.span.end - p.span.start);
    if (p.kind == TokenKind::LBrace) {
      // Constructor braces go on the stack but leave the depth unchanged.
      bool block = !shape_.constructor_braces.contains(p.span.start);
      braces_.push_back(Open{block});
      if (block) {
        ++depth_;
        after_block_open_ = true;
      }
    }
    // A keyword after a dot is a property name (`net.send`).
    prev_is_name_ = prev_ == TokenKind::Dot;
    prev_ = p.kind;
  }

  void mark_content() {
    for (Open& o : braces_) o.empty = false;
  }

  std::string_view source_;
  const Shape& shape_;
  std::string out_;
  std::vector<Open> braces_;
  // Number of open block braces; constructor braces do not count.
  size_t depth_ = 0;
  // End offset of the last piece printed, where the next gap begins.
  size_t gap_from_ = 0;
  // Starts as Comment, which space_between spaces by default. line_empty_ keeps that from adding a
  // leading space.
  TokenKind prev_ = TokenKind::Comment;
  bool prev_is_name_ = false;
  bool line_empty_ = true;
  bool break_pending_ = false;
  bool after_block_open_ = false;
};

}  // namespace

// Lexes with comments and parses; a parse error is reported at the parser's error span. It then
// derives the Shape and prints. The output is re-lexed and must have equal tokens and the same
// number of pieces. At each index the token/comment flag must match, and each comment's text must
// equal the trimmed original. Otherwise a Compile error with an empty span is returned instead of
// the text.
std::expected<std::string, PipelineError> format_source(std::string_view source) {
  auto lexed = lex_with_comments(source);
  if (!lexed) return std::unexpected(std::move(lexed.error()));
  Parser parser(lexed->tokens, lexed->token_spans);
  auto program = parser.parse();
  if (!program) {
    SourceSpan at = parser.error_span();
    return std::unexpected(PipelineError{PipelineError::Kind::Parse, std::move(program.error()), at.start, at.end});
  }
  Shape shape = shape_of(*program, lexed->token_spans);
  std::string formatted = Printer(source, shape).print(lexed->pieces);
  // Only white space may differ: the same tokens, the same comments.
  auto again = lex_with_comments(formatted);
  // If the output fails to lex, `again` is an error and the comparison fails at once.
  bool same = again && again->tokens == lexed->tokens && again->pieces.size() == lexed->pieces.size();
  for (size_t i = 0; same && i < again->pieces.size(); ++i) {
    const SourceSpan a = lexed->pieces[i].span, b = again->pieces[i].span;
    same = lexed->pieces[i].comment == again->pieces[i].comment &&
           (!lexed->pieces[i].comment ||
            trim_end(source.substr(a.start, a.end - a.start)) == formatted.substr(b.start, b.end - b.start));
  }
  if (!same)
    return std::unexpected(PipelineError{PipelineError::Kind::Compile, "the formatted text would not be the same program", 0, 0});
  return formatted;
}

}  // namespace vorlu::formatter
