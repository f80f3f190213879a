#!/bin/bash
# install_test.sh BUILD_DIR CMAKE: installs the build into a temporary prefix,
# moves the prefix elsewhere, hides the build folder (a tmpfs mounted over it
# in the sandbox's own mount namespace: nothing of the real build is touched)
# and runs the installed vorn-host from the moved tree. Also checks that no
# installed file has a RUNPATH into the build tree, that every library the
# build made is installed, and that the systemd units name the installed
# program. Runs in the sandbox only.
set -euo pipefail
build=$1
cmake=$2

fail() {
  echo "install_test: $*" >&2
  exit 1
}
[ "${VORN_SANDBOX:-}" = 1 ] || fail "must run inside tests/sandbox/run-in-sandbox.sh"

work=$(mktemp -d)
first=$work/first
moved=$work/elsewhere/vorn
"$cmake" --install "$build" --prefix "$first" >"$work/install.log" || {
  cat "$work/install.log"
  fail "cmake --install failed"
}

# Every shared library of the build, and the program.
expected=$(cd "$build/src" && ls -- *.so | sort)
installed=$(cd "$first/lib/vorn" && ls | sort)
[ "$expected" = "$installed" ] || fail "installed libraries differ from the built ones:
built:
$expected
installed:
$installed"
[ -x "$first/bin/vorn-host" ] || fail "no $first/bin/vorn-host"

# The units, written for the prefix of the install.
units=$first/lib/systemd/system
grep -qx "ExecStart=$first/bin/vorn-host serve" "$units/vorn-host.service" ||
  fail "vorn-host.service does not run $first/bin/vorn-host serve"
grep -qx "ExecStart=$first/bin/vorn-host boot" "$units/vorn-rules-load.service" ||
  fail "vorn-rules-load.service does not run $first/bin/vorn-host boot"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Also checks that the program each unit starts is there and executable.
  if ! verdict=$(systemd-analyze verify "$units/vorn-host.service" "$units/vorn-rules-load.service" 2>&1) ||
    [ -n "$verdict" ]; then
    fail "systemd-analyze verify: $verdict"
  fi
else
  echo "install_test: systemd-analyze not installed; the units' syntax is not checked"
fi

# An install into a staging directory (DESTDIR) names the final prefix.
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /opt/vorn >/dev/null
grep -qx "ExecStart=/opt/vorn/bin/vorn-host serve" "$work/stage/opt/vorn/lib/systemd/system/vorn-host.service" ||
  fail "a staged install does not name /opt/vorn/bin/vorn-host"

mkdir -p "$(dirname "$moved")"
mv "$first" "$moved"

# No installed file looks for libraries by an absolute path.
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
echo "install_test: the installed tree works from $moved"
