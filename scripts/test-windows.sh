#!/usr/bin/env bash
# Runs the Windows build's tests under Wine (after scripts/build-windows.sh): each test program
# once, in the private prefix build-windows/wine, without a display; then the lock interop test
# between the Windows and the Linux cardq when the Linux build (build/) is there.
# The large fixture set's index tests are left out here: every file call under Wine crosses to
# the Wine server, so they take minutes there; the Linux run covers them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-windows
export WINEPREFIX="$PWD/$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
status=0
run() {
  local program=$1
  shift
  echo "-- $program"
  if ! wine "$build/bin/$program.exe" --gtest_brief=1 "$@"; then status=1; fi
}
run store_tests --gtest_filter='-Sets/FixtureIndexes.*/2'
run cdx_tests
run expr_tests
run processing_tests
run cardq_tests
[ -f "$build/bin/registry_win_tests.exe" ] && run registry_win_tests
if [ -x build/bin/cardq ] && [ -x build/bin/lock_holder ]; then
  echo "-- lock interop between the Windows and the Linux cardq"
  bash tests/interop/lock_interop_test.sh "$PWD/build/bin" "$PWD/$build/bin" || status=1
else
  echo "-- lock interop skipped: the Linux build (build/bin/cardq, lock_holder) is missing"
fi
wineserver -k 2>/dev/null || true
exit $status
