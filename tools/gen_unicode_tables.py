#!/usr/bin/env python3
"""Generates src/host/unicode_tables.hpp from the Unicode Character Database.

Reads UnicodeData.txt, PropList.txt and DerivedCoreProperties.txt (Debian's
unicode-data package installs them under /usr/share/unicode) and writes the
tables the security engine needs: the simple lower-case mapping, the Cased and
Case_Ignorable properties (for the Final_Sigma rule), White_Space, the Unicode
word-character class, the decimal-digit class, and the simple case folding
(CaseFolding.txt, statuses C and S) that case-insensitive comparison uses.

Usage: tools/gen_unicode_tables.py [UCD_DIR] > src/host/unicode_tables.hpp
The module `ucd` of this file is also imported by the translation oracle.
"""
import os
import re
import sys

UCD_DIR = "/usr/share/unicode"


def _ucd_path(ucd_dir, name):
    return os.path.join(ucd_dir, name)


def unicode_version(ucd_dir=UCD_DIR):
    with open(_ucd_path(ucd_dir, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        m = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", f.readline())
    return m.group(1)


def read_unicode_data(ucd_dir=UCD_DIR):
    """Returns ({cp: general_category}, {cp: simple_lowercase})."""
    cats, lower = {}, {}
    first = None
    with open(_ucd_path(ucd_dir, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    cats[c] = cat
                continue
            cats[cp] = cat
            if fields[13]:
                lower[cp] = int(fields[13], 16)
    return cats, lower


def read_property(file_name, prop, ucd_dir=UCD_DIR):
    """The set of code points that have a binary property in a UCD file."""
    out = set()
    with open(_ucd_path(ucd_dir, file_name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            rng, name = [x.strip() for x in line.split(";")[:2]]
            if name != prop:
                continue
            if ".." in rng:
                a, b = rng.split("..")
                out.update(range(int(a, 16), int(b, 16) + 1))
            else:
                out.add(int(rng, 16))
    return out


def read_simple_folding(ucd_dir=UCD_DIR):
    """{cp: simple case folding} from the C (common) and S (simple) rows."""
    out = {}
    with open(_ucd_path(ucd_dir, "CaseFolding.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status in ("C", "S"):
                out[int(code, 16)] = int(mapping, 16)
    return out


def to_ranges(cps):
    ranges = []
    for cp in sorted(cps):
        if ranges and ranges[-1][1] == cp - 1:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return [tuple(r) for r in ranges]


# The circled and squared Latin letters: symbols (So) that are Alphabetic.
ALPHABETIC_SYMBOLS = [(0x24B6, 0x24E9), (0x1F130, 0x1F149), (0x1F150, 0x1F169), (0x1F170, 0x1F189)]


class Ucd:
    def __init__(self, ucd_dir=UCD_DIR):
        self.version = unicode_version(ucd_dir)
        cats, self.lower = read_unicode_data(ucd_dir)
        self.white_space = read_property("PropList.txt", "White_Space", ucd_dir)
        self.cased = read_property("DerivedCoreProperties.txt", "Cased", ucd_dir)
        self.case_ignorable = read_property("DerivedCoreProperties.txt", "Case_Ignorable", ucd_dir)
        alphabetic = read_property("DerivedCoreProperties.txt", "Alphabetic", ucd_dir)
        self.digit = {cp for cp, c in cats.items() if c == "Nd"}
        word = {cp for cp, c in cats.items()
                if c[0] in "LM" or c in ("Nl", "Nd", "Pc")}
        word.update((0x200C, 0x200D))
        extra = set()
        for a, b in ALPHABETIC_SYMBOLS:
            extra.update(range(a, b + 1))
        # Every Alphabetic character outside letters, marks and letter numbers
        # is one of the listed symbol ranges; fail loudly if the data disagrees.
        others = {cp for cp in alphabetic if cats.get(cp, "Cn")[0] not in "LM" and cats.get(cp) != "Nl"}
        assert others == extra, sorted(others ^ extra)[:10]
        self.word = word | extra
        self.fold = read_simple_folding(ucd_dir)


def emit_ranges(name, cps):
    rows = to_ranges(cps)
    out = [f"inline constexpr CodeRange {name}[] = {{"]
    line = "   "
    for a, b in rows:
        item = f" {{0x{a:X}, 0x{b:X}}},"
        if len(line) + len(item) > 100:
            out.append(line)
            line = "   "
        line += item
    out.append(line)
    out.append("};")
    return "\n".join(out)


def emit_pairs(name, mapping):
    out = [f"inline constexpr CodeMap {name}[] = {{"]
    line = "   "
    for a in sorted(mapping):
        item = f" {{0x{a:X}, 0x{mapping[a]:X}}},"
        if len(line) + len(item) > 100:
            out.append(line)
            line = "   "
        line += item
    out.append(line)
    out.append("};")
    return "\n".join(out)


def main():
    ucd = Ucd(sys.argv[1] if len(sys.argv) > 1 else UCD_DIR)
    lower = {cp: lc for cp, lc in ucd.lower.items() if cp >= 0x80}
    fold = {cp: f for cp, f in ucd.fold.items() if cp >= 0x80}
    print(f"""// Unicode tables for the security engine's normalization and pattern classes.
// Generated by tools/gen_unicode_tables.py from the Unicode Character Database
// {ucd.version}; do not edit by hand.
#pragma once

#include <cstdint>

namespace vorlu::unicode {{

inline constexpr const char* kUnicodeVersion = "{ucd.version}";

struct CodeRange {{ char32_t first, last; }};
struct CodeMap {{ char32_t from, to; }};

/// Simple lower-case mapping of the non-ASCII code points that have one.
{emit_pairs("kLowerMap", lower)}

/// Derived property Cased.
{emit_ranges("kCased", ucd.cased)}

/// Derived property Case_Ignorable.
{emit_ranges("kCaseIgnorable", ucd.case_ignorable)}

/// Property White_Space.
{emit_ranges("kWhiteSpace", ucd.white_space)}

/// Word characters: letters, marks, decimal digits, letter numbers, connector
/// punctuation, ZWNJ, ZWJ and the alphabetic circled/squared Latin letters.
{emit_ranges("kWord", ucd.word)}

/// Decimal digits (general category Nd).
{emit_ranges("kDigit", ucd.digit)}

/// Simple case folding of the non-ASCII code points that have one (ASCII
/// folds A-Z to a-z). Two characters are equal under case-insensitive
/// matching when their foldings are equal.
{emit_pairs("kCaseFold", fold)}

}}  // namespace vorlu::unicode""")


if __name__ == "__main__":
    main()
