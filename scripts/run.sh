#!/usr/bin/env bash
# Installs what is missing, builds everything, starts the local chat and web services and runs the program against them.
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
rm -f "$state/ready.json" "$state/web-ready.json"
/usr/bin/python3 "$top/devserver/chatserver.py" --state-dir "$state" --port 8080 &
server=$!
/usr/bin/python3 "$top/devserver/webserver.py" --state-dir "$state" --port 8443 &
web=$!
trap 'kill $server $web 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$state/ready.json" ] && [ -f "$state/web-ready.json" ] && break; sleep 0.1; done
VESK_DEPLOY_INI="$state/deploy.ini" "$build/app/VeskPublisher"
