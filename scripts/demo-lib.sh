# shellcheck shell=bash
# shellcheck disable=SC2034 # the variables set here are read by the scripts that source this file
# Shared by scripts/quickstart.sh and scripts/scale-out.sh (sourced, not run): where the built
# programs are, free loopback ports, background processes that are stopped on exit, and bounded
# waits.

# The stand-in's default API token.
DEMO_TOKEN=0123456789abcdef0123456789abcdef01234567
demo_pids=()
demo_work=""
demo_keep=0

say() { printf '==> %s\n' "$*"; }
indent() { sed 's/^/      /'; }
die() {
  printf '%s: %s\n' "$(basename "$0")" "$*" >&2
  exit 1
}

# demo_programs BUILD_DIR: sets TARVEX, AGENT and STANDIN to the built programs.
demo_programs() {
  local build=$1
  TARVEX=$build/cmd/tarvex/tarvex
  AGENT=$build/cmd/tarvex-agent/tarvex-agent
  STANDIN=$build/tests/standin/netbox-standin
  local p
  for p in "$TARVEX" "$AGENT" "$STANDIN"; do
    [[ -x $p ]] || die "not built: $p"
  done
}

# demo_build ROOT: installs what is missing and builds the three programs (preset default).
demo_build() {
  local root=$1
  bash "$root/scripts/install-deps.sh"
  say "Building tarvex, tarvex-agent and the NetBox stand-in (cmake preset default)"
  (cd "$root" && cmake --preset default >/dev/null &&
    cmake --build --preset default --target tarvex tarvex-agent netbox-standin) | tail -n 1
}

# True when something accepts TCP connections on 127.0.0.1:PORT.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# True when any TCP socket of this machine, in any state, has PORT as its local port.
port_in_use() {
  awk -v p="$(printf ':%04X' "$1")" 'NR > 1 && toupper($2) ~ p "$" { found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# A port on 127.0.0.1 that no socket uses. It is taken from 10000-19999: below the kernel's
# range for outgoing connections (from 32768), which would otherwise take a chosen port from
# under a server that has not bound it yet, and below the ports the tests bind their clients to.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((10000 + RANDOM % 10000))
    port_in_use "$p" || port_open "$p" || { echo "$p"; return 0; }
  done
  die "no free port found"
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false on time-out.
wait_until() {
  local limit=$1 i
  shift
  for i in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# background NAME COMMAND...: starts COMMAND with output to $demo_work/NAME.log; sets BG_PID.
background() {
  local name=$1
  shift
  "$@" >"$demo_work/$name.log" 2>&1 &
  BG_PID=$!
  demo_pids+=("$BG_PID")
}

# Stops one process that this script started: SIGTERM, then SIGKILL after 10 seconds.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

demo_cleanup() {
  local status=$?
  local pid
  for pid in "${demo_pids[@]}"; do stop_pid "$pid"; done
  if [[ -n $demo_work ]]; then
    if ((status != 0)); then
      echo "Failed; the logs are in $demo_work:" >&2
      for f in "$demo_work"/*.log; do
        [[ -s $f ]] || continue
        echo "--- $f (last lines)" >&2
        tail -n 15 "$f" >&2
      done
    elif ((demo_keep)); then
      echo "Kept $demo_work"
    else
      rm -rf "$demo_work"
    fi
  fi
  exit "$status"
}

# demo_start_standin SEED_FILE: starts the NetBox stand-in; sets NB_URL and NB_LOG.
demo_start_standin() {
  NB_LOG=$demo_work/netbox-requests.txt
  : >"$NB_LOG"
  background netbox-standin "$STANDIN" --listen 127.0.0.1:0 --seed "$1" --log "$NB_LOG"
  wait_until 10 grep -q '^http' "$demo_work/netbox-standin.log" ||
    die "the NetBox stand-in did not start"
  NB_URL=$(head -n 1 "$demo_work/netbox-standin.log")
}

# demo_tls_config FILE PKI_DIR: the service's TLS configuration for the development PKI.
demo_tls_config() {
  cat >"$1" <<JSON
{
  "certs": [{ "cert": "$2/server.pem", "key": "$2/server.key" }],
  "client_ca_certs": ["$2/ca.pem"],
  "auth_policy": "RequireAndVerifyClientCert"
}
JSON
}
