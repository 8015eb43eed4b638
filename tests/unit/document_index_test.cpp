// The editor's index of a document: declarations and the names that refer to
// them, also in documents the parser refuses (an edit in progress).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lsp/document_index.hpp"

namespace vorlu::lsp {
namespace {

/// "kind name" of each declaration, in order.
std::vector<std::string> declarations(const DocumentIndex& index) {
  constexpr const char* kNames[] = {"system", "function", "capsule", "method", "field", "parameter", "local"};
  std::vector<std::string> out;
  for (const auto& d : index.definitions()) out.push_back(std::string(kNames[static_cast<int>(d.kind)]) + " " + d.name);
  return out;
}

/// The declaration the `nth` occurrence of `name` in the text refers to, as
/// the byte offset of its name; -1 when none or several.
long target_of(std::string_view text, const DocumentIndex& index, std::string_view name, int nth) {
  size_t at = std::string_view::npos;
  for (int i = 0; i <= nth; ++i) at = text.find(name, at + 1);
  const Occurrence* o = index.occurrence_at(at);
  if (!o) return -1;
  auto targets = index.targets(*o);
  return targets.size() == 1 ? static_cast<long>(index.definitions()[targets[0]].name_span.start) : -1;
}

struct Case {
  const char* name;
  std::string_view text;
  std::vector<std::string> declared;
};

const Case kCases[] = {
    {"an unfinished body keeps what came before",
     "system S {\n  f(a) {\n    x = a +\n", {"system S", "function f", "parameter a", "local x"}},
    {"a stray character does not hide the rest",
     "capsule P { x $ m() { } }", {"capsule P", "field x", "method m"}},
    {"match bindings and divert names are locals",
     "match v { n => { } Point => { } _ => { } }\nexplore { } divert (e) { }", {"local n", "local e"}},
    {"a second assignment is no new local", "x = 1\nx = 2\ny = x", {"local x", "local y"}},
    {"a repeated parameter is declared once", "system S { f(a, a) { } }", {"system S", "function f", "parameter a"}},
    {"tokens that fit nothing are skipped", "system { launch ( } capsule { ) }", {}},
};

TEST(DocumentIndex, DeclarationsOfBrokenDocuments) {
  for (const auto& c : kCases) EXPECT_EQ(declarations(DocumentIndex(c.text)), c.declared) << c.name;
}

TEST(DocumentIndex, NamesResolveAsTheCompilerResolvesThem) {
  std::string_view text =
      "x = 1\n"                          // top-level x
      "system S {\n"
      "  f(p) {\n"
      "    y = p\n"
      "    g = fn(q) { return y + x }\n"  // y is captured; x of the top level is not visible
      "    h = fn() { y = 2 return y }\n" // assigning y in a closure makes its own local
      "    z = fn() { return later }\n"   // locals assigned after the closure are not captured
      "    later = 1\n"
      "    return f(p)\n"                 // a function
      "  }\n"
      "}\n";
  DocumentIndex index(text);
  auto decl = [&](std::string_view needle, int nth = 0) {
    size_t at = std::string_view::npos;
    for (int i = 0; i <= nth; ++i) at = text.find(needle, at + 1);
    return static_cast<long>(at);
  };
  EXPECT_EQ(target_of(text, index, "y + x", 0), decl("y = p"));
  EXPECT_EQ(target_of(text, index, "x }", 0), -1);
  EXPECT_EQ(target_of(text, index, "y = 2", 0), decl("y = 2"));
  EXPECT_EQ(target_of(text, index, "y }", 0), decl("y = 2"));
  EXPECT_EQ(target_of(text, index, "later }", 0), -1);
  EXPECT_EQ(target_of(text, index, "f(p)", 1), decl("f(p)"));
  EXPECT_EQ(target_of(text, index, "p)\n  }", 0), decl("p) {"));
}

TEST(DocumentIndex, VisibleLocalsFollowTheBodies) {
  std::string_view text = "a = 1\nsystem S {\n  f(p) {\n    b = 2\n    \n  }\n}\nc = 3\n";
  DocumentIndex index(text);
  std::vector<std::string> names;
  for (int d : index.visible_locals(text.find("    \n") + 4)) names.push_back(index.definitions()[d].name);
  EXPECT_EQ(names, (std::vector<std::string>{"p", "b"}));
  names.clear();
  for (int d : index.visible_locals(text.size())) names.push_back(index.definitions()[d].name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}

TEST(DocumentIndex, DeeplyNestedInputIsIndexedWithoutRecursion) {
  std::string text(200000, '{');
  text += "x = 1";
  DocumentIndex index(text);
  EXPECT_EQ(declarations(index), (std::vector<std::string>{"local x"}));
}

}  // namespace
}  // namespace vorlu::lsp
