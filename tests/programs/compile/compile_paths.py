#!/usr/bin/env python3
"""Paths and guarantees of `vorlu compile` that golden programs cannot show.

Usage: compile_paths.py <vorlu-binary> [check ...]   (default: every check but empty_root)

With the runner beside vorlu: the product is the runner's bytes, the blob and
its trailer, the same bytes from any directory and from an installed tree,
written atomically; a damaged product refuses to start; the product has no
dynamic section and runs alone in an empty root (empty_root, which exits with
77 where this machine does not let it make one). Without a runner (vorlu
copied alone into a folder): the notice, then the CMake build, its failure
paths, a real build, and an ending signal during the build. Nothing is
written on a front-end failure, and the source is never overwritten.

Every check runs with its own TMPDIR, so build directories never mix with
those of other runs. A fake `cmake` placed first on PATH stands in for the
build tool where a check needs the build to fail or to be observed.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

VORLU = os.path.abspath(sys.argv[1])
BUILD_DIR = os.path.dirname(VORLU)
RUNNER = os.path.join(BUILD_DIR, "vorlu-runner")
REAL_CMAKE = shutil.which("cmake")
TRAILER_SIZE = 32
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

    def toolchain(self, prebuilt=False):
        """vorlu copied alone into a folder of its own (so no runner is beside
        it); with prebuilt, also the runtime library and the build settings it
        looks for beside itself. Returns the copy's path."""
        os.makedirs(self.path("toolchain"), exist_ok=True)
        copy = self.path("toolchain", "vorlu")
        shutil.copy2(VORLU, copy)
        if prebuilt:
            for name in ("libvorlu_runtime.a", "CMakeCache.txt"):
                os.symlink(os.path.join(BUILD_DIR, name), self.path("toolchain", name))
        return copy

    def notice(self):
        runner = self.path("toolchain", "vorlu-runner")
        return (f'[Vorlu] No usable runner at "{runner}" (No such file or directory (os error 2)); '
                'building from the runtime sources with cmake\n').encode()

    def run(self, args, path=None, shell_prefix=None, vorlu=VORLU, cwd=None):
        env = dict(os.environ, TMPDIR=self.tmp)
        if path is not None:
            env["PATH"] = path
        command = [vorlu] + args
        if shell_prefix:
            # exec keeps the shell's pid, so $$ is the pid vorlu will have.
            command = ["/bin/sh", "-c", shell_prefix + '; exec "$0" "$@"'] + command
        return subprocess.run(command, cwd=cwd or self.root, env=env, capture_output=True,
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
        r = box.run(["compile", src, out], path=box.bin, shell_prefix=stale, vorlu=box.toolchain())
        check(r.returncode == 1, f"failing build: status {r.returncode}")
        check(r.stdout.endswith(b"[v] Building native binary...\n"), f"failing build: stdout {r.stdout!r}")
        with open(out) as f:
            check(f.read() == "previous contents\n", "failing build: output changed")
        check(stat.S_IMODE(os.stat(out).st_mode) == 0o600, "failing build: output mode changed")

        if not check(os.path.exists(box.path("cwd")), "failing build: the build tool never ran"):
            return
        with open(box.path("cwd")) as f:
            project = f.read().strip()
        # The failure line is the fixed text; where the project stays follows it.
        check(r.stderr == box.notice() + b"[X] Compilation failed: cmake build failed\n" +
              f'[X] The build project is kept for inspection in "{project}"\n'.encode(),
              f"failing build: stderr {r.stderr!r}")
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
                         "runtime/value.hpp", "runtime/bytecode.def", "front/parser.cpp", "host/security.cpp",
                         "runner/run_program.cpp", "runner/program_trailer.hpp"):
            check(required in names, f"project src lacks {required}")
        for excluded in ("driver", "driver/main.hpp", "driver/native_compile.cpp", "lib.cpp", "runner/main.cpp"):
            check(excluded not in names and not os.path.exists(os.path.join(srcdir, excluded)),
                  f"project src holds {excluded}")
        with open(os.path.join(srcdir, "program.vrb"), "rb") as f:
            blob = f.read()
        check(blob.startswith(b"VORLU\x00\x02\x00\x00\x00") and b"embedded-marker" in blob,
              f"program.vrb: {blob[:16]!r}")
        with open(os.path.join(srcdir, "main.cpp")) as f:
            entry = f.read()
        with open(os.path.join(srcdir, "runner", "run_program.cpp")) as f:
            run_program = f.read()
        check(".incbin \\\"program.vrb\\\"" in entry and "vorlu::runner::run_blob(blob)" in entry and
              "[X] Cannot load bytecode: %s" in run_program and "[X] Runtime: %s" in run_program,
              "entry source text")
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
    """Without a runner: the manifest never depends on the file name. With
    one: the product takes the program name and runs."""
    box = Sandbox()
    try:
        fake_build(box)
        fallback = box.toolchain()
        box.write("probe.vrl", PROGRAM)
        r = box.run(["compile", "probe.vrl"], path=box.bin + ":/usr/bin:/bin", vorlu=fallback)
        check(r.returncode == 0, f"plain name: status {r.returncode} {r.stderr!r}")
        baseline = saved_manifests(box)
        check(len(baseline) == 1, f"plain name: {len(baseline)} manifests")
        for name in HOSTILE_NAMES:
            box.write(os.fsdecode(name), PROGRAM)
            stem = name.rsplit(b".", 1)[0]
            default = stem if stem != b"\xff" else b"output"  # not UTF-8: the fallback name
            product = os.path.join(box.root.encode(), default)
            shown = b"[v] Compilation successful: \"./" + default.replace(b"\n", b"\\n").replace(b'"', b'\\"') + b'"\n'
            for vorlu, expected in ((fallback, FAKE_PRODUCT.encode()), (VORLU, None)):
                r = box.run(["compile", os.fsdecode(name)], path=box.bin + ":/usr/bin:/bin", vorlu=vorlu)
                label = f"{name!r} ({'no runner' if vorlu == fallback else 'runner'})"
                check(r.returncode == 0, f"{label}: status {r.returncode} {r.stderr!r}")
                check(r.stdout.endswith(shown), f"{label}: stdout {r.stdout!r}")
                if not check(os.path.exists(product), f"{label}: no product at ./{default!r}"):
                    continue
                check(stat.S_IMODE(os.stat(product).st_mode) == 0o755, f"{label}: product mode")
                if expected is not None:
                    with open(product, "rb") as f:
                        check(f.read() == expected, f"{label}: product content")
                else:
                    run = subprocess.run([product], capture_output=True, timeout=120)
                    check((run.returncode, run.stdout) == (0, b"embedded-marker\n"), f"{label}: product run {run!r}")
                os.unlink(product)
            check(saved_manifests(box) == baseline, f"{name!r}: the manifest depends on the file name")
            check(not os.path.exists(box.path("PROOF")), f"{name!r}: an injected command ran")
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
        r = box.run(["compile", src, box.path("out")], path=box.bin, vorlu=box.toolchain())
        check(r.returncode == 1, f"no cmake: status {r.returncode}")
        kept = os.listdir(box.tmp)
        check(len(kept) == 1, f"no cmake: tmp holds {kept}")
        check(r.stderr == box.notice() +
              b"[X] Compilation failed: Cannot invoke cmake: No such file or directory (os error 2)\n" +
              f'[X] The build project is kept for inspection in "{os.path.join(box.tmp, kept[0])}"\n'.encode(),
              f"no cmake: stderr {r.stderr!r}")
        check(not os.path.exists(box.path("out")), "no cmake: output written")
    finally:
        box.close()


