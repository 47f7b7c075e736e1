#!/usr/bin/env bash
# Ingest rate of tarvex against nginx on the same work: each server terminates the same mutually
# authenticated TLS 1.3 (P-256 client certificate verified against the same CA bundle) and
# answers one byte per connection; tarvex also reads the document first (no VMs by default, so
# nothing goes to NetBox). Four rows, each tarvex against nginx with the same session ticket
# setting: tickets on (tarvex's default, nginx's default) and off ("session_tickets": false,
# `ssl_session_tickets off`), each with a client that sets TCP_NODELAY (as tarvex-agent does)
# and with one that leaves Nagle's algorithm on (as most clients do, and then holds its
# document until the server acknowledges its last handshake flight). The eight runs alternate
# round by round; the median of the rounds counts. Then one agent at a time without TCP_NODELAY
# against tarvex and nginx without tickets: the latency a lone client sees.
#
# Prints for each server its rate and CPU per document (from /proc/<pid>/stat before and after
# each run), and per row tarvex's ratio to nginx (target 1.00): of the medians of the rates, and
# the median of each round's ratio, which the machine's slow and fast minutes move less (many
# short rounds, e.g. BENCH_ROUNDS=10 BENCH_DURATION=3, suit those best); CPU per document too.
#
# Usage: scripts/bench-ingest.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/release, else build/default; it must hold the targets tarvex,
#   tarvex-load and netbox-standin (a build with tests). This script builds nothing.
# Environment: BENCH_CONCURRENCY (16 agents), BENCH_DURATION (10 s a run), BENCH_ROUNDS (3),
#   BENCH_VMS (0: VMs per document), BENCH_CLIENT_THREADS (1), BENCH_LATENCY_DURATION (5 s: the
#   one-agent runs), BENCH_PIN (0; 1: each server on CPU 0 alone, nginx with one worker, the
#   client on CPU 1, to compare the work a server does on one core without the cost of running
#   on several at once).
#   BENCH_CRL (0; 1: both servers check client certificates against the same CRLs, the
#   intermediate's with 10,000 revoked serials, and each round also runs tarvex without them
#   (tickets on, TCP_NODELAY), for the cost of the check: its rate with the CRLs over without).
#   BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (e.g. 0,1 and 2-5): the servers on those CPUs (nginx
#   with a worker per CPU there, tarvex with its threads per allowed CPU), the client on others.
# On a larger machine, `taskset -c 0,1 scripts/bench-ingest.sh` measures what two cores give:
#   nproc (nginx's workers) and tarvex's threads both follow the CPUs the process may use.
# Loopback only; everything it starts is stopped on the way out, failures included.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
concurrency=${BENCH_CONCURRENCY:-16}
duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
doc_vms=${BENCH_VMS:-0}
client_threads=${BENCH_CLIENT_THREADS:-1}
pin=${BENCH_PIN:-0}
crl=${BENCH_CRL:-0}
latency_duration=${BENCH_LATENCY_DURATION:-5}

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

nginx_workers=$(nproc)
bench_server_cpus=()
client_cpus=()
pin_note=
if [ "$pin" = 1 ]; then
  if [ "$(nproc)" -lt 2 ]; then echo "bench: BENCH_PIN=1 needs two cores" >&2; exit 2; fi
  nginx_workers=1
  bench_server_cpus=(taskset -c 0)
  client_cpus=(taskset -c 1)
  pin_note="; servers on CPU 0, the client on CPU 1"
elif [ -n "${BENCH_SERVER_CPUS:-}" ]; then
  bench_server_cpus=(taskset -c "$BENCH_SERVER_CPUS")
  nginx_workers=$(taskset -c "$BENCH_SERVER_CPUS" nproc)
  if [ -n "${BENCH_CLIENT_CPUS:-}" ]; then client_cpus=(taskset -c "$BENCH_CLIENT_CPUS"); fi
  pin_note="; servers on CPUs $BENCH_SERVER_CPUS ($nginx_workers), the client on ${BENCH_CLIENT_CPUS:-any}"
fi

# nginx with its own configuration in the work directory: a worker per core like tarvex's
# threads on this machine (one when pinned), TLS 1.3 only, client certificates required and
# verified against the same CA bundle, and one byte 0x00 as the whole answer. The NUL byte is
# written into the configuration as it is; nginx's quoted strings know no escape for it. The
# second argument, "off", turns session tickets off.
write_nginx_conf() {
  local port=$1 tickets=$2
  {
    printf 'load_module %s;\n' "$nginx_stream_module"
    printf 'worker_processes %s;\n' "$nginx_workers"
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
    if [ "$tickets" = off ]; then printf '    ssl_session_tickets off;\n'; fi
    if [ "$crl" = 1 ]; then printf '    ssl_crl %s/client-crl.pem;\n' "$pki"; fi
    printf '    return "'
    printf '\0'
    printf '";\n  }\n}\n'
  } > "$work/nginx.conf"
}

