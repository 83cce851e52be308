#!/usr/bin/env bash
# Measures what a newcomer's first scripts/test.sh costs to build: both of its
# builds (normal and sanitizer) from an empty build folder and without ccache,
# and prints the CPU time (user + system) of each and their sum.
#   scripts/measure-build.sh [--against REV] [SOURCE_DIR] [WORK_DIR]
# --against REV first measures the same two builds of revision REV of this
# repository (checked out into WORK_DIR) and then prints the ratio of the two
# sums: "ratio build_cpu to build_cpu_REV X" (lower is better).
# VELLARI_JOBS sets the parallel compile jobs (default 3: the CPU time does not
# depend on it, and the machine may be shared). VELLARI_MEASURE_TARGETS (space
# separated) builds only those targets, to compare a part of the build quickly.
# The build options are those of scripts/test.sh, read from it. The tests are
# not run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
against=""
if [ "${1:-}" = "--against" ]; then
  against="$2"
  shift 2
fi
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

# The options test.sh gives scripts/build.sh for each of its two builds.
options() { grep -E "scripts/build.sh\" \"\\\$root/$1\"" "$src/scripts/test.sh" | sed -E 's/.*"\$root\/[a-z-]+"//'; }

# Both builds of the tree at $src; the sum goes to $work/total.
measure_tree() {
  : >"$work/total"
  local normal sanitizer
  read -r -a normal <<<"$(options build)"
  read -r -a sanitizer <<<"$(options build-asan)"
  measure normal "$work/build" "${normal[@]}"
  measure sanitizer "$work/build-asan" "${sanitizer[@]}"
  awk '{u += $2; s += $3} END {printf "total      cpu %.1f s (%.1f min): user %.1f s, sys %.1f s\n", u + s, (u + s) / 60, u, s}' "$work/total"
  rm -rf "$work/build" "$work/build-asan"
}
cpu_of() { awk '{t += $2 + $3} END {printf "%.1f", t}' "$1"; }

if [ -n "$against" ]; then
  echo "== reference: $against"
  ref_src="$work/reference-src"
  rm -rf "$ref_src"
  git -C "$root" archive --format=tar --prefix=reference-src/ "$against" | tar -x -C "$work"
  this_src="$src"
  src="$ref_src"
  measure_tree
  mv "$work/total" "$work/total-reference"
  rm -rf "$ref_src"
  src="$this_src"
  echo "== this tree: $src"
fi
measure_tree
if [ -n "$against" ]; then
  awk -v a="$(cpu_of "$work/total")" -v b="$(cpu_of "$work/total-reference")" -v r="$against" \
    'BEGIN {printf "ratio build_cpu to build_cpu_%s %.3f\n", r, a / b}'
fi
