#!/usr/bin/env bash
# A test binary's peer-backed tests, run where no peer is running: with
# CI=true they must fail and name the missing peer; outside CI they are
# skipped, never passed.
#   missing_peer_test.sh <test binary> <gtest filter>
set -uo pipefail
binary="$1"
filter="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
CI=true VELLARI_PEER_DIR="$work" "$binary" --gtest_filter="$filter" >"$work/ci.out" 2>&1
rc=$?
if [ "$rc" -eq 0 ] || ! grep -q "is not running" "$work/ci.out"; then
  echo "FAIL: with CI=true and no peer: exit $rc"
  cat "$work/ci.out"
  failures=$((failures + 1))
fi
env -u CI VELLARI_PEER_DIR="$work" "$binary" --gtest_filter="$filter" >"$work/local.out" 2>&1
rc=$?
if [ "$rc" -ne 0 ] || ! grep -q "SKIPPED" "$work/local.out" || grep -q "^\[  PASSED  \] [1-9]" "$work/local.out"; then
  echo "FAIL: without CI and no peer: exit $rc, expected every test skipped"
  cat "$work/local.out"
  failures=$((failures + 1))
fi
if grep -q "^\[==========\] 0 tests" "$work/ci.out"; then
  echo "FAIL: the filter $filter selects no test"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "without a peer: failed under CI=true, skipped otherwise"
exit $((failures > 0))
