#!/usr/bin/env bash
# Configures and builds vellari into a build directory.
#   scripts/build.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
jobs="${VELLARI_JOBS:-$(nproc)}"
# Let ccache share results between checkouts in different folders (CI builds
# a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The modules compile with precompiled headers; without this ccache refuses to
# cache any of those compiles ("could not use precompiled header").
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$jobs"
