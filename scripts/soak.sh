#!/usr/bin/env bash
# A long run of mixed load with reloads: agents reporting all the time, stalled uploads and
# junk connections every minute, a NetBox that sometimes fails, and SIGHUP every few minutes.
# Samples tarvex's RSS and open descriptors once a minute, from /proc and from tarvex's own
# metrics endpoint (scraped at each sample), plots both over time and checks that they stay
# flat: the last sample within 25% + 8 MiB of the first one after warm-up, the descriptors
# within 8, and, on runs of an hour or more, RSS growing by less than 1 MiB an hour after the
# first 10 minutes (the slope of a least-squares line through those samples).
#
# Usage: scripts/soak.sh [BUILD_DIR]
#   BUILD_DIR as for scripts/bench-ingest.sh (tarvex, tarvex-load and netbox-standin).
# Environment: SOAK_MINUTES (30), SOAK_RELOAD_MINUTES (5), SOAK_AGENTS (20), SOAK_VMS (10),
#   SOAK_OUT (docs: where soak.dat and soak.png go), SOAK_SEGMENT (3600: seconds of one run of
#   the agents' load; longer soaks chain runs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${SOAK_MINUTES:-30}
reload_every=${SOAK_RELOAD_MINUTES:-5}
agents=${SOAK_AGENTS:-20}
bench_vms=${SOAK_VMS:-10}
out=${SOAK_OUT:-$root/docs}

# shellcheck source=scripts/bench-common.sh
. "$root/scripts/bench-common.sh"
bench_find_build "${1:-}"
command -v gnuplot >/dev/null || { echo "soak: gnuplot is missing (scripts/install-deps.sh)" >&2; exit 2; }
bench_setup
mkdir -p "$out"

standin_args=(--fault 503:1 --fault reset:0.5)
bench_start_standin
metrics_port=$(bench_free_port)
tarvex_args=(--metrics "tcp://127.0.0.1:$metrics_port")
bench_start_tarvex