def hostile_build_directory_refused():
    box = Sandbox()
    try:
        src = box.write("probe.vrl", PROGRAM)
        fallback = box.toolchain()
        target = box.path("target")
        os.mkdir(target)
        r = box.run(["compile", src, box.path("out")], vorlu=fallback,
                    shell_prefix=f'ln -s "{target}" "$TMPDIR/vorlu_compile_$$"')
        check(r.returncode == 1, f"symlink: status {r.returncode}")
        err = r.stderr.decode(errors="replace")
        check(err.startswith(box.notice().decode() + '[X] Compilation failed: Cannot create temp dir: "') and
              err.endswith('" is a symbolic link; refusing to use it\n'), f"symlink: stderr {err!r}")
        check(os.listdir(target) == [], "symlink: the link's target was written to")
        check(not os.path.exists(box.path("out")), "symlink: output written")

        if os.geteuid() == 0:
            r = box.run(["compile", src, box.path("out")], vorlu=fallback,
                        shell_prefix='mkdir -m 777 "$TMPDIR/vorlu_compile_$$" && chown 65534 "$TMPDIR/vorlu_compile_$$"')
            err = r.stderr.decode(errors="replace")
            check(r.returncode == 1 and "Cannot create temp dir: " in err and
                  "belongs to another user (uid 65534); refusing to use it" in err, f"foreign dir: stderr {err!r}")
    finally:
        box.close()


