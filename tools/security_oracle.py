#!/usr/bin/env python3
"""Independent oracle for the security engine's pattern translation.

Reads the rule table from src/host/security_rules.cpp, rewrites every pattern for
Python's `re` with the same explicit Unicode classes (\\d: Nd; \\s: White_Space;
\\w: letters, marks, Nd, Nl, Pc, ZWNJ, ZWJ and the alphabetic circled/squared
Latin letters; \\b: look-around on that word class; $: end of text; a pattern
with a back-reference is matched case-sensitively against the text's simple
case folding, read here from CaseFolding.txt), generates
strings around each rule (instances of the pattern and mutations of them, with
non-ASCII word and non-word neighbours, Unicode digits and spaces, mixed case)
and prints, one per line:

    R <list> <rule> <0|1> <hex of the UTF-8 text>   the rule's verdict
    F <list> <first rule or -1> <hex>                the list's first match
    N <hex of the input> <hex of normalize(input)>  a reference normalization

The unit test security_test.cpp runs this script and compares every line with
the engine (the translated RE2 pattern of the rule, and the compiled list).

Usage: tools/security_oracle.py [--per-rule N] [--seed S]
"""
import argparse
import os
import random
import re
import sys

try:
    import re._parser as sre_parse  # Python 3.11+
    import re._constants as sre_c
except ImportError:  # pragma: no cover
    import sre_parse
    import sre_constants as sre_c

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from gen_unicode_tables import Ucd, to_ranges  # noqa: E402

UCD_DIR = "/usr/share/unicode"
LISTS = ["kPathRules", "kWriteRules", "kUrlRules", "kPayloadRules", "kHeaderRules"]


def read_rules():
    src = open(os.path.join(HERE, "..", "src", "host", "security_rules.cpp"), encoding="utf-8").read()
    lists = []
    for name in LISTS:
        body = src.split(f"constexpr Rule {name}[] = {{", 1)[1].split("\n};", 1)[0]
        rules = re.findall(r'\{"(\w+)", C::\w+, R"re\((.*?)\)re"\}', body, re.S)
        lists.append(rules)
    return lists


def simple_folding():
    """{code point: simple case folding}, from the C and S rows."""
    fold = {}
    with open(os.path.join(UCD_DIR, "CaseFolding.txt"), encoding="utf-8") as f:
        for row in f:
            fields = [x.strip() for x in row.split("#", 1)[0].split(";")]
            if len(fields) > 2 and fields[1] in ("C", "S"):
                fold[int(fields[0], 16)] = int(fields[2], 16)
    return fold


class FoldedSearch:
    """A (?i) pattern with a back-reference: Python compares a back-reference
    by lower case, not by case folding, so the pattern (which has no cased
    literal) is matched case-sensitively against the folded text. Folding maps
    one character to one, so positions and line feeds stay where they are."""

    def __init__(self, name, python_pattern, fold):
        body = python_pattern[4:] if python_pattern.startswith("(?i)") else python_pattern
        assert not re.search(r"(?<!\\)[A-Za-z]", re.sub(r"\\U[0-9A-F]{8}|\\.", "", body)), "cased literal in " + name
        self.regex = re.compile(body)
        self.fold = fold

    def search(self, text):
        return self.regex.search(text.translate(self.fold))


def class_body(cps):
    out = []
    for a, b in to_ranges(cps):
        out.append(f"\\U{a:08X}" if a == b else f"\\U{a:08X}-\\U{b:08X}")
    return "".join(out)


class Oracle:
    def __init__(self, ucd):
        self.W = class_body(ucd.word)
        self.D = class_body(ucd.digit)
        self.S = class_body(ucd.white_space)
        self.boundary = f"(?:(?<![{self.W}])(?=[{self.W}])|(?<=[{self.W}])(?![{self.W}]))"

    def to_python(self, pattern):
        """Rewrites a rule pattern for Python's re with explicit classes."""
        out, i, in_class = [], 0, False
        while i < len(pattern):
            c = pattern[i]
            if c == "\\":
                e = pattern[i + 1]
                if e in "dws":
                    body = {"d": self.D, "w": self.W, "s": self.S}[e]
                    out.append(body if in_class else f"[{body}]")
                elif e == "b" and not in_class:
                    out.append(self.boundary)
                else:
                    out.append(pattern[i:i + 2])
                i += 2
                continue
            if in_class:
                if c == "]" and not class_start:
                    in_class = False
                out.append(c)
                class_start = c == "^" and out[-2] == "["
                i += 1
                continue
            if c == "[":
                in_class, class_start = True, True
                out.append(c)
                if i + 1 < len(pattern) and pattern[i + 1] == "^":
                    out.append("^")
                    i += 1
                i += 1
                continue
            out.append("\\Z" if c == "$" else c)
            i += 1
        return "".join(out)


