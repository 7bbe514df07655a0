#!/usr/bin/env bash
# Installs what is missing, builds everything, starts the local chat service and runs the program against it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${VESK_BUILD_DIR:-$top/build}
if [ ! -x "$build/app/VeskPublisher" ]; then
    echo "Built. The desktop program is not part of this tree yet; nothing to run."
    exit 0
fi
state=${VESK_DEV_STATE:-$top/.devstate}
mkdir -p "$state"
/usr/bin/python3 "$top/devserver/chatserver.py" --state-dir "$state" --port 8080 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -f "$state/deploy.ini" ] && break; sleep 0.1; done
VESK_DEPLOY_INI="$state/deploy.ini" "$build/app/VeskPublisher"
