#!/usr/bin/env python3
"""Checks that no dependency runs up a layer.

The layers, lowest first: runtime; front and host, each on the runtime alone;
cluster (on host and runtime) and lsp (on the front end); launch, which joins
front, host and runtime, and runner (a compiled program's executable, on host
and runtime); the driver on top. Three views are checked:

  includes  every #include in src/<layer>/ of a file in src/ names an allowed folder;
  targets   the vorlu_* libraries a layer's CMake target links are allowed ones;
  symbols   every symbol a layer's library (or executable's objects) uses and
            does not define itself is defined, if anywhere among the layers,
            in an allowed one.

Usage: check_layers.py SRC_DIR LAYERS_FILE
LAYERS_FILE has one line per layer: "<layer> <archive or objects;...> <linked;libraries>".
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
    "launch": {"launch", "front", "host", "runtime"},
    "runner": {"runner", "host", "runtime"},
    "driver": {"driver", "launch", "lsp", "cluster", "runner", "front", "host", "runtime"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)


def included_layer(src: Path, path: Path, name: str) -> str | None:
    """The folder of src/ an include names: "host/x.hpp" and <host/x.hpp>
    through the include path src/, "../host/x.hpp" from the including file's
    folder."""
    if name.startswith("."):
        resolved = (path.parent / name).resolve()
        if not resolved.is_relative_to(src.resolve()):
            return None
        parts = resolved.relative_to(src.resolve()).parts
    else:
        parts = Path(name).parts
    return parts[0] if len(parts) > 1 else None


def include_faults(src: Path) -> list[str]:
    faults = []
    for layer, allowed in ALLOWED.items():
        for path in sorted((src / layer).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".def", ".inc"):
                continue
            for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
                folder = included_layer(src, path, name)
                if folder in ALLOWED and folder not in allowed:
                    faults.append(f"{path.relative_to(src)} includes {name}, above {layer}/")
    return faults


def symbols(files: list[str]) -> tuple[set[str], set[str]]:
    """(defined, undefined) symbols of archives and object files together, by
    their linker names."""
    out = subprocess.run(["nm", "-P", *files], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind in ("U", "w", "v"):  # undefined, and weak undefined
            undefined.add(name)
        elif kind not in ("N", "n", "?"):
            defined.add(name)
    return defined, undefined - defined


def read_rows(layers_file: Path) -> dict[str, tuple[list[str], list[str]]]:
    """Layer -> (its archive or object files, the libraries its target links)."""
    rows = {}
    for line in layers_file.read_text().splitlines():
        if line.strip():
            layer, files, *linked = line.split(" ", 2)
            rows[layer] = (files.split(";"), [lib for lib in linked[0].split(";") if lib] if linked else [])
    return rows


def link_faults(layers_file: Path) -> list[str]:
    rows = read_rows(layers_file)
    faults = [f"{layer} is no layer" for layer in rows if layer not in ALLOWED]
    rows = {layer: row for layer, row in rows.items() if layer in ALLOWED}
    for layer, (_, linked) in rows.items():
        for lib in linked:
            target = lib.removeprefix("vorlu_")
            if lib.startswith("vorlu_") and target in ALLOWED and target not in ALLOWED[layer]:
                faults.append(f"the target of {layer}/ links {lib}, above {layer}/")
    tables = {layer: symbols(files) for layer, (files, _) in rows.items()}
    for layer, (_, undefined) in tables.items():
        for other, (defined, _) in tables.items():
            if other in ALLOWED[layer]:
                continue
            reached = sorted(undefined & defined)
            # Inline functions and templates are defined wherever they are used,
            # so a symbol that a layer it may use defines as well does not count.
            reached = [s for s in reached if not any(s in tables[a][0] for a in ALLOWED[layer] if a in tables)]
            if reached:
                shown = subprocess.run(["c++filt"], input="\n".join(reached[:5]), capture_output=True,
                                       text=True).stdout.split("\n")
                faults.append(f"{layer} uses {len(reached)} symbol(s) defined in {other}/, e.g. " +
                              "; ".join(s for s in shown if s))
    return faults


def main() -> int:
    src, layers_file = Path(sys.argv[1]), Path(sys.argv[2])
    missing = [layer for layer in ALLOWED if not (src / layer).is_dir()]
    extra = [p.name for p in src.iterdir() if p.is_dir() and p.name not in ALLOWED]
    faults = [f"src/{name}/ is in no layer" for name in extra]
    faults += [f"src/{name}/ is missing" for name in missing]
    faults += include_faults(src) + link_faults(layers_file)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
