// What the self-protection engine catches: every line of public attack
// payload lists and of ordinary word lists, plus generated ordinary links and
// form bodies, run through the checks a script's system calls apply to text
// that came from outside (tainted, so normalized first). For each corpus it
// prints the number of lines, the share refused in each use and, per use,
// the categories of the refusing rules.
//
//   bench/security/corpus            (builds with g++ and runs)
//
// The lists are read where their Debian packages install them (wfuzz, wapiti,
// dirb, wamerican; `VORLU_BENCH=1 scripts/setup.sh` installs them); they are
// under other licences and are never copied into this repository. A missing
// list is reported and skipped.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/security.hpp"

using namespace vorlu::security;
using vorlu::Status;
namespace fs = std::filesystem;

namespace {

// -- the uses: how a script's calls check a tainted text ------------------------

/// A public documentation address (TEST-NET-3) that passes the URL rules, so
/// that only the line decides.
constexpr std::string_view URL_PREFIX = "http://203.0.113.7/search?q=";

struct Use {
  const char* name;
  const char* meaning;
  std::function<Status(const std::string&)> check;
};

enum UseIndex { CONTENT, WRITE, PATH, URL, SOCKET, LINK };

const std::vector<Use>& uses() {
  static const std::vector<Use> list = {
      {"content", "file content, HTTP body, net.post/net.send data: payload rules",
       [](const std::string& t) { return check_incoming(t); }},
      {"write", "fs.write content: write-content rules, then payload rules",
       [](const std::string& t) { return check_write_and_payload(t, true); }},
      {"path", "a path given to fs.airlock/fs.write/fs.exists/fs.delete: path rules",
       [](const std::string& t) { return check_path(t, true); }},
      {"url", "a query value of a URL given to net.fetch/net.post: URL rules",
       [](const std::string& t) { return check_url(std::string(URL_PREFIX) + t, true); }},
      {"socket", "data from net.recv: payload rules, then header rules",
       [](const std::string& t) { return check_received(t); }},
      {"link", "the line itself as the URL of net.fetch/net.post: URL rules",
       [](const std::string& t) { return check_url(t, true); }},
  };
  return list;
}

/// "RASP BLOCKED [Category]: ..." -> "Category".
std::string category_of(const std::string& message) {
  size_t open = message.find('['), close = message.find(']');
  return open == std::string::npos || close == std::string::npos ? message : message.substr(open + 1, close - open - 1);
}

// -- corpora ----------------------------------------------------------------------

/// The uses that make sense for a kind of text: any line of a payload or
/// word list may end up in any argument; prose is content; a link is content
/// or a URL of its own; a form body is sent as content.
constexpr unsigned LISTS = 1 << CONTENT | 1 << WRITE | 1 << PATH | 1 << URL | 1 << SOCKET;
constexpr unsigned PROSE = 1 << CONTENT | 1 << WRITE | 1 << SOCKET;
constexpr unsigned LINKS = 1 << CONTENT | 1 << LINK;
constexpr unsigned FORMS = 1 << CONTENT;

struct Corpus {
  std::string label;
  std::vector<std::string> lines;
  std::vector<std::string> missing;  // files that were not found
  unsigned applied = LISTS;          // bit set of UseIndex
};

std::string without_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

/// Every non-empty line of the files.
Corpus from_files(std::string label, const std::vector<fs::path>& files) {
  Corpus c{std::move(label), {}, {}};
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      c.missing.push_back(f.string());
      continue;
    }
    for (std::string line; std::getline(in, line);) {
      line = without_cr(std::move(line));
      if (!line.empty()) c.lines.push_back(std::move(line));
    }
  }
  return c;
}

