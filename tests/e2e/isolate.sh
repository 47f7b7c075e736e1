#!/bin/sh
# Runs a command in a private mount namespace that controls where the program's logger goes,
# without touching the machine: no systemd journal or /run/systemd, no syslog socket at /dev/log,
# and the default log file locations either unwritable ("console") or a fresh writable
# /var/log ("file", whose log file is copied to $TARVEX_E2E_LOGCOPY afterwards).
# Usage: isolate.sh console|file command [args...]
set -eu
mode=$1
shift
exec unshare -m --propagation private sh -eu -c '
  mode=$1; shift
  mount -t tmpfs tmpfs /run
  if [ -S /dev/log ] || [ -c /dev/log ] || [ -p /dev/log ]; then
    mount --bind /dev/null /dev/log 2>/dev/null || mount -t tmpfs tmpfs /dev
  fi
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  mkdir -p "$home/.local"
  mount -t tmpfs -o ro tmpfs "$home/.local"
  if [ "$mode" = file ]; then
    mount -t tmpfs tmpfs /var/log
  else
    mount -t tmpfs -o ro tmpfs /var/log
  fi
  status=0
  "$@" || status=$?
  if [ "$mode" = file ] && [ -n "${TARVEX_E2E_LOGCOPY:-}" ]; then
    cp -p /var/log/tarvex/program.log "$TARVEX_E2E_LOGCOPY" 2>/dev/null || true
    stat -c %a /var/log/tarvex/program.log > "$TARVEX_E2E_LOGCOPY.mode" 2>/dev/null || true
  fi
  exit $status
' isolate "$mode" "$@"
