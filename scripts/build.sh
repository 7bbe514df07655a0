#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $VESK_BUILD_DIR); arguments go to the
# configure step. VESK_BUILD_TARGETS (space-separated CMake targets) builds only those.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$top/build}
read -r -a targets <<<"${VESK_BUILD_TARGETS:-}"

# A configured tree without new options needs no configure step: the build itself runs it
# again when a CMakeLists.txt has changed.
if [ $# -gt 0 ] || [ -n "${VESK_BUILD_TYPE:-}" ] || [ ! -f "$build/CMakeCache.txt" ]; then
    echo "build: configuring ${build#"$top"/}"
    mkdir -p "$build"
    # The configure step's own report is long; it is shown only when the step fails.
    if ! cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${VESK_BUILD_TYPE:-RelWithDebInfo} "$@" \
        >"$build/configure.log" 2>&1; then
        cat "$build/configure.log" >&2
        exit 1
    fi
fi
echo "build: building ${targets[*]:-everything} (the steps are counted as they run)"
cmake --build "$build" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