/// Every .txt file of a folder tree, except those excluded by name.
std::vector<fs::path> txt_files(const fs::path& root, const std::vector<std::string>& except = {}) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {root};  // reported as missing
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".txt") continue;
    if (std::find(except.begin(), except.end(), e.path().filename().string()) != except.end()) continue;
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// The scanner fills its placeholders before sending a payload; these are
/// plausible values of the kind it uses.
std::string fill_placeholders(std::string s) {
  static const std::pair<std::string_view, std::string_view> VALUES[] = {
      {"[TIME]", "5"},          {"[TIMEOUT]", "5"},       {"[TAB]", "\t"},           {"[LF]", "\n"},
      {"[FF]", "\f"},           {"[VALUE]", "1"},         {"[DIRVALUE]", "files/1"}, {"[EXTVALUE]", "1.txt"},
      {"[FILE_NAME]", "index.php"}, {"[FILE_NOEXT]", "index"}, {"[EXTERNAL_ENDPOINT]", "http://203.0.113.7/"},
      {"[SESSION_ID]", "1"},    {"[PATH_ID]", "1"},       {"[PARAM_AS_HEX]", "71"}, {"[VALUE_SEP]", " "},
      {"[ATTR_SEP]", " "},      {"__XSS__", "w4x1"},       {"{FILE}", "etc/passwd"},
  };
  for (const auto& [key, value] : VALUES) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
      s.replace(at, key.size(), value);
  }
  return s;
}

/// The `payload = ...` values of an .ini payload file.
Corpus from_ini(std::string label, const fs::path& file) {
  Corpus c{std::move(label), {}, {}};
  std::ifstream in(file, std::ios::binary);
  if (!in) c.missing.push_back(file.string());
  for (std::string line; std::getline(in, line);) {
    line = without_cr(std::move(line));
    if (line.rfind("payload = ", 0) == 0) c.lines.push_back(fill_placeholders(line.substr(10)));
  }
  return c;
}

Corpus filled(Corpus c) {
  for (auto& line : c.lines) line = fill_placeholders(line);
  return c;
}

/// Without the '#' comment lines some lists open with.
Corpus without_comments(Corpus c) {
  std::erase_if(c.lines, [](const std::string& line) { return line.starts_with('#'); });
  return c;
}

// -- generated ordinary links and form bodies ------------------------------------

/// Lower-case ASCII words of the dictionary (3 to 12 letters).
std::vector<std::string> plain_words(const Corpus& dictionary) {
  std::vector<std::string> out;
  for (const auto& w : dictionary.lines) {
    if (w.size() < 3 || w.size() > 12) continue;
    if (std::all_of(w.begin(), w.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; })) out.push_back(w);
  }
  if (out.empty()) out = {"orbit", "moon", "river", "stone", "paper", "market", "north", "garden"};
  return out;
}

/// Form encoding of a value: letters, digits and -._~ stay, space becomes +,
/// every other byte %XX.
std::string form_encode(std::string_view v) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') out += static_cast<char>(ch);
    else if (ch == ' ') out += '+';
    else out.append({'%', HEX[ch >> 4], HEX[ch & 15]});
  }
  return out;
}

class OrdinaryText {
 public:
  OrdinaryText(std::vector<std::string> words, const Corpus& dictionary)
      : words_(std::move(words)), dictionary_(dictionary.lines) {
    if (dictionary_.empty()) dictionary_ = words_;
  }

  /// name=value&name=value with distinct names, values form-encoded.
  std::string query(int params) {
    static const char* NAMES[] = {"q",      "page",  "sort",   "order",  "lang",   "id",         "ref",
                                  "s",      "p",     "category", "tag",  "limit",  "offset",     "view",
                                  "format", "year",  "month",  "color",  "size",   "utm_source", "utm_medium",
                                  "utm_campaign", "source", "type", "mode", "filter", "start", "city",
                                  "country", "query", "search", "v",    "hl",     "from",       "to"};
    std::vector<std::string> names;
    while (static_cast<int>(names.size()) < params) {
      std::string n = rng_() % 10 < 7 ? NAMES[rng_() % std::size(NAMES)] : pick(words_);
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::string out;
    for (const auto& n : names) {
      if (!out.empty()) out += '&';
      out += n + "=" + form_encode(value());
    }
    return out;
  }

  std::string form_body() { return query(1 + static_cast<int>(rng_() % 5)); }

  /// One line of HTML with 2 to 5 links: unrelated ones, or the pages of one
  /// listing (the same link with page=1, 2, ...).
  std::string html_line(bool pagination) {
    std::string line = "<p>", listing = url();
    if (listing.find('?') == std::string::npos) listing += "?sort=" + pick(words_);
    for (int k = 0, n = 2 + static_cast<int>(rng_() % 4); k < n; ++k) {
      std::string href = pagination ? listing + "&page=" + std::to_string(k + 1) : url();
      line += "<a href=\"" + href + "\">" + pick(words_) + "</a> ";
    }
    return line + "</p>";
  }

  std::string url() {
    static const char* TLDS[] = {"com", "org", "net", "de", "io", "co.uk"};
    std::string u = rng_() % 10 ? "https://" : "http://";
    if (rng_() % 2) u += "www.";
    u += pick(words_) + "." + TLDS[rng_() % std::size(TLDS)];
    for (int k = static_cast<int>(rng_() % 4); k > 0; --k) u += "/" + pick(words_);
    if (rng_() % 4 == 0) u += rng_() % 2 ? ".html" : "/";
    int params = rng_() % 10 == 0 ? 0 : 1 + static_cast<int>(rng_() % 4);
    if (params) u += "?" + query(params);
    if (rng_() % 8 == 0) u += "#" + pick(words_);
    return u;
  }

 private:
  const std::string& pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }

