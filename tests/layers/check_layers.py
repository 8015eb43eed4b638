#!/usr/bin/env python3
"""Checks that no dependency runs up a layer.

The layers, lowest first: runtime; front and host, each on the runtime alone;
cluster (on host and runtime), lsp (on the front end) and runner (a compiled
program's executable, on host and runtime); the driver on top. Three views are checked:

  includes  every #include "<folder>/..." in src/<layer>/ names an allowed folder;
  targets   the vorlu_* libraries a layer's CMake target links are allowed ones;
  symbols   every symbol a layer's archive uses and does not define itself is
            defined, if anywhere among the layers, in an allowed one.

Usage: check_layers.py SRC_DIR [LAYERS_FILE]
LAYERS_FILE has one line per layer library: "<layer> <archive> <linked;libraries>";
without it only the includes are checked.
"""
import re
import subprocess
import sys
from pathlib import Path

ALLOWED = {
    "runtime": {"runtime"},
    "front": {"front", "runtime"},
    "host": {"host", "runtime"},
    "cluster": {"cluster", "host", "runtime"},
    "lsp": {"lsp", "front", "runtime"},
    "runner": {"runner", "host", "runtime"},
    "driver": {"driver", "lsp", "cluster", "runner", "front", "host", "runtime"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def include_faults(src: Path) -> list[str]:
    faults = []
    for layer, allowed in ALLOWED.items():
        for path in sorted((src / layer).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".def"):
                continue
            for folder in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if folder in ALLOWED and folder not in allowed:
                    faults.append(f"{path.relative_to(src)} includes {folder}/, above {layer}/")
    return faults


def symbols(archive: str) -> tuple[set[str], set[str]]:
    """(defined, undefined) symbols of an archive, by their linker names."""
    out = subprocess.run(["nm", "-P", archive], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind not in ("N", "n", "?"):
            defined.add(name)
    return defined, undefined - defined


def link_faults(layers_file: Path) -> list[str]:
    rows = {}
    for line in layers_file.read_text().splitlines():
        if line.strip():
            layer, archive, *linked = line.split(" ", 2)
            rows[layer] = (archive, linked[0].split(";") if linked else [])
    faults = []
    for layer, (_, linked) in rows.items():
        for lib in linked:
            target = lib.removeprefix("vorlu_")
            if lib.startswith("vorlu_") and target in ALLOWED and target not in ALLOWED[layer]:
                faults.append(f"target vorlu_{layer} links {lib}, above {layer}/")
    tables = {layer: symbols(archive) for layer, (archive, _) in rows.items()}
    for layer, (_, undefined) in tables.items():
        for other, (defined, _) in tables.items():
            if other in ALLOWED[layer]:
                continue
            reached = sorted(undefined & defined)
            # Inline functions and templates are defined wherever they are used,
            # so a symbol the layer may define itself does not count.
            reached = [s for s in reached if not any(s in tables[a][0] for a in ALLOWED[layer] if a in tables)]
            if reached:
                shown = subprocess.run(["c++filt"], input="\n".join(reached[:5]), capture_output=True,
                                       text=True).stdout.split("\n")
                faults.append(f"{layer} uses {len(reached)} symbol(s) defined in {other}/, e.g. " +
                              "; ".join(s for s in shown if s))
    return faults


def main() -> int:
    src = Path(sys.argv[1])
    missing = [layer for layer in ALLOWED if not (src / layer).is_dir()]
    extra = [p.name for p in src.iterdir() if p.is_dir() and p.name not in ALLOWED]
    faults = [f"src/{name}/ is in no layer" for name in extra]
    faults += [f"src/{name}/ is missing" for name in missing]
    faults += include_faults(src)
    if len(sys.argv) > 2:
        faults += link_faults(Path(sys.argv[2]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
