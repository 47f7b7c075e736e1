#!/usr/bin/env bash
# Ingest rate of tarvex against nginx: both terminate the same mutually authenticated TLS 1.3
# with the same certificates and answer one byte per connection; tarvex also reads the ~1 KB
# document first and reconciles it with a NetBox stand-in afterwards. Prints both rates and
# their ratio (target: tarvex at least 0.9x nginx).
#
# Usage: scripts/bench-ingest.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/release, else build/default; it must hold the targets tarvex,
#   tarvex-load and netbox-standin (a build with tests). This script builds nothing.
# Environment: BENCH_CONCURRENCY (64), BENCH_DURATION (10 s), BENCH_ROUNDS (1; tarvex and nginx
#   alternate, the best rate of each counts), BENCH_CLIENT_THREADS (1).
# Loopback only; everything it starts is stopped on the way out, failures included.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
concurrency=${BENCH_CONCURRENCY:-64}
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-1}
client_threads=${BENCH_CLIENT_THREADS:-1}

# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"
bench_find_build "${1:-}"
bench_setup

ensure_nginx() {
  if [ -x /usr/sbin/nginx ] && [ -e "$nginx_stream_module" ]; then return; fi
  echo "bench: installing nginx and its stream module"
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: nginx is missing and installing it needs root" >&2
    exit 2
  fi
  # The package's own service is never started here: policy-rc.d refuses it for this install.
  local policy=/usr/sbin/policy-rc.d created=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    created=1
  fi
  local status=0
  { apt-get install -y --no-install-recommends nginx libnginx-mod-stream ||
    { apt-get update && apt-get install -y --no-install-recommends nginx libnginx-mod-stream; }; } \
    > "$work/apt.log" 2>&1 || status=$?
  if [ "$created" = 1 ]; then rm -f "$policy"; fi
  if [ "$status" -ne 0 ]; then
    echo "bench: apt-get failed; see below" >&2
    tail -20 "$work/apt.log" >&2
    exit 2
  fi
}

nginx_stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
DEBIAN_FRONTEND=noninteractive
export DEBIAN_FRONTEND
ensure_nginx

# nginx with its own configuration in the work directory: two workers like tarvex's two
# threads on this machine, TLS 1.3 only, client certificates required and verified against the
# same CA bundle, and one byte 0x00 as the whole answer. The NUL byte is written into the
# configuration as it is; nginx's quoted strings know no escape for it.
write_nginx_conf() {
  local port=$1
  {
    printf 'load_module %s;\n' "$nginx_stream_module"
    printf 'worker_processes %s;\n' "$(nproc)"
    printf 'pid %s/nginx.pid;\n' "$work"
    printf 'error_log %s/nginx-error.log alert;\n' "$work"
    printf 'events { worker_connections 16384; }\n'
    printf 'stream {\n  server {\n'
    printf '    listen 127.0.0.1:%s ssl backlog=4096;\n' "$port"
    printf '    ssl_certificate %s/server.pem;\n' "$pki"
    printf '    ssl_certificate_key %s/server.key;\n' "$pki"
    printf '    ssl_protocols TLSv1.3;\n'
    printf '    ssl_verify_client on;\n'
    printf '    ssl_client_certificate %s/client-ca.pem;\n' "$pki"
    printf '    ssl_verify_depth 3;\n'
    printf '    return "'
    printf '\0'
    printf '";\n  }\n}\n'
  } > "$work/nginx.conf"
}

run_tarvex_round() {
  local round=$1
  bench_start_tarvex
  local cpu0 nb0
  cpu0=$(bench_cpu_ticks "$tarvex_pid")
  nb0=$(bench_cpu_ticks "$standin_pid")
  "$load_bin" --port "$tarvex_port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
    --ca "$pki/ca.pem" --concurrency "$concurrency" --duration "$duration" \
    --threads "$client_threads" --label tarvex | tee "$work/tarvex-$round.out"
  echo "tarvex: CPU used: tarvex $(bench_cpu_seconds "$cpu0" "$(bench_cpu_ticks "$tarvex_pid")") s," \
    "NetBox stand-in $(bench_cpu_seconds "$nb0" "$(bench_cpu_ticks "$standin_pid")") s;" \
    "peak RSS $(bench_status_kib "$tarvex_pid" VmHWM) KiB"
  bench_stop_tarvex
  local errors
  errors=$(grep -c '\[ERROR\]\|\[WARNING\]' "$work/tarvex.log" || true)
  echo "tarvex: error and warning lines in its log: $errors"
  if [ "$errors" != 0 ]; then grep -m 3 '\[ERROR\]\|\[WARNING\]' "$work/tarvex.log" || true; fi
}

run_nginx_round() {
  local round=$1 port
  port=$(bench_free_port)
  write_nginx_conf "$port"
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" \
    -g 'daemon off;' > "$work/nginx.out" 2>&1 &
  nginx_pid=$!
  bench_track "$nginx_pid"
  bench_wait_listening "$port" "$nginx_pid" nginx
  local cpu0
  cpu0=$(bench_tree_cpu_ticks "$nginx_pid")
  "$load_bin" --port "$port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
    --ca "$pki/ca.pem" --concurrency "$concurrency" --duration "$duration" \
    --threads "$client_threads" --label nginx | tee "$work/nginx-$round.out"
  echo "nginx: CPU used: $(bench_cpu_seconds "$cpu0" "$(bench_tree_cpu_ticks "$nginx_pid")") s"
  bench_stop "$nginx_pid" nginx
  local errors
  errors=$(wc -l < "$work/nginx-error.log" 2>/dev/null || echo 0)
  echo "nginx: lines in its error log: $errors"
}

bench_start_standin

echo "bench: $(nproc) cores; load: $(cut -d' ' -f1-3 /proc/loadavg); concurrency $concurrency," \
  "$duration s per run, $rounds round(s)"
best_tarvex=0
best_nginx=0
for round in $(seq 1 "$rounds"); do
  run_tarvex_round "$round"
  r=$(bench_result "$work/tarvex-$round.out" rate)
  best_tarvex=$(awk -v a="$best_tarvex" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  run_nginx_round "$round"
  r=$(bench_result "$work/nginx-$round.out" rate)
  best_nginx=$(awk -v a="$best_nginx" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
done

ratio=$(awk -v t="$best_tarvex" -v n="$best_nginx" 'BEGIN { if (n > 0) printf "%.2f", t / n; else print "n/a" }')
verdict=$(awk -v t="$best_tarvex" -v n="$best_nginx" 'BEGIN { print (n > 0 && t >= 0.9 * n ? "met" : "missed") }')
echo
echo "ingest rate, best of $rounds: tarvex $best_tarvex, nginx $best_nginx documents acknowledged/s," \
  "ratio $ratio (target 0.90: $verdict)"