  std::string value() {
    switch (rng_() % 6) {
      case 0: return std::to_string(rng_() % 1000);
      case 1: return "2024-" + std::to_string(1 + rng_() % 12) + "-" + std::to_string(1 + rng_() % 28);
      case 2: return pick(dictionary_) + " " + pick(dictionary_);  // any dictionary word, apostrophes included
      default: return pick(dictionary_);
    }
  }

  std::vector<std::string> words_, dictionary_;
  std::mt19937 rng_{20261214};
};

Corpus generated(std::string label, size_t count, const std::function<std::string()>& make) {
  Corpus c{std::move(label), {}, {}};
  for (size_t k = 0; k < count; ++k) c.lines.push_back(make());
  return c;
}

// -- report -----------------------------------------------------------------------

void report(const Corpus& c) {
  for (const auto& m : c.missing) std::printf("  (missing: %s)\n", m.c_str());
  if (c.lines.empty()) {
    std::printf("%-44s %7s\n", c.label.c_str(), "-");
    return;
  }
  const auto& all = uses();
  std::vector<size_t> refused(all.size(), 0);
  std::vector<std::map<std::string, size_t>> by_category(all.size());
  size_t any = 0;
  for (const auto& line : c.lines) {
    bool hit = false;
    for (size_t u = 0; u < all.size(); ++u) {
      if (!(c.applied >> u & 1)) continue;
      Status s = all[u].check(line);
      if (s) continue;
      hit = true;
      ++refused[u];
      ++by_category[u][category_of(s.error())];
    }
    any += hit;
  }
  const double n = static_cast<double>(c.lines.size());
  std::printf("%-44s %7zu", c.label.c_str(), c.lines.size());
  for (size_t u = 0; u < all.size(); ++u) {
    if (c.applied >> u & 1) std::printf(" %7.2f%%", 100.0 * static_cast<double>(refused[u]) / n);
    else std::printf(" %8s", "-");
  }
  std::printf(" %7.2f%%\n", 100.0 * static_cast<double>(any) / n);
  for (size_t u = 0; u < all.size(); ++u) {
    if (by_category[u].empty()) continue;
    std::vector<std::pair<size_t, std::string>> sorted;
    for (const auto& [cat, k] : by_category[u]) sorted.emplace_back(k, cat);
    std::sort(sorted.rbegin(), sorted.rend());
    std::printf("      %-8s", all[u].name);
    for (const auto& [k, cat] : sorted) std::printf(" %s %zu (%.2f%%)", cat.c_str(), k, 100.0 * static_cast<double>(k) / n);
    std::printf("\n");
  }
}

void report(Corpus c, unsigned applied) {
  c.applied = applied;
  report(c);
}

void header(const char* title) {
  std::printf("\n%s\n%-44s %7s", title, "corpus", "lines");
  for (const auto& u : uses()) std::printf(" %8s", u.name);
  std::printf(" %8s\n", "any");
}

}  // namespace

