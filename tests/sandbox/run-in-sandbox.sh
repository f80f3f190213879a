#!/bin/bash
# run-in-sandbox.sh CMD [ARGS...]
#
# Runs CMD in a throw-away copy of this node's network and file setup:
#   - a new network namespace: its own, empty packet filter and ipset sets,
#     with only the loopback device, which is brought up;
#   - a new mount namespace (propagation private) in which /etc,
#     /usr/local/etc, /var/log and /var/lib/nginx are copy-on-write overlays
#     of the real directories and /run is a fresh tmpfs (nginx pid file,
#     lock files). The overlays' upper layers live on that tmpfs, so
#     everything CMD writes there is gone when it ends. TMPDIR points into
#     that tmpfs too.
# Inside, VORN_SANDBOX=1 is exported, and VORN_SANDBOX_HOST_NET /
# VORN_SANDBOX_HOST_MNT name the namespaces it was started from, with
# VORN_SANDBOX_HOST_PID a process that stays in them while CMD runs.
#
# Exit status: CMD's own. When the sandbox cannot be made the script says why
# on stderr and exits 125; CMD is then never run, in particular never on the
# machine's own firewall and files.
#
# VORN_SANDBOX_UNSHARE names the program that makes the namespaces (default:
# unshare from util-linux); the tests point it at broken stand-ins to show the
# refusal. Whatever it does, CMD only runs after the namespaces have been
# checked to be new.

set -uo pipefail

readonly SANDBOX_FAILED=125

die() {
  printf 'run-in-sandbox: %s\n' "$*" >&2
  exit "$SANDBOX_FAILED"
}

if [ $# -lt 1 ]; then
  die "usage: run-in-sandbox.sh CMD [ARGS...]"
fi

# The packet-filter tools live in sbin; a root shell may lack it on PATH.
for d in /usr/sbin /sbin; do
  case ":$PATH:" in
    *":$d:"*) ;;
    *) PATH="$PATH:$d" ;;
  esac
done
export PATH

if [ "$(id -u)" != 0 ]; then
  die "must run as root to make network and mount namespaces; refusing to run $1"
fi

# The overlay needs a lower directory; creating the (empty) directory is the
# one change made to the machine.
mkdir -p /usr/local/etc || die "cannot create /usr/local/etc"

unshare_prog=${VORN_SANDBOX_UNSHARE:-unshare}
if ! command -v "$unshare_prog" >/dev/null 2>&1; then
  die "'$unshare_prog' not found (util-linux); cannot make the namespaces, refusing to run $1"
fi
if ! command -v setpriv >/dev/null 2>&1; then
  die "'setpriv' not found (util-linux); refusing to run $1"
fi

host_net=$(readlink /proc/self/ns/net) || die "cannot read this process's network namespace"
host_mnt=$(readlink /proc/self/ns/mnt) || die "cannot read this process's mount namespace"
export VORN_SANDBOX_HOST_NET="$host_net"
export VORN_SANDBOX_HOST_MNT="$host_mnt"
export VORN_SANDBOX_HOST_PID=$$
unset VORN_SANDBOX

# Try the namespaces once on their own, so that a failure to make them is
# reported as such and not mistaken for CMD's exit status.
if ! probe_err=$("$unshare_prog" --mount --net --fork --propagation private -- true 2>&1); then
  die "cannot make new network and mount namespaces (${probe_err:-no message}); refusing to run $1"
fi

# Runs as the first process in the new namespaces. It checks that they really
# are new before it changes any mount, then builds the overlays and runs CMD.
# Any failure ends it with 125 before CMD starts.
# shellcheck disable=SC2016  # expanded by the inner shell
inner='
unset VORN_SANDBOX_INNER
set -uo pipefail
cmd=$1
die() {
  printf "run-in-sandbox: %s\n" "$*" >&2
  exit 125
}
net=$(readlink /proc/self/ns/net) || die "cannot read the network namespace"
mnt=$(readlink /proc/self/ns/mnt) || die "cannot read the mount namespace"
if [ -z "$net" ] || [ "$net" = "$VORN_SANDBOX_HOST_NET" ]; then
  die "still in the starting network namespace ($net); refusing to run $cmd"
fi
if [ -z "$mnt" ] || [ "$mnt" = "$VORN_SANDBOX_HOST_MNT" ]; then
  die "still in the starting mount namespace ($mnt); refusing to run $cmd"
fi

mount --make-rprivate / || die "cannot make the mounts private; refusing to run $cmd"
mount -t tmpfs -o mode=0755,nosuid,nodev vorn-sandbox-run /run \
  || die "cannot mount a private tmpfs on /run; refusing to run $cmd"
mkdir -m 1777 /run/lock || die "cannot create /run/lock"
scratch=/run/vorn-sandbox
mkdir -m 0700 "$scratch" || die "cannot create $scratch"
# Temporary files of CMD (fake programs, scratch documents) vanish with it.
mkdir -m 1777 "$scratch/tmp" || die "cannot create $scratch/tmp"

overlay() {
  local dir=$1 layer
  layer=$scratch/$(printf "%s" "${dir#/}" | tr / -)
  mkdir -p "$layer/upper" "$layer/work" || die "cannot create $layer"
  mount -t overlay "vorn-sandbox-overlay" \
    -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir" \
    || die "cannot mount a copy-on-write overlay on $dir; refusing to run $cmd"
}
overlay /etc
overlay /usr/local/etc
overlay /var/log
# nginx -t creates its temporary directories here.
if [ -d /var/lib/nginx ]; then
  overlay /var/lib/nginx
fi

ip link set lo up || die "cannot bring up the loopback device; refusing to run $cmd"

export VORN_SANDBOX=1
export TMPDIR="$scratch/tmp"
# CMD runs as a child, not in place of this shell: unshare cannot pass on a
# death by signal, so it is turned into the shell convention 128 + signal
# here. CMD dies with this shell (--pdeathsig).
setpriv --pdeathsig KILL -- "$@"
exit $?
'

# The inner script goes by the environment, which keeps process listings
# short. setpriv: the sandbox dies with this script (for example when ctest
# ends a test on time-out); --kill-child and the inner setpriv take CMD along.
export VORN_SANDBOX_INNER="$inner"
# shellcheck disable=SC2016  # expanded by the inner shell
setpriv --pdeathsig KILL -- \
  "$unshare_prog" --mount --net --fork --kill-child --propagation private -- \
  /bin/bash -c 'eval "$VORN_SANDBOX_INNER"' run-in-sandbox "$@"
exit $?
