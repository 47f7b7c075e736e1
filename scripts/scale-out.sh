#!/usr/bin/env bash
# Two tarvex instances behind HAProxy in TCP mode on loopback, as a fleet would run them: HAProxy
# passes the TLS connections through untouched, so mutual authentication still ends at tarvex.
# Several agents send documents through HAProxy; halfway, one instance is reloaded with SIGHUP
# while documents keep flowing. At the end every document must have been acknowledged and
# applied to the NetBox stand-in, and both instances must have served.
#
#   scripts/scale-out.sh [--build-dir DIR] [--agents N] [--rounds N] [--keep]
#
#   --build-dir DIR  use the programs already built in DIR (default: install and build)
#   --agents N       hypervisors sending at the same time (default 4)
#   --rounds N       documents each of them sends (default 6)
#   --keep           keep the working directory (PKI, configuration, logs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"

build=""
agents=4
rounds=6
while (($# > 0)); do
  case $1 in
    --build-dir) build=$(cd "${2:?--build-dir needs a directory}" && pwd); shift 2 ;;
    --agents) agents=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --keep) demo_keep=1; shift ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ $agents =~ ^[1-9][0-9]?$ && $rounds =~ ^[1-9][0-9]?$ ]] ||
  die "--agents and --rounds want a number from 1 to 99"

if [[ -z $build ]]; then
  demo_build "$root"
  build=$root/build/default
fi
demo_programs "$build"
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)
[[ -x $HAPROXY ]] || die "haproxy is missing (Debian package haproxy)"

demo_work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-scale-out.XXXXXX")
trap demo_cleanup EXIT

hvs=()
for i in $(seq 1 "$agents"); do hvs+=("$(printf 'hv%02d' "$i")"); done
bash "$root/scripts/dev-pki.sh" -d "$demo_work/pki" -s localhost "${hvs[@]}" >/dev/null

