#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under a virtual display;
# then builds and runs everything again with the sanitizers (scripts/test-sanitized.sh), and
# last runs every fuzz target for a short while in its own clang build (scripts/fuzz.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${VESK_BUILD_DIR:-$top/build}

# A suite spends much of its time waiting on services and timers. Meanwhile the tree the
# next stage needs is built at the lowest priority, so it takes only what the tests leave;
# its output is shown once it is done.
background=
background_log=$(mktemp)
trap '[ -z "$background" ] || kill -TERM -- "-$background" 2>/dev/null; rm -f "$background_log"' EXIT
build_in_background() {
    setsid nice -n 19 ionice -c 3 env VESK_STAGE=build "$@" >"$background_log" 2>&1 &
    background=$!
}
finish_background_build() {
    local status=0
    wait "$background" || status=$?
    background=
    cat "$background_log"
    [ "$status" -eq 0 ] || { echo "test: the build above failed" >&2; exit "$status"; }
}

build_in_background "$top/scripts/test-sanitized.sh"
# Widgets need a display; CI has none. Without -noreset the X server resets whenever its
# last client has gone, and a test that connects just then fails to start.
(cd "$build" && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    ctest --output-on-failure --timeout 600 -j "${VESK_TEST_JOBS:-$(nproc)}")
finish_background_build

build_in_background "$top/scripts/fuzz.sh"
VESK_STAGE=run "$top/scripts/test-sanitized.sh"
finish_background_build
VESK_STAGE=run "$top/scripts/fuzz.sh"
