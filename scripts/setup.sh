#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent: packages already present are not touched, and apt is not run at all
# when nothing is missing.
#   VORLU_TEST=1   also what the test command needs beyond the build: the NATS
#                  server that the cluster tests start, node and npm, and the
#                  packages pinned in editors/vscode/package-lock.json (the
#                  grammar-test tool, the language client and its protocol
#                  library; npm ci, again only when the lock file changed)
#   VORLU_BENCH=1  also the benchmark peers and tools, and the security corpus lists
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ cmake ninja-build pkg-config
  libre2-dev libssl-dev
  nlohmann-json3-dev  # JSON for the language server's messages (header-only)
  googletest libgtest-dev
  python3 openssl
  unicode-data  # Unicode 15.0 data files: the security engine's table generator and its test oracle
)
if [[ "${VORLU_TEST:-0}" == 1 ]]; then
  packages+=(nats-server)
fi
if [[ "${VORLU_TEST:-0}" == 1 ]] && ! { command -v node && command -v npm; } >/dev/null; then
  # Checked by command, not by package: a node from elsewhere brings its own npm.
  packages+=(nodejs npm)
fi
if [[ "${VORLU_TEST:-0}" == 1 ]]; then
  packages+=(binutils)  # readelf: a compiled program has no dynamic section
  packages+=(man-db)    # man -l renders docs/vorlu.1 in the help test
fi
if [[ "${VORLU_BENCH:-0}" == 1 ]]; then
  packages+=(hyperfine lua5.4 erlang-base)
  packages+=(time)  # /usr/bin/time: peak memory of a compile (bench/compile)
  # Attack payload lists and word lists read in place by bench/security/corpus
  packages+=(wfuzz wapiti wamerican dirb)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "[setup] installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ "${VORLU_TEST:-0}" == 1 ]]; then
  # The npm packages, at the versions of the lock file. The stamp holds the
  # lock file's hash, so a second run costs nothing.
  vscode="$root/editors/vscode"
  stamp="$vscode/node_modules/.vorlu-lock.sha256"
  want=$(sha256sum "$vscode/package-lock.json" | cut -d' ' -f1)
  if [[ "$(cat "$stamp" 2>/dev/null)" != "$want" ]]; then
    echo "[setup] npm ci in editors/vscode"
    (cd "$vscode" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$want" >"$stamp"
  fi
fi
