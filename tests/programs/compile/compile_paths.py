#!/usr/bin/env python3
"""Failure paths and guarantees of `vorlu compile` that golden programs cannot
show: nothing written on a front-end failure, the output left untouched and
the project kept when the build fails, the private build directory, and the
blob embedded byte for byte in the product.

Usage: compile_paths.py <vorlu-binary>

Every check runs with its own TMPDIR, so build directories never mix with
those of other runs. A fake `cmake` placed first on PATH stands in for the
build tool where a check needs the build to fail or to be observed.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

VORLU = os.path.abspath(sys.argv[1])
REAL_CMAKE = shutil.which("cmake")
failures = []

PROGRAM = ('capsule Marker {\n  label\n}\n\n'
           'system Probe {\n  launch() {\n    transmit("embedded-marker")\n  }\n}\n')


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


class Sandbox:
    """A scratch directory with tmp/ (the TMPDIR) and bin/ (for fake tools)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vorlu_compile_paths_")
        self.tmp = os.path.join(self.root, "tmp")
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.tmp)
        os.mkdir(self.bin)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, text, mode=0o644):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        os.chmod(p, mode)
        return p

    def fake_cmake(self, script):
        self.write("bin/cmake", "#!/bin/sh\n" + script, 0o755)

    def run(self, args, path=None, shell_prefix=None):
        env = dict(os.environ, TMPDIR=self.tmp)
        if path is not None:
            env["PATH"] = path
        command = [VORLU] + args
        if shell_prefix:
            # exec keeps the shell's pid, so $$ is the pid vorlu will have.
            command = ["/bin/sh", "-c", shell_prefix + '; exec "$0" "$@"'] + command
        return subprocess.run(command, cwd=self.root, env=env, capture_output=True,
                              timeout=900, stdin=subprocess.DEVNULL)

    def close(self):
        for dirpath, dirnames, _ in os.walk(self.root):
            for d in dirnames:
                full = os.path.join(dirpath, d)
                if not os.path.islink(full):
                    os.chmod(full, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)


def front_end_failures_write_nothing():
    cases = [
        ("lex.vrl", "$", '[X] Lex error at byte 0..1: Unrecognized token: "$"\n'),
        ("parse.vrl", "system {", "[X] Parser failure: Expected system name.\n"),
        ("permit.vrl", 'system S {\n  launch() {\n    x = fs.airlock("/etc/passwd")\n  }\n}\n',
         "[X] Security analysis failed: "),
    ]
    for name, source, error in cases:
        box = Sandbox()
        try:
            src = box.write(name, source)
            out = box.path("out")
            r = box.run(["compile", src, out])
            check(r.returncode == 1, f"{name}: status {r.returncode}")
            check(r.stdout == f"[v] Source Loaded ({len(source.encode())} bytes)\n".encode(),
                  f"{name}: stdout {r.stdout!r}")
            check(r.stderr.decode().startswith(error), f"{name}: stderr {r.stderr!r}")
            check(not os.path.exists(out), f"{name}: output written")
            check(os.listdir(box.tmp) == [], f"{name}: build directory created")
            check(not os.path.exists(box.path(os.path.splitext(name)[0])), f"{name}: default output written")
        finally:
            box.close()

    box = Sandbox()
    try:
        r = box.run(["compile", "missing.vrl"])
        check(r.returncode == 1 and r.stdout == b"", f"missing source: {r.returncode} {r.stdout!r}")
        check(r.stderr == b"[X] Compilation failed: Cannot read 'missing.vrl': No such file or directory"
                           b" (os error 2)\n", f"missing source: stderr {r.stderr!r}")
        box.write("bad.vrl", b"transmit(\"\xff\")")
        r = box.run(["compile", "bad.vrl"])
        check(r.stderr == b"[X] Compilation failed: Cannot read 'bad.vrl': stream did not contain valid UTF-8\n",
              f"non-UTF-8 source: stderr {r.stderr!r}")
    finally:
        box.close()


