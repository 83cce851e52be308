#!/usr/bin/env bash
# Measures what a newcomer's first scripts/test.sh costs to build: both of its
# builds (normal and sanitizer) from an empty build folder and without ccache,
# and prints the CPU time (user + system) of each and their sum.
#   scripts/measure-build.sh [SOURCE_DIR] [WORK_DIR]
# VELLARI_JOBS sets the parallel compile jobs (default 3: the CPU time does not
# depend on it, and the machine may be shared). VELLARI_MEASURE_TARGETS (space
# separated) builds only those targets, to compare a part of the build quickly.
# The build options are those of scripts/test.sh, read from it. The tests are
# not run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="$(cd "${1:-$root}" && pwd)"
work="${2:-$(mktemp -d /tmp/vellari-measure.XXXXXX)}"
jobs="${VELLARI_JOBS:-3}"
targets="${VELLARI_MEASURE_TARGETS:-}"
mkdir -p "$work"
export CCACHE_DISABLE=1

# Runs one configure + build and prints its wall, user and system seconds.
measure() {
  local name="$1" dir="$2"; shift 2
  rm -rf "$dir"
  local TIMEFORMAT='%R %U %S' times
  times=$( { time { cmake -S "$src" -B "$dir" -G Ninja "$@" >/dev/null &&
                    cmake --build "$dir" -j "$jobs" ${targets:+--target $targets} >"$dir.log" 2>&1; } 2>/dev/null; } 2>&1 ) ||
    { echo "$name build failed, see $dir.log" >&2; exit 1; }
  echo "$times" >>"$work/total"
  echo "$times" | awk -v n="$name" \
    '{printf "%-10s wall %8.1f s   user %8.1f s   sys %7.1f s   cpu %8.1f s\n", n, $1, $2, $3, $2 + $3}'
}

: >"$work/total"
# The options test.sh gives scripts/build.sh for each of its two builds.
options() { grep -E "scripts/build.sh\" \"\\\$root/$1\"" "$src/scripts/test.sh" | sed -E 's/.*"\$root\/[a-z-]+"//'; }
read -r -a normal <<<"$(options build)"
read -r -a sanitizer <<<"$(options build-asan)"
measure normal "$work/build" "${normal[@]}"
measure sanitizer "$work/build-asan" "${sanitizer[@]}"
awk '{u += $2; s += $3} END {printf "total      cpu %.1f s (%.1f min): user %.1f s, sys %.1f s\n", u + s, (u + s) / 60, u, s}' "$work/total"
