#!/usr/bin/env python3
"""Picks a small set of inputs that keeps most of a fuzz corpus's coverage.

Usage: pick_corpus.py <fuzz binary> <out dir> <max files> <corpus dir>...

Runs the binary's merge over the corpora with a control file, reads the
features each input adds, and copies a greedy cover (the input adding the most
features not yet covered, then the next) of at most <max files> inputs to
<out dir>. Prints the share of features kept.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main() -> int:
    binary, out_dir, limit, corpora = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, "control")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        merged = os.path.join(tmp, "merged")
        os.makedirs(merged)
        subprocess.run([binary, "-merge=1", "-close_fd_mask=3", f"-merge_control_file={control}", merged, *corpora],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = open(control).read().split("\n")
        count = int(lines[0])
        files = lines[2:2 + count]
        features = {}
        for line in lines[2 + count:]:
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "FT":
                features[int(parts[1])] = set(map(int, parts[2:]))
    everything = set().union(*features.values()) if features else set()
    covered, chosen = set(), []
    while len(chosen) < limit:
        best = max(features, key=lambda i: len(features[i] - covered), default=None)
        if best is None or not features[best] - covered:
            break
        covered |= features.pop(best)
        chosen.append(files[best])
    os.makedirs(out_dir, exist_ok=True)
    for path in chosen:
        shutil.copy(path, os.path.join(out_dir, os.path.basename(path)))
    share = 100.0 * len(covered) / max(1, len(everything))
    print(f"{len(chosen)} inputs keep {len(covered)} of {len(everything)} features ({share:.1f}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
