#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and packaging tarvex needs.
# Idempotent: prints nothing and touches nothing when all packages are present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libssl-dev openssl ca-certificates
  libyaml-cpp-dev libtomlplusplus-dev libpugixml-dev nlohmann-json3-dev
  libsystemd-dev
  libjemalloc-dev                  # the service's allocator
  util-linux procps clang-format
  libvirt-dev libvirt-clients      # tarvex-agent's libvirt source; virsh for the quick start
  haproxy                          # the scale-out example
  clang-16 libclang-rt-16-dev      # the fuzz targets (libFuzzer)
  gnuplot-nox                      # the soak plot
  dpkg-dev file                    # the Debian package: dpkg-shlibdeps, ELF detection
  graphviz                         # docs/architecture.svg from its .dot source
  prometheus                       # promtool and a Prometheus server for the metrics tests
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

sudo=()
if ((EUID != 0)); then sudo=(sudo); fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Packages that bring a service of their own (prometheus, haproxy) must not start it here: the
# tests start what they need on loopback ports of their own. policy-rc.d refuses every start
# while the packages install, unless the machine has its own policy already.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  created_policy=1
fi
status=0
{ "${sudo[@]}" apt-get update -qq &&
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
  status=$?
if ((created_policy)); then "${sudo[@]}" rm -f "$policy"; fi
exit "$status"