def fallback_real_build():
    """Without a runner, through the real build tool (with the runtime library
    built beside vorlu): the product embeds program.vrb once and runs, and a
    source name that once injected a command into the build files does not."""
    if REAL_CMAKE is None:
        failures.append("cmake not found")
        return
    box = Sandbox()
    try:
        name = os.fsdecode(HOSTILE_NAMES[0])
        box.write(name, PROGRAM)
        # Keep a copy of program.vrb as the build tool sees it, then build for real.
        box.fake_cmake(f'[ -f src/program.vrb ] && cp src/program.vrb "{box.path("seen.vrb")}"\n'
                       f'exec "{REAL_CMAKE}" "$@"\n')
        env_path = box.bin + os.pathsep + os.environ.get("PATH", "")
        r = box.run(["compile", name], path=env_path, vorlu=box.toolchain(prebuilt=True))
        if not check(r.returncode == 0, f"real build: status {r.returncode}: {r.stderr.decode(errors='replace')}"):
            return
        check(r.stderr == box.notice(), f"real build: stderr {r.stderr!r}")
        check(not os.path.exists(box.path("PROOF")), "real build: the injected command ran")
        check(os.listdir(box.tmp) == [], f"real build: tmp holds {os.listdir(box.tmp)}")
        product = box.path(name.rsplit(".", 1)[0])
        with open(product, "rb") as f:
            binary = f.read()
        with open(box.path("seen.vrb"), "rb") as f:
            blob = f.read()
        check(binary.count(blob) == 1, "product does not hold program.vrb exactly once")
        check(stat.S_IMODE(os.stat(product).st_mode) == 0o755, "real build: product mode")
        run = subprocess.run([product], capture_output=True, timeout=120)
        check((run.returncode, run.stdout, run.stderr) == (0, b"embedded-marker\n", b""),
              f"real build: product run {run.returncode} {run.stdout!r} {run.stderr!r}")
    finally:
        box.close()