# Characters used as fillers and neighbours: ASCII, and non-ASCII word
# characters (letters of several kinds, marks, Unicode digits, letter numbers,
# connector punctuation, ZWNJ/ZWJ, circled and squared letters), non-ASCII
# spaces and non-ASCII non-word characters.
POOL = (list("abcxyzABCXYZ019_ -./'=&;:<>%#@()*|`{}$\\\"?!,\t\n\r\x0b\x0c")
        + list("éßΣσçЖж中ǅʰ\u0301\u0903\u20dd٣५１Ⅻ‿\u200c\u200dⓐⓏ\U0001F130\U0001F189\U0001F150")
        + list("\u00a0\u2003\u3000\u0085\u2028\u1680\u202f")
        + list("\u200b½²€\U0001F600\x1c\x1f\u180e\u24ea\u00ad"))

# Characters that decide \b and '.' most often: line feed, space, and word and
# non-word characters outside ASCII.
SEPARATORS = list("\n \u00a0½жⓐⅥ_é ")


class Generator:
    def __init__(self, rng, fold):
        self.rng = rng
        self.cache = {}
        self.groups = {}
        # Characters that fold alike, for back-references written in another case.
        self.siblings = {}
        for cp, f in fold.items():
            self.siblings.setdefault(chr(f), {chr(f)}).add(chr(cp))

    def spelling(self, text):
        """Another spelling of text under case folding, chosen at random."""
        out = []
        for c in text:
            group = self.siblings.get(c) or next((g for g in self.siblings.values() if c in g), {c})
            out.append(self.rng.choice(sorted(group)) if self.rng.random() < 0.4 else c)
        return "".join(out)

    def member(self, node, ch, icase):
        op, av = node
        chars = {ch, ch.lower(), ch.upper()} if icase else {ch}
        if op is sre_c.LITERAL:
            return any(ord(c) == av for c in chars)
        if op is sre_c.NOT_LITERAL:
            return not any(ord(c) == av for c in chars)
        if op is sre_c.ANY:
            return ch != "\n"
        if op is sre_c.IN:
            neg = av and av[0][0] is sre_c.NEGATE
            hit = False
            for iop, iav in av:
                for c in chars:
                    if iop is sre_c.LITERAL and ord(c) == iav:
                        hit = True
                    elif iop is sre_c.RANGE and iav[0] <= ord(c) <= iav[1]:
                        hit = True
            return hit != neg
        return False

    def one_char(self, node, icase):
        op, av = node
        if op is sre_c.LITERAL and self.rng.random() < 0.9:
            c = chr(av)
            return c.swapcase() if icase and self.rng.random() < 0.3 else c
        key = id(av) if op is sre_c.IN else (op, av)
        if key not in self.cache:
            self.cache[key] = self.candidates(node)
        cands = self.cache[key]
        return self.rng.choice(cands) if cands else ""

    def candidates(self, node):
        op, av = node
        cands = list(POOL)
        if op is sre_c.IN and len(av) < 40:
            for iop, iav in av:
                if iop is sre_c.RANGE:
                    cands += [chr(iav[0]), chr(iav[1]), chr(self.rng.randint(iav[0], iav[1]))]
                elif iop is sre_c.LITERAL:
                    cands.append(chr(iav))
        return [c for c in cands if self.member(node, c, False)]

    def gen(self, items, icase):
        out = []
        for op, av in items:
            if op in (sre_c.LITERAL, sre_c.NOT_LITERAL, sre_c.IN, sre_c.ANY):
                out.append(self.one_char((op, av), icase))
            elif op is sre_c.SUBPATTERN:
                out.append(self.gen(av[-1], icase))
                if av[0] is not None:
                    self.groups[av[0]] = out[-1]
            elif op is sre_c.GROUPREF:
                out.append(self.spelling(self.groups.get(av, "")))
            elif op is sre_c.BRANCH:
                out.append(self.gen(self.rng.choice(av[1]), icase))
            elif op in (sre_c.MAX_REPEAT, sre_c.MIN_REPEAT):
                lo, hi, sub = av
                hi = lo + 3 if hi is sre_c.MAXREPEAT else hi
                n = self.rng.choice([lo, lo, min(lo + 1, hi), self.rng.randint(lo, min(hi, lo + 3))])
                out.append("".join(self.gen(sub, icase) for _ in range(n)))
            # AT (anchors) and ASSERT / ASSERT_NOT (look-around) produce nothing
        return "".join(out)

    def mutate(self, s):
        s = list(s)
        for _ in range(self.rng.randint(1, 3)):
            k = self.rng.randrange(len(s) + 1)
            r = self.rng.random()
            if r < 0.15:
                s.insert(k, self.rng.choice(SEPARATORS))
            elif r < 0.35:
                s.insert(k, self.rng.choice(POOL))
            elif r < 0.6 and s:
                del s[min(k, len(s) - 1)]
            elif r < 0.85 and s:
                s[min(k, len(s) - 1)] = self.rng.choice(POOL)
            elif s:
                j = min(k, len(s) - 1)
                s[j] = s[j].swapcase()
        return "".join(s)

    def boundary_probes(self, s, is_word):
        """s with each separator inserted at one place where word and non-word
        characters meet (where a \\b or a '.' decides)."""
        spots = [k for k in range(len(s) + 1)
                 if k == 0 or k == len(s) or is_word(s[k - 1]) != is_word(s[k])]
        k = self.rng.choice(spots)
        return [s[:k] + c + s[k:] for c in SEPARATORS]

    def affix(self):
        return "".join(self.rng.choice(POOL) for _ in range(self.rng.choice([0, 0, 1, 1, 2, 4])))