def failing_build_keeps_output_and_project():
    box = Sandbox()
    try:
        src = box.write("probe.vrl", PROGRAM)
        out = box.write("out", "previous contents\n", 0o600)
        box.fake_cmake(f'pwd > "{box.path("cwd")}"\nexit 1\n')
        # A stale directory of our own under the same name is emptied and reused.
        stale = 'd="$TMPDIR/vorlu_compile_$$"; command -p mkdir -m 755 "$d" && command -p touch "$d/stale"'
        r = box.run(["compile", src, out], path=box.bin, shell_prefix=stale)
        check(r.returncode == 1, f"failing build: status {r.returncode}")
        check(r.stderr == b"[X] Compilation failed: cmake build failed\n", f"failing build: stderr {r.stderr!r}")
        check(r.stdout.endswith(b"[v] Building native binary...\n"), f"failing build: stdout {r.stdout!r}")
        with open(out) as f:
            check(f.read() == "previous contents\n", "failing build: output changed")
        check(stat.S_IMODE(os.stat(out).st_mode) == 0o600, "failing build: output mode changed")

        if not check(os.path.exists(box.path("cwd")), "failing build: the build tool never ran"):
            return
        with open(box.path("cwd")) as f:
            project = f.read().strip()
        entries = os.listdir(box.tmp)
        check(len(entries) == 1 and os.path.join(box.tmp, entries[0]) == project,
              f"failing build: project {project!r}, tmp holds {entries}")
        check(stat.S_IMODE(os.stat(project).st_mode) == 0o700, "build directory is not private (0700)")
        check(not os.path.exists(os.path.join(project, "stale")), "stale file kept in a reused build directory")
        srcdir = os.path.join(project, "src")
        names = set()
        for here, _, files in os.walk(srcdir):
            names.update(os.path.relpath(os.path.join(here, f), srcdir) for f in files)
        for required in ("program.vrb", "main.cpp", "runtime/serialize.cpp", "runtime/serialize.hpp",
                         "runtime/value.hpp", "runtime/bytecode.def", "front/parser.cpp", "host/security.cpp"):
            check(required in names, f"project src lacks {required}")
        for excluded in ("driver", "driver/main.hpp", "driver/native_compile.cpp", "lib.cpp"):
            check(excluded not in names and not os.path.exists(os.path.join(srcdir, excluded)),
                  f"project src holds {excluded}")
        with open(os.path.join(srcdir, "program.vrb"), "rb") as f:
            blob = f.read()
        check(blob.startswith(b"VORLU\x00\x02\x00\x00\x00") and b"embedded-marker" in blob,
              f"program.vrb: {blob[:16]!r}")
        with open(os.path.join(srcdir, "main.cpp")) as f:
            entry = f.read()
        check("[X] Cannot load bytecode: %s" in entry and "[X] Runtime: %s" in entry, "entry source text")
        with open(os.path.join(project, "CMakeLists.txt")) as f:
            manifest = f.read()
        check("project(vorlu_program VERSION 0.1.0 LANGUAGES CXX)" in manifest and "probe" not in manifest,
              "manifest project line")
    finally:
        box.close()


FAKE_PRODUCT = "#!/bin/sh\necho fake-product\n"


def fake_build(box):
    """A cmake that keeps a copy of each manifest it is given and "builds" a
    small script as the product, where the real build would put it."""
    box.fake_cmake(f'''n=$(ls "{box.path("manifests")}" | wc -l)
cp CMakeLists.txt "{box.path("manifests")}/$n"
case "$*" in *--build*)
  mkdir -p build/release && printf '{FAKE_PRODUCT.encode("unicode_escape").decode()}' > build/release/vorlu_program ;;
esac
''')
    os.mkdir(box.path("manifests"))


def saved_manifests(box):
    folder = box.path("manifests")
    texts = set()
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            texts.add(f.read())
    return texts


# Source names a user may be handed: none of their bytes may reach the build
# files (a newline in the project name once ended up in build.ninja and ran
# the text after it as a command). The product still takes the program name.
HOSTILE_NAMES = [
    b"p\nDEFINES = || cd ~ && touch PROOF ||\n#.vrl",
    b"cost$HOME.vrl",
    b"a;touch PROOF.vrl",
    b"hash#tag.vrl",
    b"say\"hi'.vrl",
    b"${CMAKE_COMMAND}.vrl",
    b"-rf.vrl",
    b"\xff.vrl",
]


def file_names_stay_out_of_the_build():
    box = Sandbox()
    try:
        fake_build(box)
        box.write("probe.vrl", PROGRAM)
        r = box.run(["compile", "probe.vrl"], path=box.bin + ":/usr/bin:/bin")
        check(r.returncode == 0, f"plain name: status {r.returncode} {r.stderr!r}")
        baseline = saved_manifests(box)
        check(len(baseline) == 1, f"plain name: {len(baseline)} manifests")
        for name in HOSTILE_NAMES:
            box.write(os.fsdecode(name), PROGRAM)
            stem = name.rsplit(b".", 1)[0]
            default = stem if stem != b"\xff" else b"output"  # not UTF-8: the fallback name
            r = box.run(["compile", os.fsdecode(name)], path=box.bin + ":/usr/bin:/bin")
            check(r.returncode == 0, f"{name!r}: status {r.returncode} {r.stderr!r}")
            check(r.stdout.endswith(b"[v] Compilation successful: \"./" + default.replace(b"\n", b"\\n")
                                    .replace(b'"', b'\\"') + b'"\n'), f"{name!r}: stdout {r.stdout!r}")
            product = os.path.join(box.root.encode(), default)
            if check(os.path.exists(product), f"{name!r}: no product at ./{default!r}"):
                with open(product) as f:
                    check(f.read() == FAKE_PRODUCT, f"{name!r}: product content")
                check(stat.S_IMODE(os.stat(product).st_mode) == 0o755, f"{name!r}: product mode")
            check(saved_manifests(box) == baseline, f"{name!r}: the manifest depends on the file name")
    finally:
        box.close()


