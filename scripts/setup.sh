#!/usr/bin/env bash
# Installs the Debian packages the project needs: every one (debian-packages.txt,
# debian-packages-run.txt and debian-packages-test.txt), with --run only those the build and
# the run need, with --build only those the build needs. Safe to run again.
# --check installs nothing: it names what is missing and exits 1 if anything is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
    echo "usage: $0 [--build | --run] [--check]" >&2
    exit 2
}
lists=("$here/debian-packages.txt" "$here/debian-packages-run.txt" "$here/debian-packages-test.txt")
check=0
for arg in "$@"; do
    case "$arg" in
    --build) lists=("$here/debian-packages.txt") ;;
    --run) lists=("$here/debian-packages.txt" "$here/debian-packages-run.txt") ;;
    --check) check=1 ;;
    *) usage ;;
    esac
done
mapfile -t wanted < <(cat "${lists[@]}" | grep -v -E '^\s*(#|$)')

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$check" -eq 1 ]; then
    echo "setup: missing ${#missing[@]} Debian packages: ${missing[*]}"
    exit 1
fi

echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Waits for another install (an earlier run's, say) instead of failing on its lock.
wait_lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get update -qq "${wait_lock[@]}"
$sudo apt-get install -y -qq --no-install-recommends "${wait_lock[@]}" "${missing[@]}"
