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
stop_background() {
    if [ -n "$background" ] && jobs -rp | grep -qx "$background"; then
        kill -TERM -- "-$background" 2>/dev/null || true
        wait "$background" 2>/dev/null || true
    fi
    rm -f "$background_log"
}
trap stop_background EXIT
build_in_background() {
    # A group of its own, so that a failing suite can stop the whole build.
    setsid nice -n 19 ionice -c 3 -t env VESK_STAGE=build "$@" >"$background_log" 2>&1 &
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
    ctest --output-on-failure --no-tests=error --timeout 600 -j "${VESK_TEST_JOBS:-$(nproc)}")
finish_background_build

build_in_background "$top/scripts/fuzz.sh"
VESK_STAGE=run "$top/scripts/test-sanitized.sh"
finish_background_build
VESK_STAGE=run "$top/scripts/fuzz.sh"
