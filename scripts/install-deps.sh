#!/usr/bin/env bash
# Installs what vellari needs to build, run and test on Debian 12.
# Idempotent: when every package is present it only checks and returns.
# Never pulls the unversioned Boost -dev packages (1.74), which conflict with 1.81.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config ccache lld
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 libssl-dev openssl libcurl4-openssl-dev curl
  nlohmann-json3-dev libpugixml-dev libgumbo-dev libmagic-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libsoup-3.0-dev libadwaita-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# A font with Chinese glyphs, for the Chinese window (the smallest of Debian's).
# GTK's own labels in the file dialogs follow the app's language through
# gettext with GTK's translations (libgtk-4-common) and glibc's built-in
# C.UTF-8 locale; no generated locale (package locales) is needed.
RUN_PKGS=(xvfb xauth xdg-utils dbus-x11 dbus-daemon policykit-1 fonts-wqy-microhei)
# Tools the tests run (curl, openssl, sqlite3 and xvfb-run come with the lists above).
TEST_PKGS=(wrk nginx-light apache2-bin rclone python3 xdotool)
# The sanitizer build of the tests compiles with clang 16, so that the suites
# run under two compilers; scripts/fuzz.sh builds with clang 14.
SANITIZE_PKGS=(clang-16 libclang-rt-16-dev)
FUZZ_PKGS=(clang-14 libclang-rt-14-dev)

want=("${BUILD_PKGS[@]}" "${RUN_PKGS[@]}")
if [ "${1:-}" = "--test" ]; then
  want+=("${TEST_PKGS[@]}" "${SANITIZE_PKGS[@]}")
  # Node runs the test peers and the official signers; any node >= 18 will do,
  # so a node that is already installed (from Debian or elsewhere) is kept.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then want+=(nodejs npm); fi
fi
if [ "${1:-}" = "--fuzz" ]; then want+=("${FUZZ_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test peers' npm packages, pinned by tests/peers/package-lock.json;
# installed again only when the lock file changed.
if [ "${1:-}" = "--test" ]; then
  peers="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/peers"
  if ! cmp -s "$peers/package-lock.json" "$peers/node_modules/.vellari-lock"; then
    echo "Installing the test peers' npm packages"
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$peers/package-lock.json" "$peers/node_modules/.vellari-lock"
  fi
fi