# One VM per hypervisor, all wrong in NetBox to begin with.
{
  echo "["
  for i in "${!hvs[@]}"; do
    sep=","
    ((i == ${#hvs[@]} - 1)) && sep=""
    echo "  {\"name\": \"${hvs[$i]}-vm\", \"custom_fields\": {\"hv_node\": \"old\"}}$sep"
  done
  echo "]"
} >"$demo_work/seed.json"
demo_start_standin "$demo_work/seed.json"

demo_tls_config "$demo_work/tls.json" "$demo_work/pki"
declare -A port pid
for inst in a b; do
  port[$inst]=$(free_port)
  mkdir -p "$demo_work/dumps-$inst"
  background "tarvex-$inst" env QD_NBTOKEN="$DEMO_TOKEN" "$TARVEX" -d -c "$demo_work/tls.json" \
    -u "tcp://127.0.0.1:${port[$inst]}" -n "$NB_URL" --dump-dir "$demo_work/dumps-$inst"
  pid[$inst]=$BG_PID
done
for inst in a b; do
  wait_until 15 port_open "${port[$inst]}" || die "tarvex $inst did not start listening"
done

# HAProxy in TCP mode: no TLS of its own. A connection an instance refuses (while it reloads)
# is retried on the other one; its log names the instance that served each connection.
lb=$(free_port)
cat >"$demo_work/haproxy.cfg" <<CFG
global
  log stdout format raw local0

defaults
  mode tcp
  log global
  option tcplog
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  retries 3
  option redispatch 1

frontend tarvex_in
  bind 127.0.0.1:$lb
  default_backend tarvex

backend tarvex
  balance roundrobin
  server a 127.0.0.1:${port[a]}
  server b 127.0.0.1:${port[b]}
CFG
background haproxy "$HAPROXY" -db -f "$demo_work/haproxy.cfg"
wait_until 15 port_open "$lb" || die "HAProxy did not start listening"
# Connections that carried a TLS session: the readiness probe above got a few bytes of alert
# from tarvex at most, a handshake gets the service's certificate chain.
served() {
  awk -v s="tarvex/$1" '$4 == s && $6 + 0 > 500' "$demo_work/haproxy.log" | wc -l
}

say "tarvex a on port ${port[a]}, tarvex b on port ${port[b]}, HAProxy (TCP mode) on port $lb," \
  "NetBox stand-in at $NB_URL"

# One hypervisor's agent: ROUNDS documents, each with the VM's runtime id set to a new value,
# so that every document applied shows as its own PATCH. A document that is not acknowledged
# is sent again at most twice, as the agent's timer would on its next run; retries are counted.
run_agent() {
  local index=$1 hv=${hvs[$1 - 1]} r id doc
  for r in $(seq 1 "$rounds"); do
    id=$((index * 1000 + r))
    doc=$demo_work/doc-$hv-$r.json
    printf '{"version":"1","hv":{"name":"%s","fqdn":"%s.example.org","version":1,"type":"libvirt"},"vms":{"%s-vm":{"name":"%s-vm","title":null,"uuid":"00000000-0000-4000-8000-%012d","id":%d}}}' \
      "$hv" "$hv" "$hv" "$hv" "$index" "$id" >"$doc"
    for _ in 1 2 3; do
      if "$AGENT" -u "tcp://127.0.0.1:$lb" --server-name localhost --timeout 20s \
        --cert "$demo_work/pki/$hv.pem" --key "$demo_work/pki/$hv.key" \
        --ca "$demo_work/pki/ca.pem" -f "$doc" 2>>"$demo_work/agents.log"; then
        echo "$hv $r $id" >>"$demo_work/acked.txt"
        break
      fi
      echo "$hv $r" >>"$demo_work/retries.txt"
      sleep 0.5
    done
    sleep 0.2
  done
}

: >"$demo_work/acked.txt"
: >"$demo_work/retries.txt"
total=$((agents * rounds))
say "$agents agents send $rounds documents each ($total in all) through HAProxy"
agent_pids=()
for i in $(seq 1 "$agents"); do
  run_agent "$i" &
  agent_pids+=($!)
  demo_pids+=($!)
done

acked() { wc -l <"$demo_work/acked.txt"; }
at_least_acked() { (($(acked) >= $1)); }
wait_until 60 at_least_acked $((total / 3)) || die "the documents stopped flowing"
say "Reloading tarvex a with SIGHUP after $(acked) documents, while the agents keep sending"
kill -HUP "${pid[a]}"
# Once it listens again and the sessions of before have ended, count what a serves from then on.
sleep 0.2
wait_until 15 port_open "${port[a]}" || die "tarvex a did not come back after its reload"
sleep 0.5
served_a_before=$(served a)
for p in "${agent_pids[@]}"; do wait "$p" || true; done

patches() { grep -c '^PATCH ' "$NB_LOG" || true; }
at_least_patches() { (($(patches) >= $1)); }
wait_until 30 at_least_patches "$total" || true

kill -0 "${pid[a]}" 2>/dev/null || die "tarvex a did not survive its reload"
served_a=$(served a)
served_b=$(served b)
say "Results"
{
  echo "acknowledged: $(acked) of $total documents ($(wc -l <"$demo_work/retries.txt") retries)"
  echo "served by tarvex a: $served_a connections ($((served_a - served_a_before)) after its reload)"
  echo "served by tarvex b: $served_b connections"
} | indent

missing=0
while read -r hv r id; do
  grep -q "^PATCH .*\"vm_id\":\"$id\"" "$NB_LOG" || { echo "not applied: $hv document $r" >&2; missing=$((missing + 1)); }
done <"$demo_work/acked.txt"
echo "applied to NetBox: $(($(acked) - missing)) of $(acked) acknowledged documents" | indent

(($(acked) == total)) || die "only $(acked) of $total documents were acknowledged"
((missing == 0)) || die "$missing acknowledged documents were not applied"
((served_a > 0 && served_b > 0)) || die "not both instances served"
say "Every document was acknowledged and applied; both instances served."
