#!/usr/bin/env bash
# Installs what is missing, builds vellari and runs every test suite: once in
# the normal build and once with AddressSanitizer and UndefinedBehaviorSanitizer
# (the sanitizer pass is skipped only when VELLARI_SKIP_SANITIZE=1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh" --test
jobs="${VELLARI_JOBS:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1

# The large-file tests write a few hundred MB at a time: when a run fails, the
# free space tells whether a full disk was the cause.
disk() { df -h "$root" "$(dirname "$(mktemp -u)")" | sed 's/^/   /'; }
trap 'echo "== failed; free disk:"; disk' ERR

echo "== normal build"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
disk
(cd "$root/build" && ctest -j "$jobs" --timeout 300)

# VELLARI_PRUNE_BUILDS=1 (CI's clean clone) drops the normal build once its
# tests passed, so that the sanitizer build has its disk space.
if [ "${VELLARI_PRUNE_BUILDS:-0}" = "1" ]; then
  rm -rf "$root/build"
fi

if [ "${VELLARI_SKIP_SANITIZE:-0}" != "1" ]; then
  # Every suite, the host's unit tests included; the end-to-end run of the
  # real program is not part of this build (see tests/CMakeLists.txt).
  # Compiled with clang 16 (the normal build uses gcc 12): a fault that one
  # compiler brings shows in the other's run.
  echo "== sanitizer build (ASan + UBSan, clang 16)"
  "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVELLARI_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
  # LeakSanitizer is on; the suppressions name only leaks inside system
  # libraries, each with its reason.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  disk
  (cd "$root/build-asan" && ctest -j "$jobs" --timeout 600)
  if [ "${VELLARI_PRUNE_BUILDS:-0}" = "1" ]; then
    rm -rf "$root/build-asan"
  fi
fi

# Both builds replay the fuzz targets' seeds as tests. The fuzzing itself is a
# third build (clang): VELLARI_FUZZ_SECONDS=30 runs each target that long.
if [ -n "${VELLARI_FUZZ_SECONDS:-}" ]; then
  echo "== fuzz targets (clang, libFuzzer + ASan + UBSan)"
  "$root/scripts/fuzz.sh" "$VELLARI_FUZZ_SECONDS"
fi
