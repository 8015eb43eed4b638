#!/usr/bin/env python3
"""The layer check against small made-up trees: a clean one passes, and each
way of reaching up a layer (an include spelt three ways, a CMake link, a
linked symbol) is reported.

Usage: check_layers_test.py CHECK_LAYERS_PY CXX AR
"""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECK, CXX, AR = sys.argv[1:4]
LAYERS = ["runtime", "front", "host", "cluster", "lsp", "launch", "runner", "driver"]

# One archive per library layer: host calls the runtime (allowed); the
# "reaching" runtime also calls into the host.
RUNTIME = "int runtime_value() { return 1; }\n"
RUNTIME_REACHING = "int host_value();\nint runtime_value() { return host_value(); }\n"
HOST = "int runtime_value();\nint host_value() { return runtime_value() + 1; }\n"


def archive(work: Path, name: str, source: str) -> str:
    cpp, obj, lib = work / f"{name}.cpp", work / f"{name}.o", work / f"lib{name}.a"
    cpp.write_text(source)
    subprocess.run([CXX, "-c", str(cpp), "-o", str(obj)], check=True)
    lib.unlink(missing_ok=True)
    subprocess.run([AR, "rcs", str(lib), str(obj)], check=True)
    return str(lib)


def run_check(work: Path, includes: dict[str, str], runtime_source: str, runtime_links: str) -> tuple[int, str]:
    src = work / "src"
    for layer in LAYERS:
        (src / layer / "actors").mkdir(parents=True, exist_ok=True)
        for path in (src / layer).rglob("*.cpp"):
            path.unlink()
        (src / layer / "plain.cpp").write_text('#include "runtime/value.hpp"\n#include <vector>\n')
    for relative, text in includes.items():
        (src / relative).write_text(text)
    rows = [f"runtime {archive(work, 'runtime', runtime_source)} {runtime_links}",
            f"host {archive(work, 'host', HOST)} vorlu_runtime"]
    (work / "layers.txt").write_text("\n".join(rows) + "\n")
    done = subprocess.run([sys.executable, CHECK, str(src), str(work / "layers.txt")], capture_output=True, text=True)
    return done.returncode, done.stdout


def main() -> int:
    failures = []

    def expect(name: str, result: tuple[int, str], status: int, lines: list[str]) -> None:
        code, out = result
        if code != status or sorted(out.splitlines()) != sorted(lines):
            failures.append(f"{name}: status {code}, reported:\n{out}expected status {status}:\n" + "\n".join(lines))

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        allowed = {"host/calls.cpp": '#include "runtime/vm.hpp"\n',
                   "runtime/actors/core.cpp": '#include "../vm.hpp"\n#include "actors/core.hpp"\n',
                   "driver/main.cpp": '#include "launch/run.hpp"\n#include <host/output.hpp>\n'}
        expect("clean tree", run_check(work, allowed, RUNTIME, "Threads::Threads"), 0, [])

        reaching = {"runtime/vm.cpp": '#include "host/sockets.hpp"\n',
                    "runtime/actors/core.cpp": '#include "../../front/ast.hpp"\n',
                    "front/parser.cpp": '#  include <launch/run.hpp>\n'}
        expect("includes", run_check(work, reaching, RUNTIME, "Threads::Threads"), 1, [
            "runtime/vm.cpp includes host/sockets.hpp, above runtime/",
            "runtime/actors/core.cpp includes ../../front/ast.hpp, above runtime/",
            "front/parser.cpp includes launch/run.hpp, above front/",
        ])

        expect("a CMake link", run_check(work, allowed, RUNTIME, "Threads::Threads;vorlu_host"), 1, [
            "the target of runtime/ links vorlu_host, above runtime/",
        ])

        expect("a linked symbol", run_check(work, allowed, RUNTIME_REACHING, "Threads::Threads"), 1, [
            "runtime uses 1 symbol(s) defined in host/, e.g. host_value()",
        ])

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
