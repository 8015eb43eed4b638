#!/usr/bin/env python3
"""Checks the editor support in editors/ against the lexer.

Usage: run_editors.py textmate <repo-root>
       run_editors.py vim <repo-root>

textmate: runs the syntax-test fixtures tests/editors/*.vrl through the
TextMate grammar with vscode-tmgrammar-test (the version pinned in
editors/vscode/package-lock.json; `npm ci` installs it when it is missing),
and checks that the fixtures assert a scope on every keyword and operator that
src/front/lexer.cpp knows, so a token added to the lexer must reach the grammar
and its fixtures.

vim: loads the Vim files into a headless Vim and checks the highlight group
of every keyword and of a table of literals, comments and operators.

Exits 77 (skipped) when the tool is not installed: node and npm for textmate,
vim with syntax support for vim. scripts/setup.sh installs node and npm for
the test command.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def lexer_spellings(root):
    """The fixed spellings of the lexer's token table: (keywords, symbols)."""
    text = open(os.path.join(root, "src/front/lexer.cpp"), encoding="utf-8").read()
    table = text[text.index("kKinds{{"):text.index("}};", text.index("kKinds{{"))]
    spellings = [s for _, s in re.findall(r'\{"(\w+)",\s*"((?:[^"\\]|\\.)*)"\}', table) if s]
    keywords = [s for s in spellings if re.fullmatch(r"[A-Za-z_]\w*", s)]
    symbols = [s for s in spellings if s not in keywords]
    if len(keywords) != 27 or len(symbols) != 22:
        raise SystemExit(f"cannot read the lexer's token table: {len(keywords)} keywords, {len(symbols)} symbols")
    return keywords, symbols


# -- TextMate grammar -----------------------------------------------------------

def parse_fixture(path):
    """The fixture's code lines, each with its assertions: (start, end, scopes
    required, scopes forbidden), in the tool's notation (`^` under the columns,
    or `<-` from the start of the line, `~` shifting it)."""
    lines = []
    for line in open(path, encoding="utf-8").read().split("\n"):
        m = re.match(r"//(\s*)(?:(\^+)|<(~*)(-+))\s+(.*)$", line)
        if m and lines:
            if m.group(2):
                start = 2 + len(m.group(1))
                end = start + len(m.group(2))
            else:
                start = len(m.group(3))
                end = start + len(m.group(4))
            want, _, unwanted = m.group(5).partition(" - ")
            lines[-1][1].append((start, end, want.split(), unwanted.split()))
        else:
            lines.append((line, []))
    return lines


def covering(assertions, start, end):
    """The required scopes of the assertions that cover columns start..end."""
    return [s for a, b, want, _ in assertions if a <= start and end <= b for s in want]


def uncovered_tokens(fixtures, keywords, symbols):
    """Lexer spellings that no fixture line shows with an asserted scope of
    the right kind: a keyword scope for keywords, an operator, punctuation or
    invalid scope for the symbols."""
    keyword_kinds = ("keyword.", "storage.", "constant.language.", "variable.language.", "support.function.")
    symbol_kinds = ("keyword.operator.", "punctuation.", "invalid.illegal.operator.")
    seen = set()
    for path in fixtures:
        for code, assertions in parse_fixture(path):
            if code.startswith("//"):
                continue
            for m in re.finditer(r"[A-Za-z_]\w*", code):
                if m.group(0) in keywords and code[:m.start()].rstrip()[-1:] != ".":
                    if any(s.startswith(keyword_kinds) for s in covering(assertions, m.start(), m.end())):
                        seen.add(m.group(0))
            for sym in symbols:
                for m in re.finditer(re.escape(sym), code):
                    if any(s.startswith(symbol_kinds) for s in covering(assertions, m.start(), m.end())):
                        seen.add(sym)
    return [t for t in keywords + symbols if t not in seen]