def hpp_cases(rng):
    """Gap lengths around 1, 200 and 201, line feeds and multi-byte gaps, with
    names repeated, respelled, different, or not whole."""
    out = []
    pairs = [("a", "a"), ("a", "A"), ("a", "b"), ("xa", "a"), ("a", "xa"), ("ж", "Ж"), ("ⓐ", "Ⓐ"),
             ("k", "\u212a"), ("\u017f", "S"), ("ς", "Σ"), ("b_1", "B_1"), ("½", "½")]
    for gap in (0, 1, 2, 3, 198, 199, 200, 201, 202):
        for fill in ("x", "é", "中", "=", "&", "\r", " "):
            body = fill * gap
            for first, second in pairs:
                out.append(f"{first}={body}&{second}=")
                if gap > 0:
                    k = rng.randrange(gap)
                    out.append(f"{first}={body[:k]}\n{body[k + 1:]}&{second}=")
                    out.append(f"{first}={body}\n&{second}=")
                out.append(f"q\n={first}={body}&{second}=")
                out.append(f"½{first}={body}&{second}=")
                out.append(f"{first}=1&y=2={body}&{second}=")
    return out


# -- reference normalization ------------------------------------------------------

DEPTH_MARKER = "RASP_ENCODING_DEPTH_EXCEEDED \0 ../"
HEX = set(b"0123456789abcdefABCDEF")
ENTITIES = [("&lt;", "<"), ("&gt;", ">"), ("&amp;", "&"), ("&quot;", '"'), ("&#x27;", "'"),
            ("&#39;", "'"), ("&apos;", "'"), ("&#x2f;", "/"), ("&#47;", "/"), ("&#x5c;", "\\"),
            ("&#92;", "\\"), ("&#60;", "<"), ("&#62;", ">"), ("&#34;", '"')]


def parse_hex(window):
    """Unsigned hexadecimal, a single leading '+' allowed; None if invalid."""
    if window[:1] == b"+":
        window = window[1:]
    if not window or any(b not in HEX for b in window):
        return None
    return int(window, 16)


