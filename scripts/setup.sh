#!/bin/bash
# scripts/setup.sh [BUILD_DIR] [extra cmake args...]
#
# Installs what the packet-filter manager needs to build and test on Debian 12
# (run as root), then configures and builds it with Ninja into BUILD_DIR
# (default: build), RelWithDebInfo unless the extra arguments say otherwise.
# When every package is installed already, apt is skipped.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # toolchain
  g++ make cmake ninja-build pkg-config
  # libraries
  libgtest-dev libgmock-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  # what the node runs and the test sandbox uses
  iptables ipset nginx-light iproute2 util-linux procps openssl
  # systemd-analyze, which checks the installed units
  systemd
)

log() { printf 'setup: %s\n' "$*"; }

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then
    missing+=("$package")
  fi
done

# Debian starts nginx as a service when it is installed; here it is only a
# program the tests run in their sandbox. A policy-rc.d that forbids service
# starts keeps it from starting during the install (unless one is in place
# already), and whatever was started anyway is stopped afterwards.
policy=/usr/sbin/policy-rc.d
made_policy=0
remove_policy() {
  if [ "$made_policy" = 1 ]; then
    rm -f "$policy"
  fi
}

stop_nginx() {
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl stop nginx >/dev/null 2>&1 || true
  elif [ -x /etc/init.d/nginx ]; then
    /etc/init.d/nginx stop >/dev/null 2>&1 || true
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  log "installing ${missing[*]}"
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by scripts/setup.sh during its install: start no services.\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    made_policy=1
  fi
  trap remove_policy EXIT
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
  remove_policy
  made_policy=0
  trap - EXIT
  case " ${missing[*]} " in
    *" nginx-light "*) stop_nginx ;;
  esac
else
  log "all packages installed"
fi

build=${1:-build}
if [ $# -gt 0 ]; then
  shift
fi
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac

# A build directory made earlier with another generator cannot be reused.
cache="$build/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
  log "$build was configured with another generator; configuring it afresh"
  rm -rf "$cache" "$build/CMakeFiles"
fi

log "configuring $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
log "building $build"
cmake --build "$build" -j "$(nproc)"
