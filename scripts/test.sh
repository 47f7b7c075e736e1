#!/usr/bin/env bash
# Installs what is missing, builds tarvex and runs every test: once in the optimised build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer.
# Set TARVEX_SKIP_SANITIZERS=1 to skip the sanitizer pass while iterating locally.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_preset() {
  local preset=$1
  echo "==> ${preset}: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

run_preset default
if [[ "${TARVEX_SKIP_SANITIZERS:-0}" != 1 ]]; then
  run_preset asan
fi
