#!/usr/bin/env bash
# Installs what is missing, builds tarvex and runs every test: in the optimised build, under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer; then gives every fuzz
# target a short run (about a minute in all).
# Set TARVEX_SKIP_SANITIZERS=1 to run only the optimised build while iterating locally.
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
  run_preset tsan
  echo "==> fuzz: a short run of every target"
  bash scripts/fuzz.sh 7
fi
