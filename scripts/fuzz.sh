#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang and runs each for a
# given time, several at once. A crash, sanitizer report, leak or time-out
# of any target fails the script; its input is kept under <build>/findings.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 30 s, every target)
# Environment: VELLARI_FUZZ_BUILD (build directory, default build-fuzz),
# VELLARI_JOBS (compile jobs and targets run at once, default nproc),
# VELLARI_FUZZ_SEED (a fixed random seed: the same code then meets the same
# inputs in the same order, so a finding does not come and go between runs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift || true
build="${VELLARI_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${VELLARI_JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh" --fuzz

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# -O1 with line tables only: about a third less compile time than -O2 -g,
# still enough for the sanitizers' stack traces; assertions stay on.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DVELLARI_FUZZ=ON -DVELLARI_TESTS=OFF -DVELLARI_HOST=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target vellari_fuzzers

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  # Every source with a fuzz entry point is a target (replay_main.cpp only declares it: it is the
  # seed replayer of the ordinary builds, not a target).
  for src in $(grep -lE 'LLVMFuzzerTestOneInput\(.*\) *\{' "$root"/fuzz/*.cpp); do
    targets+=("$(basename "$src" .cpp)")
  done
fi

mkdir -p "$build/corpus" "$build/findings" "$build/logs"
# Leaks matter to a long run of the app as well; the sanitizers stop at the
# first report so that the input that caused it is kept.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local t="$1"
  local bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: no target named $t" >&2; return 1; }
  mkdir -p "$build/corpus/$t"
  # New inputs go to the build's corpus; the seeds are only read.
  local seed=()
  [ -n "${VELLARI_FUZZ_SEED:-}" ] && seed=(-seed="$VELLARI_FUZZ_SEED")
  "$bin" "${seed[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "$root/fuzz/seeds/$t" >"$build/logs/$t.log" 2>&1
}

failed=()
pids=()
names=()
finish() {
  local i="$1"
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]}: no finding in ${seconds} s ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/${names[$i]}.log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "fuzz: ${names[$i]}: FINDING, see $build/logs/${names[$i]}.log" >&2
    tail -n 40 "$build/logs/${names[$i]}.log" >&2
    failed+=("${names[$i]}")
  fi
}
next=0
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=("$!")
  names+=("$t")
  if [ $(( ${#pids[@]} - next )) -ge "$jobs" ]; then
    finish "$next"
    next=$((next + 1))
  fi
done
while [ "$next" -lt "${#pids[@]}" ]; do
  finish "$next"
  next=$((next + 1))
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
