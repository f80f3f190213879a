#!/bin/bash
# install_test.sh BUILD_DIR CMAKE SOURCE_DIR: installs the build under umask 000 into a
# temporary prefix whose path holds a blank and a "%", moves the prefix
# elsewhere, hides the build folder (a tmpfs mounted over it in the sandbox's
# own mount namespace: nothing of the real build is touched) and runs the
# installed vorn-host from the moved tree. Also checks that nothing installed
# is writable by group or others, that no RUNPATH of the build or the install
# holds an empty entry and none of the install leads into the build tree,
# that every library the build made is installed, that the systemd units name
# the installed program as systemd reads it (systemd-analyze verify), that
# the README and the example documents are installed and that each example
# loads without an error or a warning. Runs in the sandbox only.
set -euo pipefail
build=$1
cmake=$2
source=$3

fail() {
  echo "install_test: $*" >&2
  exit 1
}
[ "${VORN_SANDBOX:-}" = 1 ] || fail "must run inside tests/sandbox/run-in-sandbox.sh"

# No program or library of the build looks for libraries in the working
# directory (an empty entry): a build-tree program run as root would load
# whatever libc stands where it is started.
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  readelf -d "$file" 2>/dev/null | grep -q '(\(RUNPATH\|RPATH\))' || continue
  entries=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  case ":$entries:" in
    *::*) fail "$file: runpath '$entries' holds an empty entry" ;;
  esac
done < <(find "$build" -type f \( -name '*.so' -o -perm -u+x \) -print0)

work=$(mktemp -d)
# A prefix with a blank and a "%", installed under a umask that would leave
# everything writable by anyone.
first="$work/first dir%x"
moved=$work/elsewhere/vorn
(umask 000 && "$cmake" --install "$build" --prefix "$first") >"$work/install.log" || {
  cat "$work/install.log"
  fail "cmake --install failed"
}
open=$(find "$first" -perm /022 -printf '%M %p\n')
[ -z "$open" ] || fail "installed under umask 000, writable by group or others:
$open"

# Every shared library of the build, and the program.
expected=$(cd "$build/lib/vorn" && ls -- *.so | sort)
installed=$(cd "$first/lib/vorn" && ls | sort)
[ "$expected" = "$installed" ] || fail "installed libraries differ from the built ones:
built:
$expected
installed:
$installed"
[ -x "$first/bin/vorn-host" ] || fail "no $first/bin/vorn-host"

# The units, written for the prefix of the install as systemd reads a
# command line: the path quoted for its blank, its "%" doubled.
units=$first/lib/systemd/system
written="\"${first//%/%%}/bin/vorn-host\""
grep -qxF "ExecStart=$written serve" "$units/vorn-host.service" ||
  fail "vorn-host.service does not run $written serve: $(grep ExecStart "$units/vorn-host.service")"
grep -qxF "ExecStart=$written boot" "$units/vorn-rules-load.service" ||
  fail "vorn-rules-load.service does not run $written boot: $(grep ExecStart "$units/vorn-rules-load.service")"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Also checks that the program each unit starts is there and executable.
  if ! verdict=$(systemd-analyze verify "$units/vorn-host.service" "$units/vorn-rules-load.service" 2>&1) ||
    [ -n "$verdict" ]; then
    fail "systemd-analyze verify: $verdict"
  fi
else
  echo "install_test: SKIPPED the check of the units by systemd-analyze verify: systemd-analyze is not installed"
fi

# The README and an example set-configuration document per mode.
doc=$first/share/doc/vorn
cmp -s "$doc/README.md" "$source/README.md" || fail "$doc/README.md is not the README"
for example in ipset.json ipset-edges.json ipset-distribution.json vod.json; do
  [ -s "$doc/examples/$example" ] || fail "no example $doc/examples/$example"
done

# An install into a staging directory (DESTDIR) names the final prefix.
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /opt/vorn >/dev/null
grep -qx "ExecStart=/opt/vorn/bin/vorn-host serve" "$work/stage/opt/vorn/lib/systemd/system/vorn-host.service" ||
  fail "a staged install does not name /opt/vorn/bin/vorn-host"

mkdir -p "$(dirname "$moved")"
mv "$first" "$moved"