fds() { find "/proc/$tarvex_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# RSS in KiB as the service reports it, or - when the scrape fails.
metrics_rss() {
  curl -fsS --max-time 5 "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null |
    awk '$1 == "process_resident_memory_bytes" { printf "%d", $2 / 1024; found = 1 }
         END { if (!found) printf "-" }'
}
sample() {
  printf '%s %s %s %s %s\n' "$1" "$(bench_status_kib "$tarvex_pid" VmRSS)" "$(fds)" \
    "$(bench_status_kib "$tarvex_pid" Threads)" "$(metrics_rss)" >> "$out/soak.dat"
}
junk() {
  # Bytes that are no TLS, and a connection that says nothing and goes.
  { exec 3<>"/dev/tcp/127.0.0.1/$tarvex_port" && printf 'GET / HTTP/1.0\r\n\r\n' >&3 &&
    exec 3>&-; } 2>/dev/null || true
  { exec 3<>"/dev/tcp/127.0.0.1/$tarvex_port" && exec 3>&-; } 2>/dev/null || true
}

printf '# minute rss_kib open_fds threads metrics_rss_kib\n' > "$out/soak.dat"
sample 0
# The agents' load in runs of at most an hour (the load tool's own bound), back to back; the
# whole soak fails when one of them fails.
agents_load() {
  local left=$((minutes * 60)) part=0 run child= segment=${SOAK_SEGMENT:-3600}
  trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 143' TERM
  while ((left > 0)); do
    run=$((left < segment ? left : segment))
    part=$((part + 1))
    "$load_bin" --port "$tarvex_port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
      --ca "$pki/ca.pem" --vms "$bench_vms" --concurrency "$agents" --duration "$run" \
      --warmup 0 --pause 200 --timeout 30 --label soak > "$work/load-$part.out" 2>&1 &
    child=$!
    wait "$child" || return 1
    left=$((left - run))
  done
}
agents_load &
load_pid=$!
bench_track "$load_pid"

reloads=0 holds_ok=0 holds=0
for minute in $(seq 1 "$minutes"); do
  end=$((SECONDS + 60))
  holds=$((holds + 1))
  if "$load_bin" --port "$tarvex_port" --cert "$pki/hv01.pem" --key "$pki/hv01.key" \
    --ca "$pki/ca.pem" --vms "$bench_vms" --hold 100 --concurrency 20 --pid "$tarvex_pid" \
    --label hold > "$work/hold-$minute.out" 2>&1; then
    holds_ok=$((holds_ok + 1))
  fi
  for _ in 1 2 3 4 5; do junk; done
  if ((minute % reload_every == 0)) && ((minute < minutes)); then
    kill -HUP "$tarvex_pid"
    reloads=$((reloads + 1))
  fi
  if ((minute < minutes)) && ! kill -0 "$load_pid" 2>/dev/null; then
    echo "soak: the agents' load ended in minute $minute" >&2
    cat "$work"/load-*.out >&2
    exit 1
  fi
  if ! kill -0 "$tarvex_pid" 2>/dev/null; then
    echo "soak: tarvex ended in minute $minute" >&2
    tail -20 "$work/tarvex.log" >&2
    exit 1
  fi
  while ((SECONDS < end)); do sleep 1; done
  sample "$minute"
  echo "soak: minute $minute: $(tail -1 "$out/soak.dat")"
done
load_status=0
wait "$load_pid" || load_status=$?
cat "$work"/load-*.out
acked=$(for f in "$work"/load-*.out; do bench_result "$f" acked; done |
  awk '{ n += $1 } END { print n + 0 }')

gnuplot <<PLOT
set terminal pngcairo size 900,500 noenhanced
set output "$out/soak.png"
set title "tarvex over a ${minutes}-minute soak (reload every ${reload_every} min)"
set xlabel "minute"
set ylabel "RSS (MiB)"
set y2label "open descriptors"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key bottom right
set grid
plot "$out/soak.dat" using 1:(\$2/1024) with linespoints title "RSS (MiB)" axes x1y1, \
     "$out/soak.dat" using 1:3 with linespoints title "open descriptors" axes x1y2
PLOT

read -r first_rss first_fds < <(awk 'NR == 3 { print $2, $3 }' "$out/soak.dat")
read -r last_rss last_fds < <(tail -1 "$out/soak.dat" | awk '{ print $2, $3 }')
read -r min_rss max_rss < <(awk 'NR >= 3 { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 } END { print min, max }' "$out/soak.dat")
echo
echo "soak: $minutes minutes, $reloads reloads, $holds_ok of $holds stalled-upload rounds answered;" \
  "$acked documents acknowledged," \
  "$(grep -c 'Received error updating VM \|Received HTTP error (' "$work/tarvex.log" || true)" \
  "failing VMs logged"
# MiB an hour: the slope of the least-squares line through the samples from minute 10 on.
growth=$(awk 'NR > 1 && $1 >= 10 { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
  END { d = n * sxx - sx * sx; printf "%.2f", (d > 0 ? (n * sxy - sx * sy) / d * 60 / 1024 : 0) }' \
  "$out/soak.dat")
scrapes_failed=$(awk 'NR > 1 && $5 == "-"' "$out/soak.dat" | wc -l)
echo "soak: metrics scraped $((minutes + 1 - scrapes_failed)) of $((minutes + 1)) times"
echo "soak: RSS after warm-up $first_rss KiB, at the end $last_rss KiB (min $min_rss, max $max_rss);" \
  "descriptors $first_fds then $last_fds; plot $out/soak.png"
echo "soak: RSS from minute 10 on grows by $growth MiB an hour (least-squares slope)"
bench_stop_tarvex
status=0
if ((last_rss > first_rss * 5 / 4 + 8192)); then echo "CHECK FAILED: RSS grew"; status=1; fi
if ((last_fds > first_fds + 8)); then echo "CHECK FAILED: descriptors grew"; status=1; fi
if ((minutes >= 60)) && awk -v g="$growth" 'BEGIN { exit !(g >= 1) }'; then
  echo "CHECK FAILED: RSS grows by 1 MiB an hour or more"
  status=1
fi
if ((load_status != 0)); then echo "CHECK FAILED: the agents' load failed"; status=1; fi
if ((scrapes_failed > 0)); then echo "CHECK FAILED: metrics scrapes failed"; status=1; fi
exit "$status"