def injected_command_never_runs():
    """The first hostile name through the real build tool: the build succeeds,
    the product runs, and the text after the newline is never executed."""
    if REAL_CMAKE is None:
        failures.append("cmake not found")
        return
    box = Sandbox()
    try:
        name = HOSTILE_NAMES[0]
        box.write(os.fsdecode(name), PROGRAM)
        env_home = dict(HOME=box.root)
        r = subprocess.run([VORLU, "compile", os.fsdecode(name)], cwd=box.root, capture_output=True, timeout=900,
                           env=dict(os.environ, TMPDIR=box.tmp, **env_home), stdin=subprocess.DEVNULL)
        check(r.returncode == 0, f"real build: status {r.returncode} {r.stderr.decode(errors='replace')}")
        check(not os.path.exists(box.path("PROOF")), "real build: the injected command ran")
        product = os.path.join(box.root.encode(), name.rsplit(b".", 1)[0])
        if check(os.path.exists(product), "real build: no product under the program name"):
            run = subprocess.run([product], capture_output=True, timeout=120)
            check((run.returncode, run.stdout) == (0, b"embedded-marker\n"), f"real build: product run {run!r}")
    finally:
        box.close()


def output_over_source_refused():
    """`compile x` (default output ./x) and every other way of naming the
    source file as the output are refused before anything is written."""
    cases = [  # (source, output argument or None, links to make: (link, target, kind))
        ("myprog", None, []),
        ("x.vrl", "x.vrl", []),
        ("x.vrl", "./x.vrl", []),
        ("x.vrl", "sub/../x.vrl", []),
        ("x.vrl", "soft", [("soft", "x.vrl", "symlink")]),
        ("x.vrl", "hard", [("hard", "x.vrl", "hardlink")]),
        ("viadir/x.vrl", "x.vrl", [("viadir", ".", "symlink")]),
    ]
    for source, output, links in cases:
        box = Sandbox()
        try:
            box.write("x.vrl" if source != "myprog" else "myprog", PROGRAM)
            os.mkdir(box.path("sub"))
            for link, target, kind in links:
                if kind == "symlink":
                    os.symlink(target, box.path(link))
                else:
                    os.link(box.path(target), box.path(link))
            box.fake_cmake(f'touch "{box.path("built")}"\n')
            args = ["compile", source] + ([output] if output else [])
            r = box.run(args, path=box.bin)
            shown = output or "./" + source
            label = " ".join(args)
            check(r.returncode == 1, f"{label}: status {r.returncode}")
            check(r.stdout == b"", f"{label}: stdout {r.stdout!r}")
            check(r.stderr == f'[X] Compilation failed: The output path "{shown}" is the source file itself; '
                              f'refusing to overwrite it\n'.encode(), f"{label}: stderr {r.stderr!r}")
            with open(box.path("x.vrl" if source != "myprog" else "myprog")) as f:
                check(f.read() == PROGRAM, f"{label}: the source was changed")
            check(not os.path.exists(box.path("built")) and os.listdir(box.tmp) == [],
                  f"{label}: a build was started")
        finally:
            box.close()


def missing_build_tool():
    box = Sandbox()
    try:
        src = box.write("probe.vrl", PROGRAM)
        r = box.run(["compile", src, box.path("out")], path=box.bin)
        check(r.returncode == 1, f"no cmake: status {r.returncode}")
        check(r.stderr == b"[X] Compilation failed: Cannot invoke cmake: No such file or directory (os error 2)\n",
              f"no cmake: stderr {r.stderr!r}")
        check(not os.path.exists(box.path("out")), "no cmake: output written")
    finally:
        box.close()


def hostile_build_directory_refused():
    box = Sandbox()
    try:
        src = box.write("probe.vrl", PROGRAM)
        target = box.path("target")
        os.mkdir(target)
        r = box.run(["compile", src, box.path("out")],
                    shell_prefix=f'ln -s "{target}" "$TMPDIR/vorlu_compile_$$"')
        check(r.returncode == 1, f"symlink: status {r.returncode}")
        err = r.stderr.decode(errors="replace")
        check(err.startswith('[X] Compilation failed: Cannot create temp dir: "') and
              err.endswith('" is a symbolic link; refusing to use it\n'), f"symlink: stderr {err!r}")
        check(os.listdir(target) == [], "symlink: the link's target was written to")
        check(not os.path.exists(box.path("out")), "symlink: output written")

        if os.geteuid() == 0:
            r = box.run(["compile", src, box.path("out")],
                        shell_prefix='mkdir -m 777 "$TMPDIR/vorlu_compile_$$" && chown 65534 "$TMPDIR/vorlu_compile_$$"')
            err = r.stderr.decode(errors="replace")
            check(r.returncode == 1 and "Cannot create temp dir: " in err and
                  "belongs to another user (uid 65534); refusing to use it" in err, f"foreign dir: stderr {err!r}")
    finally:
        box.close()