# CPU per document in ms: clock ticks used over documents acknowledged. The ticks cover the whole
# load run, so the documents are those of the warm-up too (all_acked).
cpu_per_doc() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.3f", t * 1000 / hz / n; else print "n/a" }'
}

# One run of the load against a port, with the client's TCP_NODELAY "on" or "off": its output
# goes to $work/<label>-<round>.out. A fifth argument "lone" runs one agent on one thread for
# BENCH_LATENCY_DURATION instead.
run_load() {
  local port=$1 label=$2 round=$3 nodelay=$4 agents=$concurrency threads=$client_threads
  local seconds=$duration
  if [ "${5:-}" = lone ]; then agents=1 threads=1 seconds=$latency_duration; fi
  ${client_cpus[@]+"${client_cpus[@]}"} "$load_bin" --port "$port" \
    --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
    --ca "$pki/ca.pem" --vms "$doc_vms" --concurrency "$agents" --duration "$seconds" \
    --threads "$threads" --nodelay "$nodelay" --label "$label" | tee "$work/$label-$round.out"
}

# Appends "rate ms_per_document" of one run to $work/<label>.results.
record() {
  local label=$1 round=$2 ticks=$3 rate cpu
  rate=$(bench_result "$work/$label-$round.out" rate)
  cpu=$(cpu_per_doc "$ticks" "$(bench_result "$work/$label-$round.out" all_acked)")
  echo "$rate $cpu" >> "$work/$label.results"
  echo "$label: CPU per document $cpu ms"
}

# tarvex with session tickets "on" or "off", against a client with TCP_NODELAY "on" or "off",
# recorded under the label given; with the CRLs under BENCH_CRL=1 unless the label is
# "tarvex-no-crl".
run_tarvex_round() {
  local round=$1 label=$2 tickets=$3 nodelay=$4 mode=${5:-}
  tarvex_tls_config=$pki/tls.json
  if [ "$crl" = 1 ] && [ "$label" != tarvex-no-crl ]; then tarvex_tls_config=$pki/tls-crl.json; fi
  if [ "$tickets" = off ]; then
    sed 's/}$/,"session_tickets":false}/' "$tarvex_tls_config" > "$work/tls-$label.json"
    tarvex_tls_config=$work/tls-$label.json
  fi
  bench_start_tarvex
  local cpu0 nb0 ticks
  cpu0=$(bench_cpu_ticks "$tarvex_pid")
  nb0=$(bench_cpu_ticks "$standin_pid")
  run_load "$tarvex_port" "$label" "$round" "$nodelay" "$mode"
  ticks=$(($(bench_cpu_ticks "$tarvex_pid") - cpu0))
  echo "$label: CPU used: tarvex $(bench_cpu_seconds 0 "$ticks") s," \
    "NetBox stand-in $(bench_cpu_seconds "$nb0" "$(bench_cpu_ticks "$standin_pid")") s;" \
    "peak RSS $(bench_status_kib "$tarvex_pid" VmHWM) KiB"
  record "$label" "$round" "$ticks"
  bench_stop_tarvex
  local errors
  errors=$(grep -c '\[ERROR\]\|\[WARNING\]' "$work/tarvex.log" || true)
  echo "$label: error and warning lines in its log: $errors"
  if [ "$errors" != 0 ]; then grep -m 3 '\[ERROR\]\|\[WARNING\]' "$work/tarvex.log" || true; fi
}

# nginx with session tickets "on" (its default) or "off", against a client with TCP_NODELAY
# "on" or "off", recorded under the label given.
run_nginx_round() {
  local round=$1 label=$2 tickets=$3 nodelay=$4 mode=${5:-} port ticks
  port=$(bench_free_port)
  write_nginx_conf "$port" "$tickets"
  : > "$work/nginx-error.log"
  ${bench_server_cpus[@]+"${bench_server_cpus[@]}"} /usr/sbin/nginx -p "$work" \
    -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' > "$work/nginx.out" 2>&1 &
  nginx_pid=$!
  bench_track "$nginx_pid"
  bench_wait_listening "$port" "$nginx_pid" nginx
  local cpu0
  cpu0=$(bench_tree_cpu_ticks "$nginx_pid")
  run_load "$port" "$label" "$round" "$nodelay" "$mode"
  ticks=$(($(bench_tree_cpu_ticks "$nginx_pid") - cpu0))
  echo "$label: CPU used: $(bench_cpu_seconds 0 "$ticks") s"
  record "$label" "$round" "$ticks"
  bench_stop "$nginx_pid" nginx
  local errors
  errors=$(wc -l < "$work/nginx-error.log" 2>/dev/null || echo 0)
  echo "$label: lines in its error log: $errors"
}

