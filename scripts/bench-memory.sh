#!/usr/bin/env bash
# tarvex's memory under many slow agents: holds N connections mid-upload (handshake done,
# length sent, body pending), prints tarvex's RSS before and while they are held, its peak RSS
# and the RSS per held connection, and how long one more agent waits for its acknowledgement
# meanwhile. Targets: at most 64 KiB per held connection, the extra agent within one second.
#
# Usage: scripts/bench-memory.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/release, else build/default; it must hold the targets tarvex,
#   tarvex-load and netbox-standin (a build with tests). This script builds nothing.
# Environment: BENCH_HOLD (5000 connections), BENCH_HANDSHAKES (64 handshakes at once while
#   opening them).
# Loopback only; everything it starts is stopped on the way out, failures included. The
# connections must all be open within tarvex's 20-second read deadline, which ends the oldest.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
hold=${BENCH_HOLD:-5000}
handshakes=${BENCH_HANDSHAKES:-64}

# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"
bench_find_build "${1:-}"
bench_setup
bench_start_standin
bench_start_tarvex

echo "bench: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg); holding $hold connections"
echo "tarvex: descriptor limit $(awk '/Max open files/ { print $4 }' "/proc/$tarvex_pid/limits")"
"$load_bin" --port "$tarvex_port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
  --ca "$pki/ca.pem" --hold "$hold" --concurrency "$handshakes" --pid "$tarvex_pid" \
  --label tarvex | tee "$work/hold.out"
bench_stop_tarvex

per=$(bench_result "$work/hold.out" per_conn_kib)
ack=$(bench_result "$work/hold.out" extra_ack_ms)
held=$(bench_result "$work/hold.out" held)
opened=$(bench_result "$work/hold.out" opened)
echo
echo "memory: $held of $opened still held when measured, $per KiB per held connection (target 64:" \
  "$(awk -v p="$per" 'BEGIN { print (p >= 0 && p <= 64 ? "met" : "missed") }')), peak RSS" \
  "$(bench_result "$work/hold.out" hwm_kib) KiB; extra agent acknowledged in $ack ms (target" \
  "1000: $(awk -v a="$ack" 'BEGIN { print (a != "failed" && a + 0 <= 1000 ? "met" : "missed") }'))"