def define_class_record(blob):
    """Offset of the DefineClass record (tag 0x5D, then four consecutive
    constant indices, as the compiler emits them) inside a blob."""
    for i in range(len(blob) - 32):
        if blob[i] != 0x5D:
            continue
        ks = [int.from_bytes(blob[i + 1 + 8 * n:i + 9 + 8 * n], "little") for n in range(4)]
        if ks == list(range(ks[0], ks[0] + 4)) and ks[0] < 1000:
            return i
    return None


def product_embeds_the_blob():
    if REAL_CMAKE is None:
        failures.append("cmake not found")
        return
    box = Sandbox()
    try:
        box.write("probe.vrl", PROGRAM)
        # Keep a copy of program.vrb as the build tool sees it, then build for real.
        box.fake_cmake(f'[ -f src/program.vrb ] && cp src/program.vrb "{box.path("seen.vrb")}"\n'
                       f'exec "{REAL_CMAKE}" "$@"\n')
        r = box.run(["compile", "probe.vrl"], path=box.bin + os.pathsep + os.environ.get("PATH", ""))
        if not check(r.returncode == 0, f"build: status {r.returncode}: {r.stderr.decode(errors='replace')}"):
            return
        check(r.stdout.endswith(b'[v] Compilation successful: "./probe"\n'), f"build: stdout {r.stdout!r}")
        product = box.path("probe")
        with open(product, "rb") as f:
            binary = f.read()
        with open(box.path("seen.vrb"), "rb") as f:
            blob = f.read()
        check(binary.count(blob) == 1, "product does not hold program.vrb exactly once")

        run = subprocess.run([product], capture_output=True, timeout=120)
        check((run.returncode, run.stdout, run.stderr) == (0, b"embedded-marker\n", b""),
              f"product run: {run.returncode} {run.stdout!r} {run.stderr!r}")

        # A product whose embedded blob is damaged refuses to start.
        at = binary.index(blob)
        damaged = bytearray(binary)
        damaged[at + 6] = 3  # version 3
        bad = box.write("damaged", bytes(damaged), 0o755)
        run = subprocess.run([bad], capture_output=True, timeout=120)
        check((run.returncode, run.stdout, run.stderr) ==
              (1, b"", b"[X] Cannot load bytecode: Unsupported blob version 3 (expected 2)\n"),
              f"damaged product: {run.returncode} {run.stdout!r} {run.stderr!r}")

        # A class declaration the program cannot be loaded with is the one
        # error the scheduler returns; the entry words it as "[X] Runtime: ",
        # where `launch` would say "[X] Runtime error: " with the same text.
        # The operands of the DefineClass record: name, parent, fields, methods.
        define = define_class_record(blob)
        if check(define is not None, "no DefineClass record found in the blob"):
            broken_classes = [
                (0, 0xFFFFFFFF, b"Expected string constant at 4294967295, got None"),
                (2, 1, b"Expected string constant at 1, got Some(Vacuum)"),     # fields: the parent's Vacuum
                (3, 0, b'Bad class declaration at 1: method entry "Marker" is not name:address:params'),  # methods: the class name
            ]
            for operand, constant, error in broken_classes:
                broken = bytearray(binary)
                start = at + define + 1 + 8 * operand
                broken[start:start + 8] = constant.to_bytes(8, "little")
                bad = box.write(f"broken_class_{operand}", bytes(broken), 0o755)
                run = subprocess.run([bad], capture_output=True, timeout=120)
                want = b"[X] Runtime: " + error + b"\n"
                check((run.returncode, run.stdout, run.stderr) == (1, b"", want),
                      f"broken class operand {operand}: {run.returncode} {run.stdout!r} {run.stderr!r}")
    finally:
        box.close()


def main() -> int:
    for test in (front_end_failures_write_nothing, failing_build_keeps_output_and_project,
                 file_names_stay_out_of_the_build, injected_command_never_runs, output_over_source_refused,
                 missing_build_tool, hostile_build_directory_refused,
                 product_embeds_the_blob):
        before = len(failures)
        test()
        print(("PASS " if len(failures) == before else "FAIL ") + test.__name__)
    for failure in failures:
        print("--- " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
