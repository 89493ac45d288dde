#!/usr/bin/env bash
# cmake --install of a PC build into a scratch prefix: boardsim, its preload library and the
# scenario library land where the installed boardsim finds them, and it runs the installed
# tools with them.
set -euo pipefail
build=$1
fail() { echo "installed boardsim: $*"; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/boardsim bin/bridgeid bin/flashload bin/i2cload lib/boardtools/libboardsim.so \
         share/boardtools/scenarios/README.md share/boardtools/scenarios/nak-storm.json \
         share/man/man1/boardsim.1; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done

# A scenario that only the installed library holds shows where boardsim looks for it.
cat > "$prefix/share/boardtools/scenarios/installed-only.json" <<'JSON'
{"description": "only in the installed library", "uart": {"0x50000": {"busy": {"2": 3}}}}
JSON
"$prefix/bin/boardsim" --list | grep -q '^installed-only  *only in the installed library$' ||
  fail "--list does not show the installed library"

out=$(cd / && "$prefix/bin/boardsim" --scenario installed-only -- bridgeid 4) ||
  fail "bridgeid on the installed boardsim exited with $?: $out"
grep -qx 'cmd=.:M0:ID 4.' <<<"$out" || fail "bridgeid did not run: $out"
grep -q '^== boardsim: bridgeid exited with status 0; scenario: installed-only (only in the installed library)$' <<<"$out" ||
  fail "the summary does not name the installed scenario: $out"
grep -q '^Board time: ' <<<"$out" || fail "the board kept no record (the preload library was not found): $out"
echo "installed boardsim runs from $prefix with its library and scenarios"
