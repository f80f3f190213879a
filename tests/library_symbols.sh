#!/bin/sh
# library_symbols.sh DIR: fails when a shared library of ours under DIR
# defines a symbol of the HTTP client library (curl_*): in a process that
# also links that library, the dynamic linker would pick one of the two.
set -eu
dir=$1
found=0
for library in "$dir"/*.so; do
  defined=$(nm -D --defined-only "$library" | awk '{print $NF}' | grep '^curl_' || true)
  if [ -n "$defined" ]; then
    echo "$library defines: $defined"
    found=1
  fi
done
if [ ! -e "$dir/libvorn_base.so" ]; then
  echo "no libvorn_base.so under $dir"
  exit 1
fi
exit "$found"
