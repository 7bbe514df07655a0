#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test under a virtual display,
# then runs the fuzz targets briefly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${VESK_BUILD_DIR:-$top/build}
cd "$build"
# Widgets need a display; CI has none.
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --output-on-failure --timeout 600 -j "${VESK_TEST_JOBS:-$(nproc)}"
# Then every fuzz target for a short while, in its own clang build (build-fuzz/).
"$top/scripts/fuzz.sh"
