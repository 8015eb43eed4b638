#!/usr/bin/env bash
# Runs a Vorlu command, installing dependencies and building on first use:
#   scripts/vorlu.sh launch examples/hello.vrl
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh"
exec "${VORLU_BUILD_DIR:-$root/build}/vorlu" "$@"