def signal_ends_the_build():
    """An ending signal while the build tool runs ends the tool's whole
    process group (a tool that ignores SIGTERM too, after a grace period),
    removes the build directory, and ends vorlu by that signal."""
    cases = [(signal.SIGTERM, ""), (signal.SIGINT, ""), (signal.SIGTERM, "trap '' TERM INT\n")]
    for sig, prelude in cases:
        box = Sandbox()
        try:
            src = box.write("probe.vrl", PROGRAM)
            sleeper = box.path("sleeper")
            box.fake_cmake(f'{prelude}sleep 300 &\necho $! > "{sleeper}.tmp"\nmv "{sleeper}.tmp" "{sleeper}"\nwait\n')
            env = dict(os.environ, TMPDIR=box.tmp, PATH=box.bin + ":/usr/bin:/bin")
            label = f"{sig.name}{' (tool ignores it)' if prelude else ''}"
            # Output to a file, not a pipe: a build process left running would
            # hold a pipe open.
            with open(box.path("stdout"), "wb") as out_file:
                proc = subprocess.Popen([box.toolchain(), "compile", src, box.path("out")], cwd=box.root, env=env,
                                        stdout=out_file, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 120
            while not os.path.exists(sleeper) and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if not check(os.path.exists(sleeper), f"{label}: the build tool never started"):
                proc.kill()
                proc.wait()
                continue
            with open(sleeper) as f:
                pid = int(f.read())
            proc.send_signal(sig)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            with open(box.path("stdout"), "rb") as f:
                out = f.read()
            check(proc.returncode == -sig, f"{label}: vorlu ended with {proc.returncode}")
            check(out.endswith(b"[v] Building native binary...\n"), f"{label}: stdout {out!r}")
            check(os.listdir(box.tmp) == [], f"{label}: build directory left: {os.listdir(box.tmp)}")
            if not check(not running(pid), f"{label}: the build's child process {pid} still runs"):
                os.kill(pid, signal.SIGKILL)
            check(not os.path.exists(box.path("out")), f"{label}: output written")
        finally:
            box.close()


def running(pid):
    """Whether a process exists and is not a zombie waiting for its reaper."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# -- products joined from the runner ------------------------------------------

def compile_with_runner(box, source="probe.vrl", output="probe", cwd=None, vorlu=VORLU):
    """Compiles with nothing but the output's folder on PATH (no compiler, no
    CMake); returns the product's bytes."""
    out_dir = os.path.dirname(os.path.join(cwd or box.root, output))
    r = box.run(["compile", source, output], path=out_dir, vorlu=vorlu, cwd=cwd)
    check((r.returncode, r.stderr) == (0, b""), f"compile {source}: {r.returncode} {r.stderr!r}")
    check(r.stdout.endswith(f'[v] Binary written and signed: "{output}"\n'
                            f'[v] Compilation successful: "{output}"\n'.encode()), f"compile: stdout {r.stdout!r}")
    check(not [n for n in os.listdir(out_dir) if n.startswith(".vorlu-compile-")], "temporary file left")
    with open(os.path.join(cwd or box.root, output), "rb") as f:
        return f.read()


def compiled_probe(box):
    """Compiles PROGRAM as ./probe; returns the runner's bytes, the product's,
    and the blob and trailer after the runner's bytes it must start with."""
    with open(RUNNER, "rb") as f:
        runner = f.read()
    box.write("probe.vrl", PROGRAM)
    product = compile_with_runner(box)
    check(product[:len(runner)] == runner, "the product does not start with the runner's bytes")
    return runner, product, product[len(runner):-TRAILER_SIZE], product[-TRAILER_SIZE:]


