#!/usr/bin/env bash
# A development PKI for tarvex: a CA, a server certificate for the service and one client
# certificate per hypervisor (common name and DNS name = the hypervisor name, as tarvex checks).
# For the quick start, the docs and tests only: keys are unencrypted and the CA lives beside them.
#
#   scripts/dev-pki.sh [-d DIR] [-s SERVER_NAME]... HYPERVISOR...
#
#   -d DIR          where the files go (default ./pki); created when missing
#   -s SERVER_NAME  a DNS name of the service's certificate (repeatable; default localhost);
#                   the first is its common name. 127.0.0.1 and ::1 are always included.
#
# Files: ca.pem ca.key, server.pem server.key, HYPERVISOR.pem HYPERVISOR.key. Existing files
# are kept, so running it again only adds what is missing; delete DIR to start over.
set -euo pipefail

dir=pki
servers=()
while getopts "d:s:h" opt; do
  case $opt in
    d) dir=$OPTARG ;;
    s) servers+=("$OPTARG") ;;
    h) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [-d DIR] [-s SERVER_NAME]... HYPERVISOR..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
((${#servers[@]} > 0)) || servers=(localhost)

valid_name() { [[ $1 =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]]; }
for name in "${servers[@]}" "$@"; do
  valid_name "$name" || { echo "$0: not a usable host name: '$name'" >&2; exit 2; }
done
for hv in "$@"; do
  [[ $hv != ca && $hv != server ]] || { echo "$0: '$hv' is a reserved file name" >&2; exit 2; }
done

mkdir -p "$dir"
umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A random positive serial number.
serial() { echo "0x0$(openssl rand -hex 15)"; }

if [[ ! -s $dir/ca.pem || ! -s $dir/ca.key ]]; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3650 -set_serial "$(serial)" \
    -subj "/CN=tarvex development CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  echo "made $dir/ca.pem"
fi

# issue NAME FILE USAGE SAN
issue() {
  local name=$1 file=$2 usage=$3 san=$4
  [[ -s $dir/$file.pem && -s $dir/$file.key ]] && return 0
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/$file.key" -out "$tmp/$file.csr" -subj "/CN=$name" 2>/dev/null
  cat > "$tmp/$file.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=$usage
subjectAltName=$san
EXT
  openssl x509 -req -in "$tmp/$file.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "$(serial)" -days 825 -extfile "$tmp/$file.ext" -out "$dir/$file.pem" 2>/dev/null
  echo "made $dir/$file.pem"
}

san=""
for name in "${servers[@]}"; do san+="DNS:$name,"; done
issue "${servers[0]}" server serverAuth "${san}IP:127.0.0.1,IP:::1"
for hv in "$@"; do
  issue "$hv" "$hv" clientAuth "DNS:$hv"
done
chmod 0644 "$dir"/*.pem
