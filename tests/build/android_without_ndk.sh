#!/usr/bin/env bash
# The android preset and the check's android stage on a machine without the NDK: each says in
# one line what is missing, the preset reads the NDK's own toolchain file once it is there, and
# the check counts the stage as skipped, never as passed. Runs in a scratch copy of the files
# involved, so that the tree's build/check (a running check's marks) is left alone.
set -euo pipefail
src=$1
fail() { echo "android without NDK: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp -r "$src/CMakeLists.txt" "$src/CMakePresets.json" "$src/cmake" "$work/"
cp "$src/scripts/check" "$work/scripts/"
cd "$work"

# configure ANDROID_NDK_VALUE: the output of cmake --preset android, which must fail.
configure() {
  local out
  if out=$(env -u ANDROID_NDK ${1:+ANDROID_NDK="$1"} cmake --preset android 2>&1); then
    fail "cmake --preset android with ANDROID_NDK='$1' succeeded: $out"
  fi
  rm -rf build/android
  echo "$out"
}

out=$(configure "")
grep -q "ANDROID_NDK is not set: export ANDROID_NDK=/path/to/android-ndk, the" <<<"$out" ||
  fail "no line that ANDROID_NDK is not set: $out"
for wrong in "unable to find a build program" "toolchain file" "COMPILER not set"; do
  ! grep -qi "$wrong" <<<"$out" || fail "more than the one line ($wrong): $out"
done

out=$(configure "$work/no-ndk-here")
grep -q "ANDROID_NDK is $work/no-ndk-here, which has no" <<<"$out" ||
  fail "no line that ANDROID_NDK holds no NDK: $out"

# A folder laid out as an NDK: its toolchain file is the one read.
mkdir -p ndk/build/cmake
echo 'message(FATAL_ERROR "the NDK toolchain file was read")' >ndk/build/cmake/android.toolchain.cmake
out=$(configure "$work/ndk")
grep -q "the NDK toolchain file was read" <<<"$out" || fail "the NDK's toolchain file was not read: $out"

# The check: skipped, said so, and counted so.
out=$(env -u ANDROID_NDK scripts/check android) || fail "scripts/check android exited with $?: $out"
grep -qx "=== step 1 of 1: android skipped after [0-9]* s" <<<"$out" || fail "not said skipped: $out"
grep -qx "No check ran: android was skipped." <<<"$out" || fail "no closing line of a skip: $out"
! grep -q "passed" <<<"$out" || fail "a skipped stage said passed: $out"

# Beside a stage that passes (here the static checks, a stand-in that passes at once).
printf '#!/bin/sh\necho static checks stand-in\n' >scripts/static-checks
chmod +x scripts/static-checks
out=$(env -u ANDROID_NDK scripts/check static android) ||
  fail "scripts/check static android exited with $?: $out"
grep -qx "=== step 2 of 2: android skipped at [0-9]* s: ANDROID_NDK is not set: skipping the Android build of flashload" <<<"$out" ||
  fail "the stage was not said skipped: $out"
grep -qx "=== step 1 of 2: static passed at [0-9]* s" <<<"$out" || fail "static did not pass: $out"
grep -qx "Checks passed in [0-9]* s: 1 passed, 1 skipped (android)." <<<"$out" ||
  fail "the closing line does not count the skip: $out"
