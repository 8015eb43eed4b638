// Security-engine throughput: first-use build time of each rule list, checks
// of benign text (1 MB, 10 MB) and of adversarial 1 MB inputs built to defeat
// a regex engine (unclosed braces, repeated comment openers, key=value soup,
// unterminated tags, random soups). Every input is checked six times: the
// first check pays for building automaton states, the best of the other five
// shows the steady state.
//
//   bench/security/run.sh            (builds with g++ and runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/security.hpp"

using namespace vorlu::security;
using vorlu::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Converts the steady-clock interval since t0 to seconds as a double, so sub-millisecond timings
// keep their fraction.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Repeats unit until the string reaches size, then cuts it to exactly size bytes. For example,
// unit "{{" with size 5 gives "{{{{{", ending on half a unit.
std::string repeat_to(std::string_view unit, size_t size) {
  std::string out;
  // The last append can overshoot size by up to one unit before the resize, so this capacity
  // avoids a reallocation.
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

/// Prose made of harmless words, sentences and line breaks.
std::string benign_text(size_t size) {
  // The list includes multibyte UTF-8 words, so this prose also exercises non-ASCII handling. The
  // ASCII variant in main later replaces those bytes.
  static const char* WORDS[] = {"the",    "quick", "brown",  "fox",     "jumps",  "over",   "lazy",   "dog",
                                "system", "orbit", "launch", "capsule", "signal", "window", "report", "daily",
                                "water",  "green", "moon",   "river",   "stone",  "paper",  "market", "north",
                                "Über",   "café",  "naïve",  "engine",  "quiet",  "summer", "garden", "letter"};
  // A fixed seed makes the text the same on every run, so timings from different runs compare like
  // with like.
  std::mt19937 rng(42);
  std::string out;
  out.reserve(size + 64);
  size_t words_in_sentence = 0;
  while (out.size() < size) {
    out += WORDS[rng() % std::size(WORDS)];
    // The counter is compared after incrementing against 8 to 17, so each sentence holds 9 to 18
    // words. One sentence end in four is a line break.
    if (++words_in_sentence > 8 + rng() % 10) {
      out += rng() % 4 == 0 ? ".\n" : ". ";
      words_in_sentence = 0;
    } else {
      out += rng() % 12 == 0 ? ", " : " ";
    }
  }
  // The last word may pass size. The byte-level trim can cut a multibyte word in the middle.
  out.resize(size);
  return out;
}

// A named check whose Status converts to false when the input is refused.
struct Check {
  const char* name;
  std::function<Status(std::string_view)> run;
};

// The megabyte figure uses 2^20 bytes, matching the MB constant in main.
void time_input(const char* label, const std::string& text, const std::vector<Check>& checks) {
  double mb = static_cast<double>(text.size()) / (1 << 20);
  for (const auto& check : checks) {
    // t[0]: the first check of this text; t[1]: the best of five more.
    double t[2] = {0, 1e9};
    bool blocked = false;
    for (int round = 0; round < 6; ++round) {
      auto t0 = Clock::now();
      Status s = check.run(text);
      double elapsed = seconds_since(t0);
      if (round == 0) t[0] = elapsed;
      else t[1] = std::min(t[1], elapsed);
      // Only the last round's verdict is printed; all six rounds check the same text.
      blocked = !s;
    }
    // Seconds per MB and MB per second are reciprocals, printed for both the first check and the
    // best of five.
    std::printf("%-28s %-14s %6.1f MB  first %8.4f s (%6.3f s/MB, %7.0f MB/s)  best of 5 %8.4f s (%6.3f s/MB, %7.0f MB/s)  %s\n",
                label, check.name, mb, t[0], t[0] / mb, mb / t[0], t[1], t[1] / mb, mb / t[1],
                blocked ? "blocked" : "passed");
  }
}

}  // namespace

