#!/usr/bin/env bash
# Cold start of vellari to the start page's first handler call, against a
# bare WebKitGTK window that loads a static page from a loopback server and
# quits at its first handler call. Both run in the same Xvfb session, each
# launch with a fresh temporary home; prints the medians and their ratio.
#   bench/cold_start.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-7}"
driver="$build/vellari_e2e_driver"
[ -x "$driver" ] || { echo "missing $driver (build with -DVELLARI_HOST=ON -DVELLARI_TESTS=ON)" >&2; exit 1; }
if [ -z "${VELLARI_BENCH_IN_XVFB:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed" >&2; exit 1; }
  VELLARI_BENCH_IN_XVFB=1 exec xvfb-run -a -s '-screen 0 1600x1000x24' dbus-run-session -- "$0" "$build" "$runs"
fi

launch() {  # prints the wall time of one launch in milliseconds
  local home; home="$(mktemp -d)"
  local start end
  start=$(date +%s%N)
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    GDK_BACKEND=x11 timeout 20 "$driver" "$@" "$home" >/dev/null 2>&1 || echo "warning: launch $1 did not finish in 20 s" >&2
  end=$(date +%s%N)
  # The web view's helper processes may still be writing their caches below
  # the home for a moment after the program has exited.
  rm -rf "$home" 2>/dev/null || { sleep 1; rm -rf "$home" 2>/dev/null || true; }
  echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

launch bare >/dev/null; launch coldstart >/dev/null  # warm the page cache of the binaries
app=(); bare=()
for _ in $(seq "$runs"); do
  bare+=("$(launch bare)")
  app+=("$(launch coldstart)")
done
app_ms=$(printf '%s\n' "${app[@]}" | median)
bare_ms=$(printf '%s\n' "${bare[@]}" | median)
echo "vellari cold start to first handler call: ${app_ms} ms (median of $runs: ${app[*]})"
echo "bare WebKitGTK window, static loopback page: ${bare_ms} ms (median of $runs: ${bare[*]})"
awk -v a="$app_ms" -v b="$bare_ms" \
  'BEGIN { printf "ratio %-32s to %-36s %.4g\n", "cold_start", "bare_webkit_window", a / b }'
