#!/usr/bin/env python3
"""`vorlu --help` and `vorlu help [COMMAND]`, the man page and the bash
completion, kept in step: every command of the overview has its own help,
its section in docs/vorlu.1 and its completion, with the same options; every
VORLU_ variable the sources read is documented; the usage text of a wrong
call is unchanged. The man page is rendered with `man -l` where man exists.

Usage: help.py <vorlu-binary> <repository root>
"""
import os
import re
import shutil
import subprocess
import sys

USAGE = (b"Vorlu Language Toolchain v1.0\n\nUsage:\n"
         b"  Vorlu launch  <file.vrl>            Interpret and run\n"
         b"  Vorlu compile <file.vrl> [output]    Compile to native binary\n")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=60, **kw)


def complete(repo, words):
    """What the completion offers with the cursor on the last word."""
    script = (f'source "{repo}/docs/vorlu.bash"; COMP_WORDS=({" ".join(repr(w) for w in words)}); '
              f'COMP_CWORD={len(words) - 1}; _vorlu; printf "%s\\n" "${{COMPREPLY[@]}}"')
    return set(run(["bash", "-c", script]).stdout.decode().split())


def main() -> int:
    binary, repo = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures = 0

    def expect(name, ok, detail=""):
        nonlocal failures
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
        failures += not ok

    overview = run([binary, "--help"])
    expect("--help on standard output, status 0", overview.returncode == 0 and not overview.stderr and
           overview.stdout.startswith(b"Usage: vorlu COMMAND"), repr(overview))
    expect("help is --help", run([binary, "help"]).stdout == overview.stdout)
    text = overview.stdout.decode()
    listed = re.search(r"\nCommands:\n(.*?)\n\n", text, re.S).group(1)
    commands = [m.group(1) for m in re.finditer(r"^  ([a-z]+)\b", listed, re.M)]
    expect("the commands", {"launch", "compile", "check", "disasm", "fmt", "lsp", "help"} <= set(commands), str(commands))

    man_text = open(os.path.join(repo, "docs", "vorlu.1")).read()
    offered = complete(repo, ["vorlu", ""])
    for command in commands:
        own = run([binary, "help", command])
        body = own.stdout.decode()
        expect(f"help {command}", own.returncode == 0 and body.startswith(f"Usage: vorlu {command}"), repr(own))
        expect(f"{command} in the man page", f".BI {command}" in man_text or f".B vorlu {command}" in man_text)
        expect(f"{command} completed", command in offered, str(offered))
        options = set(re.findall(r"--[a-z-]+", body))
        in_man = set(re.findall(r"\\-\\-([a-z\\-]+)", man_text))
        in_man = {"--" + o.replace("\\-", "-") for o in in_man}
        got = complete(repo, ["vorlu", command, "--"])
        expect(f"options of {command} in the man page and completed", options <= in_man and options <= got,
               f"{options} man {in_man} completion {got}")

    # Every VORLU_ variable the sources read is documented.
    read = set()
    for folder, _, files in os.walk(os.path.join(repo, "src")):
        for f in files:
            read |= set(re.findall(r'getenv\("(VORLU_[A-Z_]+)"\)', open(os.path.join(folder, f)).read()))
    expect("environment documented", all(v in text and v in man_text for v in read) and read, str(read))

    # Wrong calls keep their texts.
    for args in ([], ["launch"], ["check"], ["disasm"], ["fmt"]):
        r = run([binary] + args)
        expect("usage after " + (" ".join(args) or "nothing"), r.returncode == 64 and r.stderr == USAGE and not r.stdout,
               repr(r))
    r = run([binary, "LAUNCH", "x.vrl"])
    expect("unknown command", r.returncode == 64 and
           r.stderr == b"[X] Unknown command 'LAUNCH'. Use 'launch' or 'compile'.\n", repr(r))
    r = run([binary, "help", "orbit"])
    expect("help on no command", r.returncode == 64 and not r.stdout and b"orbit" in r.stderr, repr(r))

    # Completion of arguments.
    expect("check --format values", complete(repo, ["vorlu", "check", "--format", ""]) == {"text", "json"})
    expect("help completes commands", set(commands) <= complete(repo, ["vorlu", "help", ""]))

    if shutil.which("man"):
        r = run(["man", "--warnings", "-l", os.path.join(repo, "docs", "vorlu.1")],
                env=dict(os.environ, MANWIDTH="80"))
        page = re.sub(r".\x08", "", r.stdout.decode())  # overstruck bold and underline
        expect("man -l renders without warnings", r.returncode == 0 and not r.stderr and
               all(c in page for c in commands) and "VORLU_ALLOW_LOCAL_PEERS" in page, r.stderr.decode())
    else:
        print("SKIP man -l: no man here")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
