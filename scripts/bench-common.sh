#!/usr/bin/env bash
# Shared by scripts/bench-ingest.sh and scripts/bench-memory.sh (sourced, not run): finding
# the built programs, a work directory with fresh certificates, starting the NetBox stand-in and
# tarvex on loopback, and stopping everything that was started, whatever happens.

# Sets tarvex_bin, load_bin and standin_bin from BUILD_DIR, else build/release or build/default.
bench_find_build() {
  local given=$1 dir
  local candidates=("$given")
  if [ -z "$given" ]; then candidates=("$root/build/release" "$root/build/default"); fi
  for dir in "${candidates[@]}"; do
    if [ -x "$dir/cmd/tarvex/tarvex" ] && [ -x "$dir/bench/load/tarvex-load" ] &&
      [ -x "$dir/tests/standin/netbox-standin" ]; then
      build=$(cd "$dir" && pwd)
      tarvex_bin=$build/cmd/tarvex/tarvex
      load_bin=$build/bench/load/tarvex-load
      standin_bin=$build/tests/standin/netbox-standin
      return
    fi
  done
  echo "bench: no build with tarvex, tarvex-load and netbox-standin in: ${candidates[*]}" >&2
  echo "bench: build one (tests on), e.g. cmake --preset default &&" \
    "cmake --build build/default --target tarvex tarvex-load netbox-standin" >&2
  exit 2
}

bench_pids=()

bench_track() { bench_pids+=("$1"); }

# Stops one process: TERM, then KILL after ten seconds.
bench_stop() {
  local pid=$1 name=$2
  bench_last_status=0
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || bench_last_status=$?
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "bench: $name ($pid) did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  bench_last_status=0
  wait "$pid" 2>/dev/null || bench_last_status=$?
}

bench_cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${bench_pids[@]}"; do bench_stop "$pid" "process"; done
  if [ -n "${work:-}" ] && [ -d "$work" ]; then
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
      echo "bench: kept $work"
    else
      rm -rf "$work"
    fi
  fi
  exit "$status"
}

# A work directory with fresh certificates in $pki; the trap stops whatever gets started.
bench_setup() {
  work=$(mktemp -d /tmp/tarvex-bench.XXXXXX)
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  pki=$work/pki
  "$load_bin" --make-pki "$pki" --vms "${bench_vms:-3}"
}

# A port nobody listens on, below the ephemeral range the load's own connections use.
bench_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ]; then
      echo "$port"
      return
    fi
  done
  echo "bench: no free port found" >&2
  return 1
}

bench_wait_listening() {
  local port=$1 pid=$2 name=$3
  for _ in $(seq 1 200); do
    if [ -n "$(ss -Hltn "( sport = :$port )" 2>/dev/null)" ]; then return; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "bench: $name ended before it listened" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "bench: $name does not listen on port $port" >&2
  return 1
}

# The NetBox stand-in, seeded with the document's VMs so that reconciling changes nothing;
# extra options (faults, threads) come from the array standin_args.
bench_start_standin() {
  "$standin_bin" --listen 127.0.0.1:0 --seed "$pki/seed.json" ${standin_args[@]+"${standin_args[@]}"} \
    > "$work/standin.out" 2>&1 &
  standin_pid=$!
  bench_track "$standin_pid"
  nb_url=
  for _ in $(seq 1 200); do
    nb_url=$(grep -m 1 '^http' "$work/standin.out" || true)
    if [ -n "$nb_url" ]; then return; fi
    if ! kill -0 "$standin_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "bench: the NetBox stand-in did not start:" >&2
  cat "$work/standin.out" >&2
  return 1
}

# tarvex on a free loopback port, logging to its console (in a private mount namespace that
# hides the journal, syslog and the log files, when this runs as root), without debug output
# unless the array tarvex_args adds it.
bench_start_tarvex() {
  tarvex_port=$(bench_free_port)
  local cmd=("$tarvex_bin" -c "${tarvex_tls_config:-$pki/tls.json}" -u "tcp://127.0.0.1:$tarvex_port" -n "$nb_url"
    ${tarvex_args[@]+"${tarvex_args[@]}"})
  if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    cmd=(sh "$root/tests/e2e/isolate.sh" console "${cmd[@]}")
  else
    echo "bench: cannot isolate tarvex's logging; it logs where the host lets it"
  fi
  # BENCH_PIN in bench-ingest.sh puts the server on its own CPUs.
  cmd=(${bench_server_cpus[@]+"${bench_server_cpus[@]}"} "${cmd[@]}")
  QD_NBTOKEN=0123456789abcdef0123456789abcdef01234567 "${cmd[@]}" > "$work/tarvex.log" 2>&1 &
  tarvex_pid=$!
  bench_track "$tarvex_pid"
  bench_wait_listening "$tarvex_port" "$tarvex_pid" tarvex || {
    cat "$work/tarvex.log" >&2
    return 1
  }
}

# A stop request must end tarvex with status 0; anything else is worth a line.
bench_stop_tarvex() {
  bench_stop "$tarvex_pid" tarvex
  if [ "$bench_last_status" -ne 0 ]; then
    echo "bench: tarvex ended with status $bench_last_status when asked to stop (0 expected)"
  fi
}

# CPU time of a process, and of a process with its children, in clock ticks.
bench_cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
bench_tree_cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(bench_cpu_ticks "$pid")))
  done
  echo "$total"
}
bench_cpu_seconds() {
  awk -v a="$1" -v b="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (b - a) / hz }'
}

bench_status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null; }

# A value from the RESULT line of tarvex-load's output.
bench_result() {
  grep '^RESULT ' "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }' | tail -1
}
