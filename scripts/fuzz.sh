#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (or $VESK_FUZZ_BUILD_DIR) and runs
# each one on its seed corpus for a short while under AddressSanitizer and
# UndefinedBehaviorSanitizer. A crash, leak, undefined behaviour, failed check or hang
# fails the run; the input that caused it is kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh [target...]     every target (fuzz/corpus/*), or the ones named
#
# VESK_FUZZ_SECONDS (default 20) is the time each target runs, VESK_FUZZ_JOBS (default:
# the number of cores) how many run at once. Longer runs: README.md, "Fuzzing".
# VESK_STAGE=build only builds, VESK_STAGE=run only runs targets already built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${VESK_FUZZ_SECONDS:-20}
jobs=${VESK_FUZZ_JOBS:-$(nproc)}
stage=${VESK_STAGE:-all}

if [ "$stage" != run ]; then
    cmake -S "$top" -B "$build" -G Ninja -DVESK_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
    cmake --build "$build" -j "$(nproc)"
fi
[ "$stage" != build ] || exit 0

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(ls "$top/fuzz/corpus")
fi
findings=$build/findings
work=$(mktemp -d "$build/run.XXXXXX")
# The targets' own files (settings, keys, patches) go to memory when it can be had: the
# code under test syncs them to disk, which would take most of each run.
scratch_base=$work
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
scratch=$(mktemp -d "$scratch_base/vesk-fuzz.XXXXXX")
trap 'rm -rf "$work" "$scratch"' EXIT

# Runs one target; new inputs go to a scratch corpus, the committed seeds stay as they are.
run_target() {
    local name=$1
    local dir=$work/$name
    mkdir -p "$dir/corpus" "$scratch/$name"
    if TMPDIR=$scratch/$name "$build/fuzz/vesk_fuzz_$name" "$dir/corpus" "$top/fuzz/corpus/$name" \
        -max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$dir/" \
        >"$dir/log" 2>&1; then
        local runs
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
        echo "fuzz $name: passed, ${runs:-?} runs in ${seconds} s"
        touch "$dir/passed"
    else
        mkdir -p "$findings"
        for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
            [ -e "$artifact" ] && cp "$artifact" "$findings/$name-$(basename "$artifact")"
        done
        echo "fuzz $name: FAILED (inputs in $findings)"
        grep -v -E '^(#[0-9]|INFO:|MERGE|Loaded|\s*$)' "$dir/log" | tail -n 60
    fi
}

for name in "${targets[@]}"; do
    [ -x "$build/fuzz/vesk_fuzz_$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_target "$name" &
done
wait

passed=$(find "$work" -maxdepth 2 -name passed | wc -l)
failed=$((${#targets[@]} - passed))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