def ensure_grammar_tool(vscode):
    tool = os.path.join(vscode, "node_modules", ".bin", "vscode-tmgrammar-test")
    if os.path.exists(tool):
        return tool
    if not shutil.which("npm") or not shutil.which("node"):
        print("SKIP: node and npm are not installed (scripts/setup.sh installs them)")
        return None
    run = subprocess.run(["npm", "ci", "--prefer-offline", "--no-audit", "--no-fund"], cwd=vscode,
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0 or not os.path.exists(tool):
        raise SystemExit(f"npm ci failed:\n{run.stdout}{run.stderr}")
    return tool


def check_textmate(root):
    keywords, symbols = lexer_spellings(root)
    here = os.path.join(root, "tests", "editors")
    fixtures = sorted(os.path.join(here, f) for f in os.listdir(here) if f.endswith(".vrl"))
    failures = 0
    missing = uncovered_tokens(fixtures, keywords, symbols)
    if missing:
        print("FAIL: tokens of the lexer without an asserted scope in tests/editors/*.vrl:", " ".join(missing))
        failures += 1
    vscode = os.path.join(root, "editors", "vscode")
    tool = ensure_grammar_tool(vscode)
    if tool is None:
        return SKIP
    # The tool reads the grammar from package.json in its working directory.
    # A bounded wait: an assertion that the tool cannot place can make it spin.
    try:
        run = subprocess.run([tool, "--compact"] + fixtures, cwd=vscode, capture_output=True,
                             text=True, timeout=120)
    except subprocess.TimeoutExpired:
        print("FAIL: vscode-tmgrammar-test did not finish in 120 s")
        return 1
    print(run.stdout + run.stderr, end="")
    if run.returncode != 0:
        failures += 1
    return 1 if failures else 0


# -- Vim ------------------------------------------------------------------------

# (source line, the token's text in it, expected highlight group); the group of
# the token's first character is compared.
VIM_CASES = [
    ('s = "say \\"hi\\" \\\\ \\n"', '"say', "vorluString"),
    ('s = "say \\"hi\\" \\\\ \\n"', '\\"', "vorluEscape"),
    ('s = "say \\"hi\\" \\\\ \\n"', '\\n', "vorluEscape"),
    ('t = "// not a comment, if"', "if", "vorluString"),
    ('x = 1 // trailing, "quoted" if', "//", "vorluComment"),
    ('x = 1 // trailing, "quoted" if', "if", "vorluComment"),
    ("n = 3.25 + 007 + x1 + 1e5", "3.25", "vorluNumber"),
    ("n = 3.25 + 007 + x1 + 1e5", "007", "vorluNumber"),
    ("n = 3.25 + 007 + x1 + 1e5", "1 ", ""),
    ("n = 3.25 + 007 + x1 + 1e5", "e5", ""),
    ("a = b == c != d <= e >= f => g", "==", "vorluOperator"),
    ("a = b == c != d <= e >= f => g", "!=", "vorluOperator"),
    ("a = b == c != d <= e >= f => g", "=>", "vorluOperator"),
    ("a = b + c - d * e / f < g > h", "/", "vorluOperator"),
    ("a = b | c ; !d", "|", "vorluError"),
    ("a = b | c ; !d", ";", "vorluError"),
    ("a = b | c ; !d", "!", "vorluError"),
    ("vacuum True Self launcher if_ to2", "vacuum", ""),
    ("vacuum True Self launcher if_ to2", "True", ""),
    ("vacuum True Self launcher if_ to2", "launcher", ""),
    ("vacuum True Self launcher if_ to2", "to2", ""),
    ('net.send(c, "x") o.self', "send", "vorluSyscall"),
    ('net.send(c, "x") o.self', "self", "vorluMember"),
    ("net.handoff(c, pid)", "handoff", "vorluSyscall"),
    ("capsule Probe extends Ship {", "Probe", "vorluTypeName"),
    ("capsule Probe extends Ship {", "Ship", "vorluTypeName"),
    ("p = Probe { name: 1 }", "Probe", "vorluTypeName"),
    ('  permit fs.read("data/")', "fs.read", "vorluPermitPath"),
]


def check_vim(root):
    vim = shutil.which("vim")
    if vim is None:
        print("SKIP: vim is not installed")
        return SKIP
    keywords, _ = lexer_spellings(root)
    keyword_groups = {"vorluConditional", "vorluRepeat", "vorluException", "vorluStatement", "vorluActor",
                      "vorluStructure", "vorluExtends", "vorluKeyword", "vorluBoolean", "vorluConstant",
                      "vorluSelf", "vorluBuiltin"}
    # One line per case; keywords each alone on a line, any keyword group.
    cases = [(line, token, {group}) for line, token, group in VIM_CASES]
    cases += [(kw, kw, keyword_groups) for kw in keywords]
    with tempfile.TemporaryDirectory(prefix="vorlu_vim_") as work:
        program = os.path.join(work, "cases.vrl")
        with open(program, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line, _, _ in cases))
        result = os.path.join(work, "result.txt")
        script = os.path.join(work, "check.vim")
        calls = "\n".join(
            f"call add(g:out, {n} . ' ' . synIDattr(synID({n}, {line.index(token) + 1}, 1), 'name'))"
            for n, (line, token, _) in enumerate(cases, 1))
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"""set nocompatible
if !has('syntax')
  call writefile(['no syntax support'], '{result}')
  qall!
endif
let &runtimepath = '{os.path.join(root, "editors", "vim")},' . &runtimepath
filetype plugin on
syntax on
let g:out = []
edit {program}
call add(g:out, 'filetype ' . &filetype . ' ' . get(b:, 'current_syntax', '') . ' ' . &commentstring)
call add(g:out, 'errors ' . v:errmsg)
{calls}
call writefile(g:out, '{result}')
qall!
""")
        run = subprocess.run([vim, "-N", "-u", "NONE", "-i", "NONE", "-n", "-es", "-S", script],
                             capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        if not os.path.exists(result):
            print(f"FAIL: vim wrote no result (status {run.returncode}): {run.stdout}{run.stderr}")
            return 1
        out = open(result, encoding="utf-8").read().split("\n")
    if out[0] == "no syntax support":
        print("SKIP: this vim is built without syntax highlighting")
        return SKIP
    failures = 0
    if out[0] != "filetype vorlu vorlu // %s" or out[1] != "errors ":
        print(f"FAIL: {out[0]!r} {out[1]!r}")
        failures += 1
    for (line, token, groups), got in zip(cases, out[2:]):
        group = got.split(" ", 1)[1]
        if group not in groups:
            print(f"FAIL: {token!r} in {line!r}: group {group!r}, expected {' or '.join(sorted(groups))}")
            failures += 1
    print(f"{len(cases)} Vim cases, {failures} failures")
    return 1 if failures else 0


def main():
    mode, root = sys.argv[1], os.path.abspath(sys.argv[2])
    return {"textmate": check_textmate, "vim": check_vim}[mode](root)


if __name__ == "__main__":
    sys.exit(main())
