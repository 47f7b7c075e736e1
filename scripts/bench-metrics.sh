#!/usr/bin/env bash
# Whether serving metrics slows ingest: the ingest load of scripts/bench-ingest.sh against
# tarvex without --metrics and with --metrics scraped once a second, alternating, and the rate of
# each (target: with metrics within 3 % of without).
#
# Usage: scripts/bench-metrics.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/release, else build/default; it must hold tarvex, tarvex-load and
#   netbox-standin. This script builds nothing.
# Environment: BENCH_CONCURRENCY (64), BENCH_DURATION (10 s), BENCH_ROUNDS (3; the median rate
#   of each counts), BENCH_CLIENT_THREADS (1).
# Loopback only; everything it starts is stopped on the way out, failures included.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
concurrency=${BENCH_CONCURRENCY:-64}
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
client_threads=${BENCH_CLIENT_THREADS:-1}

# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"
bench_find_build "${1:-}"
bench_setup
bench_start_standin

# One scrape of /metrics on the port; the body's sample lines are counted to show it worked.
scrape() {
  local port=$1
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  grep -c '^tarvex_' <&3 || true
  exec 3<&-
}

# Runs the load once; with a metrics port, scrapes it every second meanwhile.
run_round() {
  local label=$1 metrics_port=${2:-}
  tarvex_args=()
  if [ -n "$metrics_port" ]; then tarvex_args=(--metrics "tcp://127.0.0.1:$metrics_port"); fi
  bench_start_tarvex
  local scraper=""
  if [ -n "$metrics_port" ]; then
    (
      n=0
      while :; do
        scrape "$metrics_port" > /dev/null || true
        n=$((n + 1))
        echo "$n" > "$work/scrapes"
        sleep 1
      done
    ) &
    scraper=$!
    bench_track "$scraper"
  fi
  "$load_bin" --port "$tarvex_port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
    --ca "$pki/ca.pem" --concurrency "$concurrency" --duration "$duration" \
    --threads "$client_threads" --label "$label" > "$work/$label.out"
  if [ -n "$scraper" ]; then
    kill "$scraper" 2>/dev/null || true
    wait "$scraper" 2>/dev/null || true
    echo "bench: $label: $(cat "$work/scrapes" 2>/dev/null || echo 0) scrapes," \
      "$(scrape "$metrics_port") tarvex_ samples in the last" >&2
  fi
  bench_stop_tarvex
  bench_result "$work/$label.out" rate
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "bench: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg); concurrency $concurrency," \
  "$duration s per run, $rounds round(s)"
plain=()
scraped=()
for round in $(seq 1 "$rounds"); do
  plain+=("$(run_round "plain-$round" | tail -1)")
  scraped+=("$(run_round "metrics-$round" "$(bench_free_port)" | tail -1)")
  echo "bench: round $round: without metrics ${plain[-1]}/s, with metrics ${scraped[-1]}/s"
done
p=$(printf '%s\n' "${plain[@]}" | median)
s=$(printf '%s\n' "${scraped[@]}" | median)
ratio=$(awk -v s="$s" -v p="$p" 'BEGIN { if (p > 0) printf "%.3f", s / p; else print "n/a" }')
verdict=$(awk -v s="$s" -v p="$p" 'BEGIN { print (p > 0 && s >= 0.97 * p ? "met" : "missed") }')
echo
echo "documents acknowledged/s, median of $rounds: without metrics $p, with metrics scraped every" \
  "second $s, ratio $ratio (target 0.97: $verdict)"
