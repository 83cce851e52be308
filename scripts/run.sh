#!/usr/bin/env bash
# Installs what is missing, builds vellari and runs it. Without a display
# (no DISPLAY or WAYLAND_DISPLAY) it runs under Xvfb and says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLARI_TESTS=OFF
cd "$root/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running vellari under Xvfb (virtual display, nothing is shown on screen)."
  exec xvfb-run -a ./vellari "$@"
fi
exec ./vellari "$@"
