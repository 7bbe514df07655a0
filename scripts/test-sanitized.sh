#!/usr/bin/env bash
# Builds everything with AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
# into build-asan/ (or $VESK_ASAN_BUILD_DIR) and runs every test there under a virtual
# display. A memory error, a leak or undefined behaviour fails the test that ran into it.
# What third-party libraries leak or do on their own is listed, with the reason, in
# scripts/lsan-suppressions.txt and scripts/ubsan-suppressions.txt.
#
# VESK_STAGE=build only builds, VESK_STAGE=run only runs the tests of a tree already built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_ASAN_BUILD_DIR:-$top/build-asan}
stage=${VESK_STAGE:-all}
# -O1 keeps the build and the run quick enough for a small CI machine. Left out: the
# benchmarks and the screenshot tool (no tests), and the sanitizers in the generated message
# code (protobuf/CMakeLists.txt); every test runs.
if [ "$stage" != run ]; then
    VESK_BUILD_DIR=$build "$top/scripts/build.sh" -DVESK_SANITIZE=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG"
fi
[ "$stage" != build ] || exit 0

# Only our executables carry the sanitizer runtime; the Python services the tests start read
# these variables as plain environment. Full allocation stacks (not only the frames with a
# frame pointer) let a suppression name the third-party frame a leak comes from.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:check_initialization_order=1:strict_init_order=1
export LSAN_OPTIONS=suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$top/scripts/ubsan-suppressions.txt
# GLib's slice allocator hides its blocks from the leak checker; plain malloc shows them.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
# The tests talk only to local services that their own CA vouches for. Reading the system's
# CA bundle for every HTTPS connection, with a full stack for each of its allocations, would
# cost seconds a connection.
mkdir -p "$build/no-system-certificates"
export SSL_CERT_DIR=$build/no-system-certificates SSL_CERT_FILE=$build/no-system-certificates/none.pem

cd "$build"
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    ctest --output-on-failure --no-tests=error --timeout 600 -j "${VESK_TEST_JOBS:-$(nproc)}"
