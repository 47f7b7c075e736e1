#!/usr/bin/env bash
# The real NetBox of the tests: NetBox 3.1.11 from ../shared/netbox beside the source folder.
#   real-netbox.sh up ENVFILE    brings it up in a state directory kept between runs (a reused
#                                start takes seconds) and writes NB_URL, NB_TOKEN,
#                                TARVEX_NETBOX_SCRATCH=1 (the tests may change it NetBox-wide)
#                                and TARVEX_NETBOX_DIR to ENVFILE, saying how long it took
#   real-netbox.sh down ENVFILE  stops the NetBox that `up` started with ENVFILE
# With NB_URL and NB_TOKEN set, the tests use that NetBox: `up` writes nothing. Without them and
# without ../shared/netbox, `up` says that the real-NetBox tests skip; in CI (CI=true) it fails.
# TARVEX_NETBOX_SOURCE names another folder of netbox-up and netbox-down (a git worktree has no
# ../shared beside it). TARVEX_NETBOX_DIR names the state directory; by default one per source folder under /var/tmp
# (PostgreSQL needs every parent searchable by others).
set -euo pipefail
[[ $# == 2 && ( $1 == up || $1 == down ) ]] || { echo "usage: $0 up|down ENVFILE" >&2; exit 2; }
cmd=$1
envfile=$2
root=$(cd "$(dirname "$0")/.." && pwd)
nb=${TARVEX_NETBOX_SOURCE:-$(cd "$root/.." && pwd)/shared/netbox}

if [[ $cmd == down ]]; then
  [[ -f $envfile ]] || exit 0
  dir=$(sed -n 's/^TARVEX_NETBOX_DIR=//p' "$envfile")
  rm -f "$envfile"
  [[ -n $dir ]] || exit 0
  "$nb/netbox-down" "$dir" >/dev/null
  echo "real NetBox: stopped (state kept in $dir)"
  exit 0
fi

rm -f "$envfile"
if [[ -n ${NB_URL:-} && -n ${NB_TOKEN:-} ]]; then
  echo "real NetBox: the one at $NB_URL (NB_URL and NB_TOKEN are set)"
  exit 0
fi
if [[ ! -x $nb/netbox-up ]]; then
  if [[ ${CI:-} == true ]]; then
    echo "real NetBox: $nb is missing, and CI must test against a real NetBox" >&2
    exit 1
  fi
  echo "real NetBox: none ($nb is missing, NB_URL and NB_TOKEN are unset): its tests skip"
  exit 0
fi
dir=${TARVEX_NETBOX_DIR:-/var/tmp/tarvex-netbox-$(printf %s "$root" | sha1sum | cut -c1-8)}
how=fresh
[[ -d $dir/pg ]] && how=reused
mkdir -p "$(dirname "$envfile")"
start=$(date +%s%N)
if ! out=$("$nb/netbox-up" "$dir"); then
  echo "real NetBox: netbox-up $dir failed (logs in $dir/logs)" >&2
  exit 1
fi
took=$(( ($(date +%s%N) - start) / 1000000 ))
{
  grep -E '^NB_(URL|TOKEN)=' <<<"$out"
  echo "TARVEX_NETBOX_SCRATCH=1"
  echo "TARVEX_NETBOX_DIR=$dir"
} >"$envfile.tmp"
mv "$envfile.tmp" "$envfile"
printf 'real NetBox: up in %d.%03d s (%s state directory %s)\n' $((took / 1000)) $((took % 1000)) \
  "$how" "$dir"
