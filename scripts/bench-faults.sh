#!/usr/bin/env bash
# A fleet reporting at once while NetBox misbehaves: many agents, each document with tens of
# VMs, against the NetBox stand-in answering some requests with 5xx, resetting some connections
# and never answering others (longer than tarvex's request time limit). Afterwards tarvex must
# still be up, its memory back near where it started, and every acknowledged document
# accounted for: applied, or with each failing VM logged. Prints the counts that show it.
#
# Usage: scripts/bench-faults.sh [BUILD_DIR]
#   BUILD_DIR as for scripts/bench-ingest.sh (tarvex, tarvex-load and netbox-standin).
# Environment: BENCH_AGENTS (200), BENCH_VMS (20 per document), BENCH_DURATION (40 s of
#   reporting), BENCH_PAUSE_MS (15000 between one agent's documents), BENCH_FAULTS
#   ("503:3 500:1 reset:2 hang:0.2", percent of NetBox requests), BENCH_SETTLE (300 s at most
#   for the last documents to finish).
# Exits 1 when a check fails. Loopback only; everything started is stopped on the way out.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
agents=${BENCH_AGENTS:-200}
bench_vms=${BENCH_VMS:-20}
duration=${BENCH_DURATION:-40}
pause_ms=${BENCH_PAUSE_MS:-15000}
faults=${BENCH_FAULTS:-503:3 500:1 reset:2 hang:0.2}
settle=${BENCH_SETTLE:-300}

# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"
bench_find_build "${1:-}"
bench_setup

standin_args=(--threads 2)
for f in $faults; do standin_args+=(--fault "$f"); done
bench_start_standin
tarvex_args=(-d)
bench_start_tarvex

count() { grep -c -- "$1" "$work/tarvex.log" || true; }
fds() { find "/proc/$tarvex_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

sleep 1
rss_start=$(bench_status_kib "$tarvex_pid" VmRSS)
fds_start=$(fds)
echo "bench: $(nproc) cores; $agents agents x $bench_vms VMs, one document each per" \
  "$((pause_ms / 1000)) s for $duration s; NetBox faults (percent of requests): $faults"
echo "tarvex at start: RSS $rss_start KiB, $fds_start open descriptors"

"$load_bin" --port "$tarvex_port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" --ca "$pki/ca.pem" \
  --vms "$bench_vms" --concurrency "$agents" --duration "$duration" --warmup 0 --pause "$pause_ms" \
  --timeout 30 --label tarvex | tee "$work/load.out"
acked=$(bench_result "$work/load.out" acked)
rss_loaded=$(bench_status_kib "$tarvex_pid" VmRSS)

# Every acknowledged document ends in one of two lines; wait for the last of them.
started=0 done_ok=0 done_failed=0
for _ in $(seq 1 "$settle"); do
  started=$(count 'Updating [0-9]* VMs for hypervisor')
  done_ok=$(count 'Finished handling connection')
  done_failed=$(count 'Received error when updating VMs from')
  if [ "$started" -ge "$acked" ] && [ $((done_ok + done_failed)) -ge "$started" ]; then break; fi
  sleep 1
done
sleep 2
rss_end=$(bench_status_kib "$tarvex_pid" VmRSS)
hwm=$(bench_status_kib "$tarvex_pid" VmHWM)
fds_end=$(fds)
failed_vms=$(count 'Received error updating VM ')
refused_vms=$(count 'Received HTTP error (')
vm_lines_in_reports=$(awk '/Received error when updating VMs from/ { n++ } END { print n + 0 }' "$work/tarvex.log")
timeouts=$(grep 'Received error updating VM ' "$work/tarvex.log" | grep -c 'timeout\|timed out' || true)
resets=$(grep 'Received error updating VM ' "$work/tarvex.log" | grep -c 'reset\|end of stream\|EOF' || true)
up=yes
kill -0 "$tarvex_pid" 2>/dev/null || up=no

echo
echo "documents: acknowledged $acked, fanned out $started, applied in full $done_ok," \
  "with failing VMs $done_failed"
echo "VMs: $((started * bench_vms)) reconciled; failed and logged: $refused_vms refused by NetBox" \
  "(5xx), $failed_vms by a failed request ($resets reset or closed, $timeouts over the time limit)"
echo "tarvex: up $up; RSS start $rss_start KiB, right after the load $rss_loaded KiB," \
  "settled $rss_end KiB, peak $hwm KiB; descriptors $fds_start before, $fds_end after"
bench_stop "$standin_pid" netbox-standin
echo "NetBox stand-in: $(grep -m 1 '^requests ' "$work/standin.out" || echo 'requests ?')"
bench_stop_tarvex
echo "tarvex: $(count '\[ERROR\]') error lines, $vm_lines_in_reports document reports"

status=0
check() { if ! eval "$1"; then echo "CHECK FAILED: $2"; status=1; fi; }
check '[ "$up" = yes ]' "tarvex is up after the load"
check '[ "$started" -ge "$acked" ]' "every acknowledged document was fanned out"
check '[ $((done_ok + done_failed)) -eq "$started" ]' "every document finished"
check '[ $((failed_vms + refused_vms)) -gt 0 ] || [ -z "$faults" ]' "the faults made VMs fail (and they were logged)"
# The NetBox client keeps up to 16 idle keep-alive connections for the next document.
check '[ "$fds_end" -le $((fds_start + 16)) ]' "no descriptor left open beyond the NetBox pool"
check '[ "$rss_end" -le $((rss_start * 3 / 2 + 8192)) ]' "RSS back near its start"
exit "$status"