# The median of one column of a results file.
median() {
  sort -g -k "$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    if (NR == 0) { print 0; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v t="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.3f", t / n; else print "n/a" }'; }

# The median over rounds of tarvex's figure in column 1 (rate) or 2 (CPU) over nginx's in the
# same round. Rounds run side by side in time, so this cancels the machine's slow and fast
# minutes, which move all three servers alike and can last longer than a whole run.
paired() {
  paste -d' ' "$work/$3.results" "$work/$1.results" |
    awk -v c="$2" '$(c + 2) > 0 { printf "%.3f\n", $c / $(c + 2) }' > "$work/paired"
  if [ -s "$work/paired" ]; then median "$work/paired" 1; else echo n/a; fi
}
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r != "n/a" && r >= g ? "met" : "missed") }'; }

bench_start_standin

# The four rows: session tickets of both servers, and the client's TCP_NODELAY.
rows=("on on" "on off" "off on" "off off")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: $(nproc) cores; load average $load_before; $concurrency agents, $doc_vms VMs a" \
  "document, $duration s a run, $rounds round(s)$pin_note"
if [ "$crl" = 1 ]; then
  echo "bench: both servers check client certificates against client-crl.pem (10,000 revoked" \
    "serials); tarvex-no-crl is tarvex without it"
fi
for round in $(seq 1 "$rounds"); do
  if [ "$crl" = 1 ]; then run_tarvex_round "$round" tarvex-no-crl on on; fi
  for row in "${rows[@]}"; do
    read -r tickets nodelay <<< "$row"
    run_tarvex_round "$round" "tarvex-tickets-$tickets-nodelay-$nodelay" "$tickets" "$nodelay"
    run_nginx_round "$round" "nginx-tickets-$tickets-nodelay-$nodelay" "$tickets" "$nodelay"
  done
done
# One agent at a time, without TCP_NODELAY, against both servers without tickets.
run_tarvex_round 1 tarvex-lone off off lone
run_nginx_round 1 nginx-lone off off lone

echo
echo "ingest, median of $rounds round(s); load average before $load_before, after" \
  "$(cut -d' ' -f1-3 /proc/loadavg):"
printf '  %-8s %-12s %14s %10s %14s %10s %8s %8s %8s\n' tickets TCP_NODELAY "tarvex docs/s" \
  "ms CPU" "nginx docs/s" "ms CPU" ratio paired "CPU"
for row in "${rows[@]}"; do
  read -r tickets nodelay <<< "$row"
  t=tarvex-tickets-$tickets-nodelay-$nodelay
  n=nginx-tickets-$tickets-nodelay-$nodelay
  t_rate=$(median "$work/$t.results" 1)
  n_rate=$(median "$work/$n.results" 1)
  t_cpu=$(median "$work/$t.results" 2)
  n_cpu=$(median "$work/$n.results" 2)
  r=$(ratio "$t_rate" "$n_rate")
  p=$(paired "$n" 1 "$t")
  printf '  %-8s %-12s %14s %10s %14s %10s %8s %8s %8s  (target 1.00: %s)\n' "$tickets" \
    "$nodelay" "$t_rate" "$t_cpu" "$n_rate" "$n_cpu" "$r" "$p" "$(ratio "$t_cpu" "$n_cpu")" \
    "$(verdict "$p" 1.0)"
done
echo "  ratio: tarvex's rate over nginx's (medians); paired: the median of each round's ratio;" \
  "CPU: CPU per document, tarvex's over nginx's"
echo "one agent at a time, no TCP_NODELAY, no tickets: latency to the acknowledgement p50" \
  "$(bench_result "$work/tarvex-lone-1.out" p50_ms) ms, p99" \
  "$(bench_result "$work/tarvex-lone-1.out" p99_ms) ms ($(bench_result "$work/tarvex-lone-1.out" rate)" \
  "documents/s) for tarvex; p50 $(bench_result "$work/nginx-lone-1.out" p50_ms) ms, p99" \
  "$(bench_result "$work/nginx-lone-1.out" p99_ms) ms ($(bench_result "$work/nginx-lone-1.out" rate)" \
  "documents/s) for nginx"
if [ "$crl" = 1 ]; then
  t=tarvex-tickets-on-nodelay-on
  t_rate=$(median "$work/$t.results" 1)
  t_cpu=$(median "$work/$t.results" 2)
  c_rate=$(median "$work/tarvex-no-crl.results" 1)
  c_cpu=$(median "$work/tarvex-no-crl.results" 2)
  printf '  %-24s %10s documents/s  %8s ms CPU per document\n' "tarvex without CRLs" "$c_rate" \
    "$c_cpu"
  echo "  tarvex with / without CRLs (tickets on, TCP_NODELAY): rate $(ratio "$t_rate" "$c_rate")," \
    "paired by round $(paired tarvex-no-crl 1 "$t"); CPU per document $(ratio "$t_cpu" "$c_cpu")," \
    "paired $(paired tarvex-no-crl 2 "$t") (target: rate at least 0.97)"
fi
