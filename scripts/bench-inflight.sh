#!/usr/bin/env bash
# tarvex's memory when many agents send large documents at once: N agents (one client
# certificate) each send a document of SIZE MiB at the same moment; prints tarvex's peak RSS,
# how many were acknowledged and how many were closed without an acknowledgement (no room among
# the documents in flight within their 10 seconds for the acknowledgement). The bound is tarvex's --inflight.
#
# Usage: scripts/bench-inflight.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/release, else build/default; it must hold the targets tarvex,
#   tarvex-load and netbox-standin (a build with tests). This script builds nothing.
# Environment: BENCH_AGENTS (12), BENCH_SIZE_MIB (250), BENCH_INFLIGHT (tarvex's --inflight;
#   unset: its default, 1GiB), BENCH_TARVEX (another tarvex binary to measure, e.g. an older
#   build, with the same load tool and stand-in).
# Needs about agents x size of memory in the load tool's peer buffers and up to the bound plus
# the overhead in tarvex. Loopback only; everything it starts is stopped on the way out.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
agents=${BENCH_AGENTS:-12}
size=${BENCH_SIZE_MIB:-250}

# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"
bench_find_build "${1:-}"
if [ -n "${BENCH_TARVEX:-}" ]; then tarvex_bin=$BENCH_TARVEX; fi
tarvex_args=()
if [ -n "${BENCH_INFLIGHT:-}" ]; then tarvex_args+=(--inflight "$BENCH_INFLIGHT"); fi
bench_setup
bench_start_standin
bench_start_tarvex

echo "bench: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg); $agents agents of $size MiB;" \
  "tarvex ${tarvex_args[*]:-(default --inflight)}"
"$load_bin" --port "$tarvex_port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
  --ca "$pki/ca.pem" --flood "$agents" --size "$size" --timeout 60 --pid "$tarvex_pid" \
  --label tarvex | tee "$work/flood.out"
grep -c 'found no room in the memory for documents in flight' "$work/tarvex.log" |
  sed 's/^/tarvex: "found no room" warnings: /' || true
bench_stop_tarvex

echo
echo "memory: peak RSS $(bench_result "$work/flood.out" hwm_kib) KiB with $agents agents of" \
  "$size MiB; $(bench_result "$work/flood.out" acked) acknowledged," \
  "$(bench_result "$work/flood.out" refused) not"
