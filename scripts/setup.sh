#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Idempotent: packages already present are not touched, and apt is not run at all
# when nothing is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libre2-dev libssl-dev
  googletest libgtest-dev
  python3 openssl
  unicode-data  # Unicode 15.0 data files: the security engine's table generator and its test oracle
)
if [[ "${VORLU_BENCH:-0}" == 1 ]]; then
  packages+=(hyperfine lua5.4 erlang-base)
  # Attack payload lists and word lists read in place by bench/security/corpus
  packages+=(wfuzz wapiti wamerican dirb)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "[setup] installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
