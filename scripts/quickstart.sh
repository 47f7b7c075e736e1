#!/usr/bin/env bash
# The main job of tarvex on one machine, with one command: installs what is missing, builds,
# makes a development PKI, starts a NetBox stand-in seeded with the VMs of libvirt's test driver
# (their custom fields wrong on purpose), starts tarvex on loopback, runs tarvex-agent against
# test:///default, shows the changes NetBox received, runs the agent again to show that nothing
# changes any more, and stops everything it started.
#
#   scripts/quickstart.sh [--build-dir DIR] [--keep]
#
#   --build-dir DIR  use the programs already built in DIR (skips installing and building)
#   --keep           keep the working directory (PKI, configuration, logs, dump files)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/demo-lib.sh
source "$root/scripts/demo-lib.sh"

build=""
while (($# > 0)); do
  case $1 in
    --build-dir) build=$(cd "${2:?--build-dir needs a directory}" && pwd); shift 2 ;;
    --keep) demo_keep=1; shift ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

if [[ -z $build ]]; then
  demo_build "$root"
  build=$root/build/default
fi
demo_programs "$build"
command -v virsh >/dev/null || die "virsh is missing (Debian package libvirt-clients)"

demo_work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-quickstart.XXXXXX")
trap demo_cleanup EXIT
libvirt=test:///default

# The hypervisor is this host, under its own name, as the agent reports it by default.
hv=$(uname -n | tr '[:upper:]' '[:lower:]')
name_opts=()
if [[ ! $hv =~ ^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$ ]]; then
  hv=hv01
  name_opts=(--name "$hv" --fqdn "$hv")
else
  # tarvex archives a document only under an FQDN that is the name with or without a domain;
  # a resolver that names this host otherwise (say "localhost") gets the plain name instead.
  canon=$(getent ahosts "$hv" | awk 'NR == 1 { print tolower($3) }')
  [[ $canon == "$hv" || $canon == "$hv".* ]] || name_opts=(--fqdn "$hv")
fi

say "Development PKI in $demo_work/pki: a CA, the service's certificate for localhost and a" \
  "client certificate for the hypervisor '$hv'"
bash "$root/scripts/dev-pki.sh" -d "$demo_work/pki" -s localhost "$hv" >/dev/null

# Every VM of the test driver, known to "NetBox" with wrong custom fields.
wrong='{"hv_node":"old-hypervisor","vm_title":"stale title","vm_uuid":"00000000-0000-0000-0000-000000000000","vm_id":"999"}'
mapfile -t vms < <(virsh -q -c "$libvirt" list --all --name | sed '/^$/d')
((${#vms[@]} > 0)) || die "$libvirt has no domains"
{
  echo "["
  for i in "${!vms[@]}"; do
    sep=","
    ((i == ${#vms[@]} - 1)) && sep=""
    echo "  {\"name\": \"${vms[$i]}\", \"custom_fields\": $wrong}$sep"
  done
  echo "]"
} >"$demo_work/seed.json"
demo_start_standin "$demo_work/seed.json"
say "NetBox stand-in at $NB_URL (it takes the place of a real NetBox), holding the VMs of" \
  "$libvirt with wrong custom fields:"
for vm in "${vms[@]}"; do echo "$vm  $wrong"; done | indent

port=$(free_port)
metrics_port=$(free_port)
while ((metrics_port == port)); do metrics_port=$(free_port); done
demo_tls_config "$demo_work/tls.json" "$demo_work/pki"
mkdir -p "$demo_work/dumps"
background tarvex env QD_NBTOKEN="$DEMO_TOKEN" "$TARVEX" -c "$demo_work/tls.json" \
  -u "tcp://127.0.0.1:$port" -n "$NB_URL" --dump-dir "$demo_work/dumps" \
  --metrics "tcp://127.0.0.1:$metrics_port"
wait_until 15 port_open "$port" || die "tarvex did not start listening on port $port"
say "tarvex listening on tcp://127.0.0.1:$port, archiving documents in $demo_work/dumps"

agent=("$AGENT" -u "tcp://127.0.0.1:$port" --server-name localhost
  --cert "$demo_work/pki/$hv.pem" --key "$demo_work/pki/$hv.key" --ca "$demo_work/pki/ca.pem"
  --libvirt "$libvirt" "${name_opts[@]}")

patches() { grep -c '^PATCH ' "$NB_LOG" || true; }
searches() { grep -c '^GET /api/virtualization/virtual-machines/' "$NB_LOG" || true; }
at_least() { (($($1) >= $2)); }

say "First run: tarvex-agent --libvirt $libvirt"
"${agent[@]}" || die "the agent failed (status $?)"
echo "acknowledged by tarvex (exit status 0)" | indent
wait_until 15 at_least patches "${#vms[@]}" || die "NetBox received no changes"
say "What changed in NetBox (the PATCH requests the stand-in received):"
grep '^PATCH ' "$NB_LOG" | indent

say "Second run: tarvex-agent --libvirt $libvirt"
before_patches=$(patches)
before_searches=$(searches)
"${agent[@]}" || die "the agent failed (status $?)"
echo "acknowledged by tarvex (exit status 0)" | indent
# tarvex looks every VM up again; a change would follow its search at once.
wait_until 15 at_least searches $((before_searches + ${#vms[@]})) ||
  die "tarvex did not look the VMs up again"
sleep 1
new=$(($(patches) - before_patches))
((new == 0)) || die "the second run changed NetBox $new more time(s)"
echo "NetBox already matches: tarvex looked up ${#vms[@]} VM(s) and sent no PATCH request" | indent

say "tarvex's metrics for Prometheus (GET http://127.0.0.1:$metrics_port/metrics, a few lines):"
scrape() {
  exec 3<>"/dev/tcp/127.0.0.1/$metrics_port" || return 1
  printf 'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  cat <&3
  exec 3<&-
}
scrape | grep -E '^tarvex_(documents_acknowledged_total|vms_total\{outcome="(patched|unchanged)"\}|netbox_requests_total\{method="(GET|PATCH)",status="2xx"\})' |
  indent || die "tarvex served no metrics"

say "Documents archived by tarvex:"
(cd "$demo_work/dumps" && find . -type f -name '*.json' | sort) | indent
say "Done: stopping tarvex and the NetBox stand-in."