def fnv1a(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def trailer(offset, blob):
    return (offset.to_bytes(8, "little") + len(blob).to_bytes(8, "little") +
            fnv1a(blob).to_bytes(8, "little") + b"VORLUPRG")


def joined_product():
    """The product is the runner, the blob and a trailer (offset, length,
    checksum, magic); a static executable; the same bytes from any directory."""
    box = Sandbox()
    try:
        runner, product, blob, tail = compiled_probe(box)
        check(blob.startswith(b"VORLU\x00\x02\x00\x00\x00") and b"embedded-marker" in blob, f"blob {blob[:16]!r}")
        check(tail == trailer(len(runner), blob), f"trailer {tail!r}")
        check(stat.S_IMODE(os.stat(box.path("probe")).st_mode) == 0o755, "product mode")
        run = subprocess.run([box.path("probe")], capture_output=True, timeout=120)
        check((run.returncode, run.stdout, run.stderr) == (0, b"embedded-marker\n", b""), f"product run {run!r}")
        dynamic = subprocess.run(["readelf", "-d", box.path("probe")], capture_output=True)
        check(b"There is no dynamic section in this file." in dynamic.stdout,
              f"readelf -d: {dynamic.stdout!r} {dynamic.stderr!r}")

        # Reproducible: another folder, another spelling of the source path,
        # another output name, another working directory.
        os.makedirs(box.path("elsewhere", "deeper"))
        box.write("elsewhere/copy.vrl", PROGRAM)
        again = compile_with_runner(box, "../copy.vrl", "../../again", cwd=box.path("elsewhere", "deeper"))
        check(again == product, "the same source gave other bytes from another directory")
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


def reseal(product, runner_size, blob):
    return product[:runner_size] + blob + trailer(runner_size, blob)


def damaged_products():
    """A product that cannot be loaded says why and exits with 1."""
    box = Sandbox()
    try:
        runner, product, blob, tail = compiled_probe(box)
        n, size = len(runner), len(product)
        load = b"[X] Cannot load bytecode: "
        flipped = bytearray(product)
        flipped[n + len(blob) // 2] ^= 0x01
        versioned = bytearray(blob)
        versioned[6] = 3
        cases = [
            ("bare runner", runner, load + b"no program is embedded in this executable"),
            ("last byte cut", product[:-1], load + b"no program is embedded in this executable"),
            ("blob byte cut", product[:n] + blob[1:] + tail,
             load + b"the embedded program is truncated or damaged (its trailer describes " +
             f"{len(blob)} bytes at offset {n} in a file of {size - 1} bytes)".encode()),
            ("length field", product[:-TRAILER_SIZE + 8] + (len(blob) + 1).to_bytes(8, "little") + tail[16:],
             load + b"the embedded program is truncated or damaged (its trailer describes " +
             f"{len(blob) + 1} bytes at offset {n} in a file of {size} bytes)".encode()),
            ("offset past the end", product[:-TRAILER_SIZE] + (size * 2).to_bytes(8, "little") + tail[8:],
             load + b"the embedded program is truncated or damaged (its trailer describes " +
             f"{len(blob)} bytes at offset {size * 2} in a file of {size} bytes)".encode()),
            ("blob byte flipped", bytes(flipped), load + b"the embedded program is damaged (its checksum does not match)"),
            ("blob version 3", reseal(product, n, bytes(versioned)), load + b"Unsupported blob version 3 (expected 2)"),
        ]
        # A class declaration the program cannot be loaded with is the one
        # error the scheduler returns; the executable words it as "[X] Runtime: ",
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
                broken = bytearray(blob)
                start = define + 1 + 8 * operand
                broken[start:start + 8] = constant.to_bytes(8, "little")
                cases.append((f"class operand {operand}", reseal(product, n, bytes(broken)), b"[X] Runtime: " + error))
        for label, data, error in cases:
            bad = box.write("damaged", data, 0o755)
            run = subprocess.run([bad], capture_output=True, timeout=120)
            check((run.returncode, run.stdout, run.stderr) == (1, b"", error + b"\n"),
                  f"{label}: {run.returncode} {run.stdout!r} {run.stderr!r}")
    finally:
        box.close()


def output_replaced_atomically():
    """The product goes to a temporary file in the output's folder and is
    renamed over the output: an existing file or link is replaced whole (a
    link's target is never written through), a failure leaves nothing."""
    box = Sandbox()
    try:
        box.write("probe.vrl", PROGRAM)
        os.mkdir(box.path("out"))
        box.write("out/file", "previous contents\n", 0o600)
        box.write("victim", "keep me\n", 0o644)
        os.symlink(box.path("victim"), box.path("out", "link"))
        os.mkdir(box.path("out", "folder"))
        for output in ("file", "link"):
            target = box.path("out", output)
            r = box.run(["compile", "probe.vrl", target], path=box.bin)
            check(r.returncode == 0, f"over {output}: status {r.returncode} {r.stderr!r}")
            check(not os.path.islink(target) and stat.S_IMODE(os.stat(target).st_mode) == 0o755,
                  f"over {output}: not a file of mode 0755")
            run = subprocess.run([target], capture_output=True, timeout=120)
            check(run.stdout == b"embedded-marker\n", f"over {output}: product run {run!r}")
        with open(box.path("victim")) as f:
            check(f.read() == "keep me\n", "the link's target was written through")
        failing = [("folder", "Is a directory (os error 21)"), ("missing/x", "No such file or directory (os error 2)")]
        for output, error in failing:
            target = box.path("out", output)
            r = box.run(["compile", "probe.vrl", target], path=box.bin)
            check((r.returncode, r.stderr) ==
                  (1, f'[X] Compilation failed: Cannot copy binary from "{RUNNER}" to "{target}": {error}\n'.encode()),
                  f"to {output}: {r.returncode} {r.stderr!r}")
            check(b"Compilation successful" not in r.stdout, f"to {output}: stdout {r.stdout!r}")
        check(sorted(os.listdir(box.path("out"))) == ["file", "folder", "link"] and
              os.listdir(box.path("out", "folder")) == [], f"left in the folder: {os.listdir(box.path('out'))}")
    finally:
        box.close()


def installed_tree():
    """`cmake --install` puts the runner beside vorlu; the installed vorlu
    finds it there and makes the same product as the build tree's."""
    if REAL_CMAKE is None:
        failures.append("cmake not found")
        return
    box = Sandbox()
    try:
        box.write("probe.vrl", PROGRAM)
        prefix = box.path("prefix")
        r = subprocess.run([REAL_CMAKE, "--install", BUILD_DIR, "--prefix", prefix], capture_output=True, timeout=300)
        if not check(r.returncode == 0, f"cmake --install: {r.stdout!r} {r.stderr!r}"):
            return
        built = compile_with_runner(box, output="from_build")
        installed = compile_with_runner(box, output="from_install", vorlu=os.path.join(prefix, "bin", "vorlu"))
        check(installed == built, "the installed tree made another product")
    finally:
        box.close()


def empty_root():
    """The product, copied alone into an empty folder, runs with that folder
    as its root (chroot, in a new mount and pid namespace where the machine
    allows one): no loader, no library, no /proc. Returns 77 (skipped) where
    this machine does not let us make such a root."""
    box = Sandbox()
    try:
        box.write("probe.vrl", PROGRAM)
        compile_with_runner(box)
        root = box.path("root")
        os.mkdir(root)
        shutil.copy2(box.path("probe"), os.path.join(root, "probe"))
        unshare, chroot = shutil.which("unshare"), shutil.which("chroot") or "/usr/sbin/chroot"
        if unshare is None or not os.path.exists(chroot):
            print("SKIP empty_root: unshare or chroot is missing")
            return 77
        run = subprocess.run([unshare, "--mount", "--pid", "--fork", chroot, root, "/probe"],
                             capture_output=True, timeout=120)
        if run.returncode != 0 and run.stderr.startswith((b"unshare: ", b"chroot: ")):
            print(f"SKIP empty_root: this machine does not let us make a root: {run.stderr.decode(errors='replace')}")
            return 77
        check((run.returncode, run.stdout, run.stderr) == (0, b"embedded-marker\n", b""),
              f"in an empty root: {run.returncode} {run.stdout!r} {run.stderr!r}")
        check(os.listdir(root) == ["probe"], f"the root holds {os.listdir(root)}")
    finally:
        box.close()
    return 0


CHECKS = [front_end_failures_write_nothing, output_over_source_refused, joined_product, damaged_products,
          output_replaced_atomically, installed_tree, file_names_stay_out_of_the_build,
          failing_build_keeps_output_and_project, missing_build_tool, hostile_build_directory_refused,
          signal_ends_the_build, fallback_real_build]


def main() -> int:
    by_name = {test.__name__: test for test in CHECKS + [empty_root]}
    chosen = [by_name[name] for name in sys.argv[2:]] or CHECKS
    skipped = False
    for test in chosen:
        before = len(failures)
        skipped |= test() == 77
        print(("PASS " if len(failures) == before else "FAIL ") + test.__name__)
    for failure in failures:
        print("--- " + failure)
    if failures:
        return 1
    return 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
