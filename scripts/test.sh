#!/usr/bin/env bash
# Installs what is missing, builds tarvex and runs every test: in the optimised build, under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer; then gives every fuzz
# target a short run (about a minute in all).
# The tests labelled real-netbox run against a real NetBox: the one NB_URL and NB_TOKEN name, or
# else NetBox 3.1.11 from ../shared/netbox, brought up here in a state directory kept between
# runs (scripts/real-netbox.sh) and brought down when this script ends, however it ends. They run
# in the optimised build only: under the sanitizers they would test NetBox again, not tarvex.
# Set TARVEX_SKIP_SANITIZERS=1 to run only the optimised build while iterating locally.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

started=$(date +%s)
envfile=$PWD/build/real-netbox.env
trap 'bash scripts/real-netbox.sh down "$envfile" || true' EXIT
bash scripts/real-netbox.sh up "$envfile"
if [[ -f $envfile ]]; then
  set -a
  # shellcheck disable=SC1090
  source "$envfile"
  set +a
fi

jobs=$(nproc)
run_preset() {
  local preset=$1
  shift
  echo "==> ${preset}: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset default
if [[ "${TARVEX_SKIP_SANITIZERS:-0}" != 1 ]]; then
  run_preset asan -LE real-netbox
  run_preset tsan -LE real-netbox
  echo "==> fuzz: a short run of every target"
  bash scripts/fuzz.sh 7
fi
echo "==> all tests passed in $(( $(date +%s) - started )) s"