def decode_pass(data):
    out, i = bytearray(), 0
    while i < len(data):
        if data[i] == ord("%"):
            if len(data) - i > 5 and data[i + 1] in b"uU":
                v = parse_hex(data[i + 2:i + 6])
                if v is not None and not 0xD800 <= v <= 0xDFFF:
                    out += chr(v).encode()
                    i += 6
                    continue
            if len(data) - i > 2:
                v = parse_hex(data[i + 1:i + 3])
                if v is not None:
                    out += chr(v).encode()
                    i += 3
                    continue
        out.append(data[i])
        i += 1
    return bytes(out)


def reference_normalize(text, space_class):
    data = text.encode()
    for passes in range(1, 9):
        decoded = decode_pass(data)
        if decoded == data:
            break
        if passes == 8:
            return DEPTH_MARKER
        data = decoded
    t = data.decode().replace("\0", "")
    t = re.sub(f"[{space_class}]+", " ", t)
    t = t.lower()  # full mapping, with Final_Sigma
    t = "".join(chr(ord(c) - 0xFEE0) if 0xFF01 <= ord(c) <= 0xFF5E else c for c in t)
    for entity, replacement in ENTITIES:
        t = t.replace(entity, replacement)
    return t


NORMALIZE_PARTS = ["%", "%25", "%2e", "%2E", "%2f", "%u", "%U", "00", "41", "+", "+4", "d800", "D83D",
                   "%u0041", "%u+041", "%uD800", "%u00e9", "%c3%a9", "%%", "%0", "%00", "%+4", "%+g",
                   "%26", "%3B", "&", "&amp;", "&lt;", "&LT;", "&gt;", "&#x27;", "&#X2F;", "&#92;", "lt;",
                   "#39;", "amp;", "\0", " ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2028", "\u0085",
                   "\u200b", "\u180e", "Σ", "ΑΣ", "Σ'", "'", "\u0301", "İ", "Ａ", "ｓ", "Ｓ", "＜", "é", "É",
                   "ẞ", "Ǆ", "a", "B", "x", "1", "f", "F", "中", "½", "/", ".", "plain words", "MiXeD CaSe",
                   "two  spaces", "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "0123456789abcdef"]


def normalize_cases(rng, count):
    cases = []
    for k in range(10):  # a dot behind k layers of percent-encoding
        cases.append("%" + "25" * k + "2e" + rng.choice(["", "x", "%41"]))
    while len(cases) < count:
        size = rng.choice([rng.randint(1, 12), rng.randint(12, 80)])
        cases.append("".join(rng.choice(NORMALIZE_PARTS) for _ in range(size)))
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--per-rule", type=int, default=1500)
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--normalize", type=int, default=20000)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    oracle = Oracle(Ucd())
    fold = simple_folding()
    gen = Generator(rng, fold)
    lists = read_rules()
    write = sys.stdout.write
    for text in normalize_cases(rng, args.normalize):
        write(f"N {text.encode().hex()} {reference_normalize(text, oracle.S).encode().hex()}\n")
    for li, rules in enumerate(lists):
        compiled = [FoldedSearch(n, oracle.to_python(p), fold) if re.search(r"\\[1-9]", p)
                    else re.compile(oracle.to_python(p)) for n, p in rules]
        for ri, (name, pattern) in enumerate(rules):
            icase = pattern.startswith("(?i)")
            gen.cache.clear()
            tree = sre_parse.parse(oracle.to_python(pattern))
            cases = []
            while len(cases) < args.per_rule:
                s = gen.gen(list(tree), icase)
                if rng.random() < 0.5:
                    s = gen.mutate(s)
                cases.append(gen.affix() + s + gen.affix())
            word = re.compile(f"[{oracle.W}]")
            is_word = lambda ch: word.match(ch) is not None  # noqa: E731
            for _ in range(args.per_rule // 50):
                cases += gen.boundary_probes(gen.gen(list(tree), icase), is_word)
            if name == "hpp_pollution":
                cases += hpp_cases(rng)
            for k, s in enumerate(cases):
                hit = compiled[ri].search(s) is not None
                write(f"R {li} {ri} {int(hit)} {s.encode('utf-8').hex()}\n")
                if k % 25 == 0:
                    first = next((j for j, c in enumerate(compiled) if c.search(s)), -1)
                    write(f"F {li} {first} {s.encode('utf-8').hex()}\n")


if __name__ == "__main__":
    main()