# No installed file looks for libraries by an absolute path or in the
# working directory.
for file in "$moved/bin/vorn-host" "$moved"/lib/vorn/*.so; do
  paths=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  case "$file" in
    */bin/vorn-host) want='$ORIGIN/../lib/vorn' ;;
    *) want='$ORIGIN' ;;
  esac
  [ "$paths" = "$want" ] || fail "$file: runpath '$paths', not '$want'"
done

# From here on the build folder is gone for this process and its children.
mount -t tmpfs -o ro vorn-no-build "$build"
[ -z "$(ls -A "$build")" ] || fail "the build folder is still visible"

unset LD_LIBRARY_PATH
resolved=$(ldd "$moved/bin/vorn-host")
printf '%s\n' "$resolved" | grep -q 'libvorn_base.so => ' || fail "ldd lists no libvorn_base.so: $resolved"
for library in $expected; do
  path=$(printf '%s\n' "$resolved" | sed -n "s|^[[:space:]]*$library => \(.*\) (0x.*|\1|p")
  [ -z "$path" ] || [ "$(readlink -f "$path")" = "$moved/lib/vorn/$library" ] ||
    fail "$library is loaded from $path, not from the moved tree"
done
if printf '%s\n' "$resolved" | grep -q 'not found'; then
  fail "libraries not found: $(printf '%s\n' "$resolved" | grep 'not found')"
fi

out=$("$moved/bin/vorn-host" --help) || fail "the installed vorn-host --help failed ($?)"
[ "$(printf '%s\n' "$out" | head -1)" = "usage: vorn-host COMMAND [ARGUMENT...]" ] ||
  fail "unexpected --help output: $out"

# An operation that reads the node's mode and the filter, through the modules.
mkdir -p /usr/local/etc/qor
printf '# engine\nname: n\nmode: origin\norigin: 192.0.2.10\nvod: null\nport: 1935\n' >/usr/local/etc/qor/engine.yml
out=$("$moved/bin/vorn-host" rules tables) || fail "the installed vorn-host rules tables failed ($?)"
[ "$out" = "[]" ] || fail "rules tables answered: $out"

# Each example document loads on a node of its mode without a line of error
# or warning: the lines are told by their journal priority, with
# JOURNAL_STREAM naming the file both outputs go to. The installed program
# runs with what vorn-host.service takes away that a process can take from
# itself here: new privileges (NoNewPrivileges=) and the capabilities the
# unit drops from its bounding set.
dropped=$(sed -n 's/^CapabilityBoundingSet=~//p' "$moved/lib/systemd/system/vorn-host.service")
[ -n "$dropped" ] || fail "vorn-host.service drops no capability"
bounding=$(printf '%s\n' $dropped | tr 'A-Z' 'a-z' | sed 's/^cap_/-/' | paste -sd, -)
mkdir -p /etc/vorn-net-firewall /usr/local/etc/vorn /usr/local/etc/vod
examples=$moved/share/doc/vorn/examples
for case in "origin ipset.json admins rules load" "edge ipset-edges.json admins rules load" \
  "distribution ipset-distribution.json origins rules reset" "vod vod.json admins rules load"; do
  read -r mode example set command <<<"$case"
  rm -f /usr/local/etc/qor/engine.yml /usr/local/etc/vod/engine.yml
  engine=/usr/local/etc/qor/engine.yml
  [ "$mode" = vod ] && engine=/usr/local/etc/vod/engine.yml
  printf '# engine\nname: n\nmode: %s\norigin: 192.0.2.10\nvod: null\nport: 1935\n' "$mode" >"$engine"
  cp "$examples/$example" "/etc/vorn-net-firewall/$example"
  log=$work/$mode.log
  : >"$log"
  status=0
  JOURNAL_STREAM=$(stat -c '%d:%i' "$log") setpriv --no-new-privs --bounding-set "$bounding" \
    "$moved/bin/vorn-host" $command >>"$log" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "$mode: $command over the example $example exits $status: $(cat "$log")"
  if grep -q '^<[34]>' "$log"; then
    fail "$mode: $command over the example $example says an error or a warning: $(cat "$log")"
  fi
  ipset list -n | grep -qx "$set" || fail "$mode: the example's set $set was not made: $(cat "$log")"
done
echo "install_test: the installed tree works from $moved"
