#!/bin/sh
# Runs a command in a private mount namespace that controls where the program's logger goes,
# without touching the machine: no systemd journal or /run/systemd, no syslog socket at /dev/log,
# and the default log file locations either unwritable ("console") or a fresh writable
# /var/log ("file", whose log file is copied to $TARVEX_E2E_LOGCOPY afterwards).
# "systemd" is the console set-up on a host that looks booted with systemd (/run/systemd/system
# exists), for tests of the service-manager notifications.
# Without a log copy to make, the command replaces the shell, so signals sent to this script's
# process reach the command itself.
# Usage: isolate.sh console|file|systemd command [args...]
set -eu
mode=$1
shift
exec unshare -m --propagation private sh -eu -c '
  mode=$1; shift
  mount -t tmpfs tmpfs /run
  if [ "$mode" = systemd ]; then
    mkdir -p /run/systemd/system
  fi
  # A socket at /dev/log is covered by an empty regular file, which selects no syslog.
  if [ -e /dev/log ] && [ ! -f /dev/log ] && [ ! -L /dev/log ]; then
    : > /run/no-syslog
    mount --bind /run/no-syslog /dev/log
  fi
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  mkdir -p "$home/.local"
  mount -t tmpfs -o ro tmpfs "$home/.local"
  if [ "$mode" = file ]; then
    mount -t tmpfs tmpfs /var/log
  else
    mount -t tmpfs -o ro tmpfs /var/log
  fi
  if [ "$mode" != file ] || [ -z "${TARVEX_E2E_LOGCOPY:-}" ]; then
    exec "$@"
  fi
  status=0
  "$@" || status=$?
  cp -p /var/log/tarvex/program.log "$TARVEX_E2E_LOGCOPY" 2>/dev/null || true
  stat -c %a /var/log/tarvex/program.log > "$TARVEX_E2E_LOGCOPY.mode" 2>/dev/null || true
  exit $status
' isolate "$mode" "$@"