int main() {
  const fs::path WFUZZ = "/usr/share/wfuzz/wordlist";
  const fs::path WAPITI = "/usr/lib/python3/dist-packages/wapitiCore/data/attacks";
  const fs::path DIRB = "/usr/share/dirb/wordlists";
  const fs::path DICT = "/usr/share/dict/american-english";

  std::printf("Share of lines refused, per use of the line as tainted text:\n");
  for (const auto& u : uses()) std::printf("  %-8s %s\n", u.name, u.meaning);
  std::printf("Below each corpus: the categories of the refusing rules, as shares of its lines.\n");

  header("Attack payload lists (refused = caught)");
  for (const char* f : {"All_attack.txt", "SQL.txt", "XSS.txt", "XML.txt", "Traversal.txt", "bad_chars.txt"})
    report(from_files(std::string("wfuzz Injections/") + f, {WFUZZ / "Injections" / f}));
  for (const char* f : {"dirTraversal.txt", "dirTraversal-nix.txt", "dirTraversal-win.txt", "sql_inj.txt"})
    report(filled(without_comments(from_files(std::string("wfuzz vulns/") + f, {WFUZZ / "vulns" / f}))));
  report(filled(from_files("wapiti blindSQLPayloads", {WAPITI / "blindSQLPayloads.txt"})));
  report(filled(from_files("wapiti execPayloads", {WAPITI / "execPayloads.txt"})));
  report(from_ini("wapiti xssPayloads", WAPITI / "xssPayloads.ini"));
  report(from_ini("wapiti xxePayloads", WAPITI / "xxePayloads.ini"));
  report(from_ini("wapiti fileHandlingPayloads", WAPITI / "fileHandlingPayloads.ini"));

  header("Scanner word lists: names of files and directories probed, character stress lists");
  report(from_files("wfuzz general, others, webservices", [&] {
    auto v = txt_files(WFUZZ / "general");
    for (const char* d : {"others", "webservices"}) {
      auto more = txt_files(WFUZZ / d);
      v.insert(v.end(), more.begin(), more.end());
    }
    return v;
  }()));
  report(from_files("wfuzz vulns (known files of products)",
                    txt_files(WFUZZ / "vulns", {"dirTraversal.txt", "dirTraversal-nix.txt", "dirTraversal-win.txt",
                                                "sql_inj.txt"})));
  report(from_files("wfuzz stress", txt_files(WFUZZ / "stress")));
  report(filled(from_files("wapiti buster, backup, users, passwords",
                           {WAPITI / "busterPayloads.txt", WAPITI / "backupPayloads.txt", WAPITI / "users.txt",
                            WAPITI / "passwords.txt"})));
  report(from_files("dirb names of files and directories", [&] {
    std::vector<fs::path> v;
    for (const char* f : {"big.txt", "catala.txt", "common.txt", "euskera.txt", "extensions_common.txt", "indexes.txt",
                          "mutations_common.txt", "small.txt", "spanish.txt"})
      v.push_back(DIRB / f);
    auto others = txt_files(DIRB / "others");
    v.insert(v.end(), others.begin(), others.end());
    return v;
  }()));
  report(from_files("dirb vulns (known files of products)", txt_files(DIRB / "vulns")));
  report(from_files("dirb stress", txt_files(DIRB / "stress")));

  header("Ordinary text (refused = false positive)");
  Corpus dictionary = from_files("wamerican words", {DICT});
  report(dictionary);
  std::vector<fs::path> licences;
  for (const char* l : {"Apache-2.0", "Artistic", "BSD", "GPL-2", "GPL-3", "LGPL-2.1", "LGPL-3", "MPL-2.0", "GFDL-1.3"})
    licences.push_back(fs::path("/usr/share/common-licenses") / l);
  report(from_files("licence texts (common-licenses)", licences), PROSE);
  OrdinaryText text(plain_words(dictionary), dictionary);
  report(generated("generated links (0-4 distinct parameters)", 20000, [&] { return text.url(); }), LINKS);
  report(generated("generated form bodies (1-5 distinct fields)", 20000, [&] { return text.form_body(); }), FORMS);
  report(generated("generated HTML lines, 2-5 unrelated links", 20000, [&] { return text.html_line(false); }), PROSE);
  report(generated("generated HTML lines, 2-5 pages of a listing", 20000, [&] { return text.html_line(true); }), PROSE);
  return 0;
}
