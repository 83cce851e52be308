#!/usr/bin/env bash
# The start rules of peer.sh, for every peer, without starting a real server:
#   - a missing program fails the start with CI=true, and outside CI ends it
#     without a peer (exit 0), after which the smoke test is skipped (77);
#   - a program that exits instead of listening fails the start in and out of CI;
#   - a failed start leaves no env file and no temporary directory behind.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nexit 3\n' >"$work/exits-at-once"
chmod +x "$work/exits-at-once"

failures=0
check() {  # check <what> <wanted exit code or "nonzero"> <actual exit code>
  local what="$1" wanted="$2" got="$3"
  if [ "$wanted" = nonzero ] && [ "$got" -ne 0 ]; then return; fi
  if [ "$wanted" = "$got" ]; then return; fi
  echo "FAIL: $what: exit $got, expected $wanted"
  failures=$((failures + 1))
}

# run <ci> <program> <peer.sh args...>: peer.sh with its state and its
# temporary directories inside $work/run; prints nothing, returns its exit code.
run() {
  local ci="$1" prog="$2"
  shift 2
  env -u CI ${ci:+CI=$ci} VELLARI_PEER_PROGRAM="$prog" VELLARI_PEER_DIR="$work/run/state" \
    TMPDIR="$work/run" "$here/peer.sh" "$@" >"$work/out" 2>&1
}

#        peer     CI    program                 start    smoke
cases=(
  "azurite  true  $work/missing         nonzero  nonzero"
  "azurite  -     $work/missing         0        77"
  "azurite  -     $work/exits-at-once   nonzero  77"
  "s3       true  $work/missing         nonzero  nonzero"
  "s3       -     $work/missing         0        77"
  "s3       true  $work/exits-at-once   nonzero  nonzero"
  "apache   true  $work/missing         nonzero  nonzero"
  "apache   -     $work/missing         0        77"
  "apache   -     $work/exits-at-once   nonzero  77"
  "rclone   true  $work/missing         nonzero  nonzero"
  "rclone   -     $work/missing         0        77"
  "rclone   true  $work/exits-at-once   nonzero  nonzero"
)
for c in "${cases[@]}"; do
  read -r peer ci prog start smoke <<<"$c"
  [ "$ci" = - ] && ci=""
  what="$peer (CI=${ci:-unset}, $(basename "$prog"))"
  rm -rf "$work/run"
  mkdir -p "$work/run/state"
  run "$ci" "$prog" start "$peer"
  check "$what: start" "$start" $?
  if [ -e "$work/run/state/$peer.env" ]; then
    echo "FAIL: $what: the failed start left an env file"
    failures=$((failures + 1))
  fi
  left="$(find "$work/run" -mindepth 1 -maxdepth 1 -name "vellari-$peer.*")"
  if [ -n "$left" ]; then
    echo "FAIL: $what: the failed start left $left"
    failures=$((failures + 1))
  fi
  run "$ci" "$prog" smoke "$peer"
  check "$what: smoke" "$smoke" $?
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "peer.sh start rules: ${#cases[@]} cases passed"
