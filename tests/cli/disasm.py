#!/usr/bin/env python3
"""`vorlu disasm FILE`: the listing of a loaded program.

1. disasm/listing.vrl lists exactly as disasm/listing.out (positions, stack
   depths, fused forms, a threaded jump, net.handoff).
2. A build whose load stage fuses nothing lists the same instructions, with
   no fused forms.
3. Failures print exactly what launch prints, on a pipe and on a terminal,
   with the same status; a wrong command line gets the usage or its line.
4. Every golden program and example that launch would run lists without
   failing, one well-formed line per instruction.

Usage: disasm.py <vorlu-binary> <unfused vorlu-binary> <repository root>
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])))
from terminal import run_on_terminal  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
USAGE = (b"Vorlu Language Toolchain v1.0\n\nUsage:\n"
         b"  Vorlu launch  <file.vrl>            Interpret and run\n"
         b"  Vorlu compile <file.vrl> [output]    Compile to native binary\n")
HEADER = re.compile(r"^== (<top level>|<closure>|[\w.]+) \((stack \d+|continued)\) ==$")
ROW = re.compile(r"^\d{4,}  \S+:\d+:\d+ {2,}(\d+|-|\?)  [A-Z]\w*( .*)?$")

failures = 0


def expect(name, ok, detail=""):
    global failures
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))
    failures += not ok


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=120)


def check_listing(binary, unfused):
    case = os.path.join(HERE, "disasm")
    want = open(os.path.join(case, "listing.out"), "rb").read()
    got = run([binary, "disasm", "listing.vrl"], cwd=case)
    expect("listing", got.returncode == 0 and not got.stderr and got.stdout == want,
           got.stderr.decode() or diff(want.decode(), got.stdout.decode()))
    plain = run([unfused, "disasm", "listing.vrl"], cwd=case)
    without_fusion = re.sub(r" +=> \S+( of \d+)?$", "", want.decode(), flags=re.M)
    expect("listing without fusion", plain.returncode == 0 and plain.stdout.decode() == without_fusion,
           diff(without_fusion, plain.stdout.decode()))
    expect("the fused listing shows fused forms", " => " in want.decode() and " of " in want.decode())


def diff(want, got):
    for i, (a, b) in enumerate(zip(want.splitlines(), got.splitlines())):
        if a != b:
            return f"line {i + 1}: want {a!r}, got {b!r}"
    return f"{len(want.splitlines())} lines wanted, {len(got.splitlines())} got"


# Sources that fail in each stage of the front end.
FAILING = [
    ("lex", "x = 1\ny = $\n"),
    ("parse", "transmit(1 +)\n"),
    ("permit", 'fs.delete("/x")\n'),
    ("compile", "transmit(rnage)\n"),
]


def check_failures(binary):
    with tempfile.TemporaryDirectory() as folder:
        for stage, source in FAILING:
            with open(os.path.join(folder, "case.vrl"), "w") as f:
                f.write(source)
            listed = run([binary, "disasm", "case.vrl"], cwd=folder)
            launched = run([binary, "launch", "case.vrl"], cwd=folder)
            expect(f"{stage} failure as launch prints it",
                   listed.returncode == launched.returncode == 1 and not listed.stdout and
                   listed.stderr == launched.stderr and listed.stderr.startswith(b"[X] "),
                   (listed, launched))
            _, listed_err, listed_status = run_on_terminal(binary, ["disasm", "case.vrl"], folder)
            _, launched_err, _ = run_on_terminal(binary, ["launch", "case.vrl"], folder)
            expect(f"{stage} failure on a terminal as launch prints it",
                   listed_status == 1 and listed_err == launched_err and b"  --> case.vrl:" in listed_err,
                   (listed_err, launched_err))
        missing = run([binary, "disasm", "absent.vrl"], cwd=folder)
        expect("missing file", missing.returncode == 66 and not missing.stdout and missing.stderr ==
               b"[X] Unable to read 'absent.vrl': No such file or directory (os error 2)\n", missing)
    no_file = run([binary, "disasm"])
    expect("usage without a file", no_file.returncode == 64 and no_file.stderr == USAGE and not no_file.stdout,
           no_file)
    extra = run([binary, "disasm", "a.vrl", "b"])
    expect("an argument too many", extra.returncode == 64 and not extra.stdout and
           extra.stderr == b"[X] Unknown disasm argument 'b'. Use 'disasm <file.vrl>'.\n", extra)


def lists_well(binary, path):
    """None when the program lists as it should, or what is wrong."""
    listed = run([binary, "disasm", path])
    if listed.returncode != 0:
        launched = run([binary, "launch", path])
        front_end_failure = launched.returncode == listed.returncode and listed.stderr == launched.stderr
        return None if front_end_failure else f"status {listed.returncode}: {listed.stderr[:300]!r}"
    lines = listed.stdout.decode().splitlines()
    if not lines or not HEADER.match(lines[0]):
        return f"first line {lines[:1]}"
    addresses = [int(line[:line.index(" ")]) for line in lines if ROW.match(line)]
    bad = [line for line in lines if not HEADER.match(line) and not ROW.match(line)]
    if bad:
        return f"line {bad[0]!r}"
    if addresses != list(range(len(addresses))):
        return "addresses out of order"
    return None


def check_every_program(binary, root):
    paths = []
    for folder in ("tests/programs", "examples"):
        for base, _, files in os.walk(os.path.join(root, folder)):
            paths += [os.path.join(base, f) for f in sorted(files) if f.endswith(".vrl")]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda p: (p, lists_well(binary, p)), paths))
    wrong = [(p, r) for p, r in results if r]
    expect(f"{len(paths)} golden programs and examples list", len(paths) > 100 and not wrong, wrong[:3])


def main() -> int:
    binary, unfused, root = (os.path.abspath(a) for a in sys.argv[1:4])
    check_listing(binary, unfused)
    check_failures(binary)
    check_every_program(binary, root)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
