#!/usr/bin/env bash
# Redraws the icon and images in Resources/images with scripts/imagegen. The images are
# committed; run this only after changing the drawing code, then review and commit them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$top/build}/imagegen
cmake -S "$top/scripts/imagegen" -B "$build" -G Ninja >/dev/null
cmake --build "$build"
QT_QPA_PLATFORM=offscreen "$build/vesk_imagegen" "$top/Resources/images"
