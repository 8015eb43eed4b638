#!/usr/bin/env python3
"""File calls against a file system that changes under them, and paths whose
meaning depends on the process: what golden programs with fixed fixtures
cannot show.

Usage: path_cases.py <vorlu-binary> <case>

Every case builds its own scratch directory, runs the binary in a child
process there, and checks what comes out and what is left on disk.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

VORLU = os.path.abspath(sys.argv[1])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


class Scratch:
    def __init__(self, name="vorlu_paths_"):
        self.root = tempfile.mkdtemp(prefix=name)

    def path(self, *names):
        return os.path.join(self.root, *names)

    def write(self, name, text):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run(box, source, cwd=None, env=None, timeout=300):
    script = box.write("case.vrl", source)
    return subprocess.run([VORLU, "launch", script], cwd=cwd or box.root, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, env=env)


def counters(out):
    """The counters a race script prints at its end: a name on one line, its
    value on the next."""
    lines = out.decode(errors="replace").splitlines()[1:]
    return {lines[i]: lines[i + 1] for i in range(0, len(lines) - 1, 2)}


# -- a link swapped between the check and the use --------------------------------

def race(box, targets, source):
    """Runs `source` while another process points the link `swap` at each
    target in turn, atomically (a new link renamed over the old one), as
    fast as it can. Returns the run and the counters it printed."""
    link = box.path("swap")
    code = (
        "import os, sys\n"
        "link, targets = sys.argv[1], sys.argv[2:]\n"
        "tmp = link + '.next'\n"
        "i = 0\n"
        "while True:\n"
        "    try: os.unlink(tmp)\n"
        "    except FileNotFoundError: pass\n"
        "    os.symlink(targets[i % len(targets)], tmp)\n"
        "    os.replace(tmp, link)\n"
        "    i += 1\n")
    os.symlink(targets[0], link)
    flipper = subprocess.Popen([sys.executable, "-c", code, link] + targets, cwd=box.root)
    try:
        result = run(box, source % RACE_ROUNDS)
    finally:
        flipper.kill()
        flipper.wait()
    return result, counters(result.stdout)


RACE_ROUNDS = 20000

READ_RACE = """
system Race {
  permit fs.read("")
  launch() {
    i = 0
    harmless = 0
    leaked = 0
    refused = 0
    orbit i < %d {
      explore {
        text = fs.airlock("swap")
        if text == "harmless" { harmless = harmless + 1 } else { leaked = leaked + 1 }
      } divert (e) {
        refused = refused + 1
      }
      i = i + 1
    }
    transmit("harmless")
    transmit(harmless)
    transmit("leaked")
    transmit(leaked)
    transmit("refused")
    transmit(refused)
  }
}
"""


def case_link_swap_read():
    # Before reads were checked on the opened file, about one read in five
    # returned /etc/passwd here.
    box = Scratch()
    try:
        box.write("harmless.txt", "harmless")
        result, got = race(box, ["harmless.txt", "/etc/passwd"], READ_RACE)
        check(result.returncode == 0, f"read race: status {result.returncode}: {result.stderr!r}")
        check(got.get("leaked") == "0", f"read race: /etc/passwd was read through the link: {got}")
        check(b"root:" not in result.stdout, "read race: passwd content reached the output")
        # Both sides of the race were met: the test raced.
        check(int(got.get("harmless", 0)) > 0 and int(got.get("refused", 0)) > 0, f"read race: no race: {got}")
    finally:
        box.close()


WRITE_RACE = """
system Race {
  permit fs.write("")
  launch() {
    i = 0
    written = 0
    refused = 0
    orbit i < %d {
      explore {
        fs.write("swap", "overwritten")
        written = written + 1
      } divert (e) {
        refused = refused + 1
      }
      i = i + 1
    }
    transmit("written")
    transmit(written)
    transmit("refused")
    transmit(refused)
  }
}
"""


def case_link_swap_write():
    # The link flips between a harmless file, an existing secret and a
    # secret's name that does not exist yet: neither secret may be touched.
    box = Scratch()
    try:
        box.write("harmless.txt", "harmless")
        secret = box.write("victim/.env", "SECRET=1\n")
        fresh = box.path("victim", "fresh.env")
        result, got = race(box, ["harmless.txt", "victim/.env", "victim/fresh.env"], WRITE_RACE)
        check(result.returncode == 0, f"write race: status {result.returncode}: {result.stderr!r}")
        with open(secret) as f:
            check(f.read() == "SECRET=1\n", "write race: victim/.env was truncated or overwritten")
        check(not os.path.lexists(fresh), "write race: victim/fresh.env was created")
        check(int(got.get("written", 0)) > 0 and int(got.get("refused", 0)) > 0, f"write race: no race: {got}")
    finally:
        box.close()


# -- /proc/<id>/ of the process's own threads and of other processes --------------

def each_name_in(files, permits, action):
    """A script that, for each file in turn, reads a path from it and does
    `action` ({path} stands for it), printing the outcome or the refusal."""
    blocks = "".join(
        f"    path = fs.airlock(\"{f}\")\n"
        f"    explore {{\n      {action.format(path='path')}\n    }} divert (e) {{\n      transmit(e)\n    }}\n"
        for f in files)
    grants = "".join(f"  permit {p}(\"\")\n" for p in permits)
    return f"system Each {{\n{grants}  launch() {{\n{{wait}}{blocks}  }}\n}}\n"


def case_process_files():
    # The script waits for go.txt while its threads exist; the paths it is
    # then given name its own threads' files and another process's.
    box = Scratch()
    token = "vorlu-thread-token-5f1c"
    env = dict(os.environ, VORLU_SECRET_TOKEN=token)
    try:
        files = [f"t{k}.txt" for k in range(1, 9)]
        source = each_name_in(files, ["fs.read"], "transmit(fs.airlock({path}))").replace(
            "{wait}", "    orbit fs.exists(\"go.txt\") == false { }\n")
        script = box.write("case.vrl", source)
        proc = subprocess.Popen([VORLU, "launch", script], cwd=box.root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        try:
            tids = []
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                tids = [t for t in os.listdir(f"/proc/{proc.pid}/task") if t != str(proc.pid)]
                if tids:
                    break
                time.sleep(0.01)
            check(bool(tids), "process files: no thread besides the main one")
            tid = tids[0] if tids else str(proc.pid)
            other = os.getpid()  # this harness, which has the token too
            paths = [
                f"/proc/{tid}/environ",
                f"/proc/{proc.pid}/task/{tid}/environ",
                f"/proc/{tid}/cmdline",
                f"/proc/{other}/environ",
                f"/proc/{other}/cmdline",
                f"/proc/{other}/task/{other}/environ",
                f"/proc/{other}/fd/0",
                f"/proc/{other}/comm",
            ]
            for k, path in enumerate(paths, 1):
                box.write(f"t{k}.txt", path)
            box.write("go.txt", "")
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        text = out.decode(errors="replace")
        check(proc.returncode == 0, f"process files: status {proc.returncode}: {err!r}")
        check(token not in text, "process files: a thread's environment reached the output")
        lines = text.rstrip("\n").splitlines()[1:]
        check(len(lines) == len(paths), f"process files: {len(paths)} outcomes expected: {text}")
        for path, line in zip(paths, lines):
            if path.endswith("/comm"):
                # Another process's ordinary entries stay readable.
                check(line == open(path).read().strip(), f"process files: {path} was not read: {line}")
            else:
                check(line.startswith(f"RASP BLOCKED [SensitiveFile]: '{path}'") and
                      line.endswith("matched rule 'proc_self'"), f"process files: {path} was not refused: {line}")
    finally:
        box.close()


# -- chains of links --------------------------------------------------------------

# (first link, number of links, final name, expected line)
CHAINS = [
    # As far as the kernel follows: the sensitive name at the end is judged.
    ("a0", 20, "victim/.env", "RASP BLOCKED [SensitiveFile]: 'a0' (resolves to '{root}/victim/.env') "
                              "matched rule 'env_files'"),
    ("b0", 40, "victim/plain.txt", "written"),
    # One more than the kernel follows: refused as the kernel would.
    ("c0", 41, "victim/plain2.txt",
     "fs.write: cannot write 'c0': Too many levels of symbolic links (os error 40)"),
]


def case_link_chains():
    box = Scratch()
    try:
        os.makedirs(box.path("victim"))
        for k, (first, count, final, _) in enumerate(CHAINS):
            prefix = first[0]
            for i in range(count):
                target = final if i == count - 1 else f"{prefix}{i + 1}"
                os.symlink(target, box.path(f"{prefix}{i}"))
            box.write(f"t{k}.txt", first)
        files = [f"t{k}.txt" for k in range(len(CHAINS))]
        source = each_name_in(files, ["fs.read", "fs.write"],
                              "fs.write({path}, \"x\")\n      transmit(\"written\")").replace("{wait}", "")
        result = run(box, source)
        root = os.path.realpath(box.root)
        want = [expected.format(root=root) for _, _, _, expected in CHAINS]
        got = result.stdout.decode(errors="replace").splitlines()[1:]
        check(got == want, f"link chains: got {got}, want {want}")
        check(not os.path.lexists(box.path("victim", ".env")), "link chains: victim/.env was created")
        check(os.path.exists(box.path("victim", "plain.txt")), "link chains: a 40-link chain was not followed")
        check(not os.path.lexists(box.path("victim", "plain2.txt")), "link chains: a 41-link chain was followed")
    finally:
        box.close()


# -- the working directory's own name ---------------------------------------------

DIR_SCRIPT = """
system Here {
  permit fs.read("")
  permit fs.write("")
  launch() {
    explore {
      fs.write("notes.txt", "kept")
      transmit(fs.airlock("notes.txt"))
      transmit(fs.exists("notes.txt"))
      fs.delete("notes.txt")
      transmit(fs.exists("notes.txt"))
    } divert (e) {
      transmit(e)
    }
    explore {
      transmit(fs.airlock("id_rsa"))
    } divert (e) {
      transmit(e)
    }
  }
}
"""

# (working directory under the scratch root, expected output after the
# source line; {root} is the directory's real path)
WORKING_DIRS = [
    ("we?ird*dir", ["kept", "true", "false", "fs.airlock: cannot read 'id_rsa': No such file or directory (os error 2)"]),
    ("project/.git/hooks", ["kept", "true", "false",
                            "fs.airlock: cannot read 'id_rsa': No such file or directory (os error 2)"]),
    ("..dots\\\\back", ["kept", "true", "false",
                        "fs.airlock: cannot read 'id_rsa': No such file or directory (os error 2)"]),
    # What the script names inside the folder is still judged with it.
    ("home/.ssh", ["kept", "true", "false",
                   "RASP BLOCKED [SensitiveFile]: 'id_rsa' (resolves to '{root}/id_rsa') matched rule 'ssh_keys'"]),
]


def case_working_dir_names():
    for folder, expected in WORKING_DIRS:
        box = Scratch()
        try:
            here = box.path(folder)
            os.makedirs(here)
            if folder.endswith(".ssh"):
                box.write(os.path.join(folder, "id_rsa"), "PRIVATE KEY")
            result = run(box, DIR_SCRIPT, cwd=here)
            root = os.path.realpath(here)
            want = [line.format(root=root) for line in expected]
            got = result.stdout.decode(errors="replace").splitlines()[1:]
            check(got == want and result.returncode == 0, f"working dir {folder!r}: got {got}, want {want}")
        finally:
            box.close()


CASES = {
    "link_swap_read": case_link_swap_read,
    "link_swap_write": case_link_swap_write,
    "process_files": case_process_files,
    "link_chains": case_link_chains,
    "working_dir_names": case_working_dir_names,
}

if __name__ == "__main__":
    CASES[sys.argv[2]]()
    for message in failures:
        print("FAIL", message)
    if not failures:
        print("PASS", sys.argv[2])
    sys.exit(1 if failures else 0)
