#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a while.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 600); TARGETs default to all. Each target starts from its seed
# corpus in fuzz/corpus/<target>/ and keeps what it learns in build/fuzz/work/<target>/; an
# input that fails lands in build/fuzz/artifacts/<target>/ and the script exits 1. Copy such an
# input into fuzz/corpus/<target>/ once it is fixed: the ordinary test runs replay that corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
all=(vmlist tls_json tls_yaml tls_toml tls_xml pem cli netbox_reply domxml)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
printf '%-14s %10s %10s %8s %6s %8s\n' target seconds execs exec/s cov corpus
for t in "${targets[@]}"; do
  work=build/fuzz/work/$t artifacts=build/fuzz/artifacts/$t/
  mkdir -p "$work" "$artifacts"
  log=build/fuzz/$t.log
  # -timeout: an input that takes 10 s is a hang; -max_len covers whole certificate chains.
  if build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    :
  else
    failed+=("$t")
  fi
  runs=$(grep -oP '^stat::number_of_executed_units:\s*\K\d+' "$log" || echo 0)
  took=$(grep -oP '^stat::average_exec_per_sec:\s*\K\d+' "$log" || echo 0)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -oP 'cov: \K\d+' <<<"$last" || echo 0)
  corp=$(grep -oP 'corp: \K\d+' <<<"$last" || echo 0)
  printf '%-14s %10s %10s %8s %6s %8s\n' "$t" "$seconds" "$runs" "$took" "$cov" "$corp"
done
if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "==> fuzz_$t failed; its log (build/fuzz/$t.log) ends:" >&2
    tail -40 "build/fuzz/$t.log" >&2
  done
  exit 1
fi
