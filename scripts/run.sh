#!/usr/bin/env bash
# Installs what is missing, builds vellari and runs it. Without a display
# (no DISPLAY or WAYLAND_DISPLAY) it runs under Xvfb and says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLARI_TESTS=OFF
# Device-owner authentication asks polkit for the project's own action, which
# polkit reads only from its system directory.
policy="$root/host/polkit/com.brightquarry.pembrik.policy"
dest=/usr/share/polkit-1/actions/com.brightquarry.pembrik.policy
if [ -f "$policy" ] && ! cmp -s "$policy" "$dest" 2>/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then install -m 0644 "$policy" "$dest"
  elif command -v sudo >/dev/null; then sudo install -m 0644 "$policy" "$dest"
  else echo "note: cannot install the polkit action; unlocking secure pages will fail with a clear error"; fi
fi
cd "$root/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running vellari under Xvfb (virtual display, nothing is shown on screen)."
  exec xvfb-run -a ./vellari "$@"
fi
exec ./vellari "$@"