int main() {
  std::printf("first use (list build):\n");
  // Each list is prepared once, timed alone. Every check below then runs on lists already built,
  // so the first-check column shows only state building within a check.
  const std::pair<const char*, RuleList> lists[] = {{"path", RuleList::Path},
                                                    {"write", RuleList::Write},
                                                    {"url", RuleList::Url},
                                                    {"payload", RuleList::Payload},
                                                    {"header", RuleList::Header}};
  for (const auto& [name, list] : lists) {
    auto t0 = Clock::now();
    ENGINE->prepare(list);
    std::printf("  %-8s %6.2f ms\n", name, seconds_since(t0) * 1e3);
  }

  // The normalize entry always returns an empty Status, so its row always reads "passed" and times
  // normalization alone.
  const std::vector<Check> all = {
      {"payload", [](std::string_view t) { return check_payload(t); }},
      {"write", [](std::string_view t) { return check_write_content(t); }},
      {"headers", [](std::string_view t) { return check_headers(t); }},
      {"path", [](std::string_view t) { return check_path(t); }},
      {"url", [](std::string_view t) { return check_url(t); }},
      {"normalize", [](std::string_view t) { (void)normalize(t); return Status{}; }},
      {"incoming", [](std::string_view t) { return check_incoming(t); }},
  };
  const size_t MB = 1 << 20;
  std::printf("\nbenign text:\n");
  time_input("benign prose", benign_text(MB), all);
  time_input("benign prose", benign_text(10 * MB), all);
  // The same 10 MB prose with every byte of 0x80 and above replaced by 'e': identical length,
  // ASCII only.
  std::string ascii = benign_text(10 * MB);
  for (auto& c : ascii) c = static_cast<unsigned char>(c) >= 0x80 ? 'e' : c;
  time_input("benign ASCII prose", ascii, all);

  std::printf("\nadversarial 1 MB inputs:\n");
  // Every input is one short unit repeated to exactly 1 MB by repeat_to.
  const std::pair<const char*, std::string> hostile[] = {
      {"{{ unclosed", repeat_to("{{", MB)},
      {"select/* repeated", repeat_to("select/*", MB)},
      {"a= spaces, line feeds", repeat_to("a= a =  a=\n", MB)},
      {"a=& soup", repeat_to("a=&", MB)},
      {"&a= after line feeds", repeat_to("&a=\n", MB)},
      {"&a= beyond 200 chars", repeat_to("&a=" + std::string(250, 'x'), MB)},
      {"&xy= 676 distinct names", [] {
         std::string names;
         // The first letter is k%26 and the second is k/26; 676 = 26*26, so each pair appears
         // exactly once. For example, k=27 gives "&bb=".
         for (int k = 0; k < 676; ++k) names += std::string("&") + char('a' + k % 26) + char('a' + k / 26) + "=";
         return repeat_to(names, MB);
       }()},
      {"=& without word", repeat_to("-=&&b", MB)},
      {"<svg without >", repeat_to("<svg ", MB)},
      {"<img without >", repeat_to("<img x", MB)},
      {"${ unclosed", repeat_to("${", MB)},
      {"<% unclosed", repeat_to("<%=", MB)},
      {"case when", repeat_to("case when x ", MB)},
      {"quotes", repeat_to("' or '", MB)},
      {"digits and dots", repeat_to("10.1", MB)},
      {"%25 layers", repeat_to("%25", MB)},
      {"non-ASCII words", repeat_to("жΣé中 ", MB)},
      {"{a,b} braces", repeat_to("{a,b}", MB)},
      {"transfer-encoding", repeat_to("transfer-encoding: chunked ", MB)},
  };
  for (const auto& [label, text] : hostile) time_input(label, text, all);

  // Random soups: many distinct automaton states.
  std::mt19937 rng(7);
  std::string bytes(MB, '\0'), punctuation(MB, '\0'), unicode;
  // Each 32-bit draw keeps only its low byte, so any of the 256 byte values appears, NUL included.
  for (auto& c : bytes) c = static_cast<char>(rng());
  const std::string_view PUNCT = "{}$%<>=&;|'\"/\\*()[]#@!?:.,-_ \n\tabcdefghijklmnopqrstuvwxyz0123456789";
  for (auto& c : punctuation) c = PUNCT[rng() % PUNCT.size()];
  // Entries of different byte lengths are appended at random until the string holds at least MB
  // bytes. Unlike the other soups it is not trimmed, so it can end a few bytes past 1 MB.
  const char* GLYPHS[] = {"Ã©", "Ð", "ä¸­", "â", "Ù£", "ð",
                          "â", "Â½", "Ì", "a", "=", "&", " ", "{", "<", "'"};
  while (unicode.size() < MB) unicode += GLYPHS[rng() % std::size(GLYPHS)];
  time_input("random bytes", bytes, all);
  time_input("random ASCII punctuation", punctuation, all);
  time_input("random Unicode mix", unicode, all);
}
