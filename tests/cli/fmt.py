#!/usr/bin/env python3
"""`vorlu fmt`: the layout of a table of cases, exactly; then, for every golden
program and example, that the formatted program compiles to the same bytecode
blob as the original (the blob holds no positions), fails the front end the
same way when it does not compile, and is left as it is by a second `fmt`;
and what `fmt --check` and a file that does not parse do.

Usage: fmt.py <vorlu-binary> <blob_manifest-binary> <repository root>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

# (name, source, formatted)
CASES = [
    ("statements, blocks and spacing",
     "system   S{launch(){x=1+2*3 if x>=2{transmit( x )}else{transmit([1,2][0])}}}",
     "system S {\n  launch() {\n    x = 1 + 2 * 3\n    if x >= 2 {\n      transmit(x)\n    } else {\n"
     "      transmit([1, 2][0])\n    }\n  }\n}\n"),
    ("capsule members, constructor, method call and super",
     "capsule A extends B { x y m(a,b) { return super.m(a) } }\np = A{x:1,y:2}\np.m(1, 2)\nq = A {}\n",
     "capsule A extends B {\n  x\n  y\n  m(a, b) {\n    return super.m(a)\n  }\n}\n"
     "p = A { x: 1, y: 2 }\np.m(1, 2)\nq = A {}\n"),
    ("match arms, explore and divert, empty blocks",
     "match v { 1 => { } \"s\" => { clip } _ => {transmit(1)} }\n"
     "explore { jettison } divert (e) { }\n",
     "match v {\n  1 => {}\n  \"s\" => {\n    clip\n  }\n  _ => {\n    transmit(1)\n  }\n}\n"
     "explore {\n  jettison\n} divert (e) {}\n"),
    ("closures, actors and ref",
     "system S { w(p) { send ref p to receive } launch() { f = fn(a) { return a }(1) spawn w(f) } }\n",
     "system S {\n  w(p) {\n    send ref p to receive\n  }\n  launch() {\n    f = fn(a) {\n      return a\n    }(1)\n"
     "    spawn w(f)\n  }\n}\n"),
    ("permits, dock and a keyword after a dot",
     "dock  deep.space\nsystem S {\n permit fs.read( \"/x\" )\n launch() { net.send (c, t) } }\n",
     "dock deep.space\nsystem S {\n  permit fs.read(\"/x\")\n  launch() {\n    net.send(c, t)\n  }\n}\n"),
    ("comments: own line, after code, at the end of a block, in an expression",
     "// head\n\n\n\nx = 1   // after\nsystem S {\n\n  // before launch\n  launch() {\n    y = [1, // one\n"
     "      2]\n    // last\n  }\n\n}\n// tail   \n",
     "// head\n\nx = 1  // after\nsystem S {\n  // before launch\n  launch() {\n    y = [1,  // one\n"
     "        2]\n    // last\n  }\n}\n// tail\n"),
    ("blank lines: one kept between statements, none at a block's edges",
     "a = 1\n\n\nb = 2\nif a {\n\n  c = 3\n\n}\n",
     "a = 1\n\nb = 2\nif a {\n  c = 3\n}\n"),
    ("a string over two lines stays as written; line feeds after carriage returns",
     "t = \"a\r\n  b\"\r\ntransmit(t)\r\n",
     "t = \"a\r\n  b\"\ntransmit(t)\n"),
    ("empty and comment-only files", "", ""),
    ("only a comment", "  // note", "// note\n"),
]


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=300)


def vrl_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, files in os.walk(root) for f in files if f.endswith(".vrl"))


def read_manifest(path):
    with open(path) as f:
        return dict(reversed(line.split()) for line in f if line.strip() and not line.startswith("#"))


def front_end_failure(binary, path):
    r = run([binary, "check", "--format", "json", path])
    return [(x["stage"], x["message"]) for x in json.loads(r.stdout.decode()) if x["severity"] == "error"]


def main() -> int:
    binary, manifest_tool, repo = (os.path.abspath(a) for a in sys.argv[1:4])
    failures = 0

    def expect(name, ok, detail=""):
        nonlocal failures
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
        failures += not ok

    with tempfile.TemporaryDirectory(prefix="vorlu_fmt_") as work:
        # -- the layout, exactly, and a second run changes nothing
        case = os.path.join(work, "case.vrl")
        for name, source, want in CASES:
            with open(case, "w", encoding="utf-8", newline="") as f:
                f.write(source)
            r = run([binary, "fmt", case])
            with open(case, encoding="utf-8", newline="") as f:
                got = f.read()
            again = run([binary, "fmt", "--check", case])
            expect(name, r.returncode == 0 and got == want and again.returncode == 0 and not again.stdout,
                   f"status {r.returncode} {r.stderr!r}\n--- expected\n{want}--- got\n{got}")

        # -- every golden program and example
        original, formatted = os.path.join(work, "original"), os.path.join(work, "formatted")
        for top in (original, formatted):
            # Links are copied as links: some fixtures point at names that do not exist.
            shutil.copytree(os.path.join(repo, "tests", "programs"), os.path.join(top, "programs"), symlinks=True)
            shutil.copytree(os.path.join(repo, "examples"), os.path.join(top, "examples"))
        files = vrl_files(formatted)
        run([binary, "fmt"] + files, cwd=formatted)
        sums = []
        for top in (original, formatted):
            out = os.path.join(work, os.path.basename(top) + ".sha256")
            r = run([manifest_tool, "write", out, top, "programs", "examples"])
            expect("blob digests of " + os.path.basename(top), r.returncode == 0, r.stderr.decode())
            sums.append(read_manifest(out))
        expect(f"{len(sums[0])} programs compile to the same blob once formatted", sums[0] == sums[1] and sums[0],
               ", ".join(k for k in sums[0] if sums[0].get(k) != sums[1].get(k)))
        changed = unparsed = 0
        for rel in files:
            with open(os.path.join(original, rel), "rb") as a, open(os.path.join(formatted, rel), "rb") as b:
                changed += a.read() != b.read()
            if rel not in sums[0]:
                before = front_end_failure(binary, os.path.join(original, rel))
                after = front_end_failure(binary, os.path.join(formatted, rel))
                unparsed += 1
                if before != after:
                    expect(rel + " fails the same way", False, f"{before} / {after}")
        print(f"{len(files)} programs, {changed} reformatted, {unparsed} that do not compile compared by their error")
        r = run([binary, "fmt", "--check"] + files, cwd=formatted)
        expect("formatting twice is formatting once", not r.stdout, r.stdout.decode())

        # -- --check names the files that would change and changes nothing
        messy, tidy = os.path.join(work, "messy.vrl"), os.path.join(work, "tidy.vrl")
        with open(messy, "w") as f:
            f.write("x=1\n")
        with open(tidy, "w") as f:
            f.write("x = 1\n")
        r = run([binary, "fmt", "--check", "messy.vrl", "tidy.vrl"], cwd=work)
        with open(messy) as f:
            kept = f.read()
        expect("--check lists what would change", r.returncode == 1 and r.stdout == b"messy.vrl\n" and kept == "x=1\n",
               f"{r.returncode} {r.stdout!r} {kept!r}")
        r = run([binary, "fmt", "--check", "tidy.vrl"], cwd=work)
        expect("--check on a formatted file", r.returncode == 0 and not r.stdout and not r.stderr, repr(r))

        # -- a file that does not parse is left alone, with its error
        with open(case, "w") as f:
            f.write("x = (1\n")
        r = run([binary, "fmt", "case.vrl"], cwd=work)
        with open(case) as f:
            kept = f.read()
        expect("a parse error", r.returncode == 1 and kept == "x = (1\n" and
               r.stderr.decode().startswith("case.vrl:1:7: error: Expected ')'.\n"), f"{r.returncode} {r.stderr!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
