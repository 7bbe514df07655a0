#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under a virtual display;
# then builds and runs everything again with the sanitizers (scripts/test-sanitized.sh), and
# last runs every fuzz target for a short while in its own clang build (scripts/fuzz.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${VESK_BUILD_DIR:-$top/build}
# Widgets need a display; CI has none. Without -noreset the X server resets whenever its
# last client has gone, and a test that connects just then fails to start.
(cd "$build" && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    ctest --output-on-failure --timeout 600 -j "${VESK_TEST_JOBS:-$(nproc)}")
"$top/scripts/test-sanitized.sh"
"$top/scripts/fuzz.sh"
