#!/usr/bin/env bash
# Installs what is missing, builds the program, starts the local services and runs the program
# against them. Ctrl+C, or the program's window closing, stops everything this script started.
# Run with --help for the options.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
chat_port=${VESK_CHAT_PORT:-8080}
web_port=${VESK_WEB_PORT:-8443}
media_host=127.0.0.1
media_port=${VESK_MEDIA_PORT:-5004}
ready_timeout=60 # seconds; the first start makes an RSA key and generates the message classes
stop_timeout=10
default_tones="tone-440=Test tone 440 Hz:440:0.3;tone-660=Test tone 660 Hz:660:0.1"

usage() {
    cat <<EOF_USAGE
usage: scripts/run.sh [--services] [--chat-port N] [--web-port N] [--media-port N]

Builds the program (the first run takes a few minutes), starts the local chat service, web
services and RTP receiver, and runs the program against them.

  --services       start the services only, until Ctrl+C, and print the command that runs
                   the program against them
  --chat-port N    the chat service's TCP port (default 8080; or VESK_CHAT_PORT)
  --web-port N     the HTTPS web services' TCP port (default 8443; or VESK_WEB_PORT)
  --media-port N   the RTP receiver's UDP port (default 5004; or VESK_MEDIA_PORT)
  -h, --help       this text

Every port must be free: a second checkout runs beside a first one with other ports.
State (keys, certificates, deploy.ini, logs, received audio) lives in .devstate/, or in
\$VESK_DEV_STATE; the build goes to build/, or to \$VESK_BUILD_DIR.
EOF_USAGE
}

say() { printf 'run: %s\n' "$*"; }

services_only=0
port_value() {
    [[ "${2:-}" =~ ^[0-9]+$ ]] && (("$2" >= 1 && "$2" <= 65535)) || {
        echo "run: $1 needs a port number (1-65535)" >&2
        usage >&2
        exit 2
    }
}
while [ $# -gt 0 ]; do
    case "$1" in
    --services) services_only=1 ;;
    --chat-port | --web-port | --media-port)
        port_value "$1" "${2:-}"
        case "$1" in
        --chat-port) chat_port=$2 ;;
        --web-port) web_port=$2 ;;
        --media-port) media_port=$2 ;;
        esac
        shift
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    *)
        usage >&2
        exit 2
        ;;
    esac
    shift
done
for port in "$chat_port" "$web_port" "$media_port"; do port_value "a port" "$port"; done
if [ "$chat_port" = "$web_port" ]; then
    echo "run: the chat and web ports must differ" >&2
    exit 2
fi

# Whether every port is free on 127.0.0.1 (TCP for the chat and web services, UDP for the RTP
# receiver); names each taken one. Checked before anything of a running instance is touched.
ports_free() {
    "$python" - "$chat_port" "$web_port" "$media_port" <<'PY'
import socket, sys

chat, web, media = (int(p) for p in sys.argv[1:])
taken = []
for name, port, kind in (("chat service", chat, socket.SOCK_STREAM),
                         ("web services", web, socket.SOCK_STREAM),
                         ("RTP receiver", media, socket.SOCK_DGRAM)):
    with socket.socket(socket.AF_INET, kind) as s:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            taken.append("%s port %d (%s) is in use: %s"
                         % (name, port, "udp" if kind == socket.SOCK_DGRAM else "tcp", e.strerror))
for line in taken:
    print("run: " + line)
sys.exit(1 if taken else 0)
PY
}
check_ports() {
    ports_free && return 0
    say "another run (or another program) holds them; stop it, or choose other ports:"
    say "    scripts/run.sh --chat-port N --web-port N --media-port N   (see --help)"
    exit 1
}

build=${VESK_BUILD_DIR:-$top/build}

# What only the run needs (the media plugins, the services' Python modules, the fonts) installs
# beside the build, which needs none of it. That install runs in a session of its own: Ctrl+C
# or a closed terminal leaves it running to its end, since one stopped half-way leaves the
# package manager with packages unpacked but not set up.
packages_pid=""
packages_log=$build/run-packages.log
packages_log_shown=${packages_log#"$top"/}
start_run_packages() {
    "$top/scripts/setup.sh" --run --check >/dev/null && return 0
    local sudo=()
    say "installing what only the run needs beside the build (its log: $packages_log_shown)"
    if [ "$(id -u)" -ne 0 ]; then
        # The password is asked now, not behind the build's output. Where sudo cannot then
        # run without asking again, the install runs here, before the build.
        sudo -v
        if ! sudo -n true 2>/dev/null; then
            "$top/scripts/setup.sh" --run
            return 0
        fi
        sudo=(sudo -n)
    fi
    mkdir -p "$build"
    # At the lowest priority: the build is what the run waits for.
    "${sudo[@]}" setsid -w nice -n 19 "$top/scripts/setup.sh" --run </dev/null >"$packages_log" 2>&1 &
    packages_pid=$!
    trap run_packages_left EXIT
}
packages_running() { [ -n "$packages_pid" ] && jobs -rp | grep -qx "$packages_pid"; }
run_packages_left() {
    local status=$?
    if packages_running; then
        say "the packages go on installing in the background (its log: $packages_log_shown)"
    elif ! wait "$packages_pid"; then
        say "installing the packages the run needs failed (its log: $packages_log_shown)"
    fi
    exit "$status"
}
finish_run_packages() {
    [ -n "$packages_pid" ] || return 0
    packages_running && say "waiting for the packages the run needs"
    local status=0
    wait "$packages_pid" || status=$?
    packages_pid=""
    trap - EXIT
    if [ "$status" -ne 0 ]; then
        cat "$packages_log" >&2
        say "installing the packages the run needs failed"
        exit 1
    fi
}

say "the first run installs packages and builds the program: a few minutes; later runs start in seconds"
# The ports are checked with Python, which a machine that has never run this may not have yet:
# it has no running instance either.
[ ! -x "$python" ] || check_ports
"$top/scripts/setup.sh" --build
start_run_packages
# Only what runs: the program, the updater and the images beside them (scripts/test.sh
# builds everything).
VESK_BUILD_TARGETS="VeskPublisher VeskUpdater vesk_app_images" "$top/scripts/build.sh"
finish_run_packages
# The build took a while: a run may have started meanwhile.
check_ports

program=$build/app/VeskPublisher
state=${VESK_DEV_STATE:-$top/.devstate}
logs=$state/logs
mkdir -p "$state" "$logs"
chmod 700 "$state"

pids=()
names=()

stop_all() {
    local status=$?
    trap - EXIT INT TERM
    local i pid left=()
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null && left+=("$i")
    done
    local deadline=$((SECONDS + stop_timeout))
    for i in ${left[@]+"${left[@]}"}; do
        pid=${pids[i]}
        while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then
            say "${names[i]} did not stop within ${stop_timeout}s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    [ ${#pids[@]} -eq 0 ] || say "stopped: ${names[*]}"
    exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

started() {
    pids+=("$1")
    names+=("$2")
}

# A capture device the engine can open: an ALSA capture node this user may use, or a
# PulseAudio-protocol server (PulseAudio itself, or PipeWire's pulse server) that answers.
# The engine finds devices through GStreamer's ALSA and PulseAudio providers only.
capture_device_present() {
    local node
    for node in /dev/snd/pcmC*D*c; do
        [ -r "$node" ] && [ -w "$node" ] && return 0
    done
    "$python" - <<'PY'
import os, socket, sys

runtime = os.environ.get("XDG_RUNTIME_DIR") or "/run/user/%d" % os.getuid()
unix = [os.path.join(runtime, "pulse", "native"), "/run/pulse/native"]
tcp = []
# PULSE_SERVER: a list of "[{machine}]unix:PATH", "PATH", "[tcp:]HOST[:PORT]".
for entry in os.environ.get("PULSE_SERVER", "").split():
    entry = entry.split("}", 1)[-1]
    if entry.startswith("unix:"):
        unix.insert(0, entry[5:])
    elif entry.startswith("/"):
        unix.insert(0, entry)
    else:
        entry = entry[4:] if entry.startswith("tcp:") else entry
        host, _, port = entry.rpartition(":")
        if not host or not port.isdigit():
            host, port = entry, "4713"
        tcp.append((host, int(port)))
for path in unix:
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            s.connect(path)
            sys.exit(0)
    except OSError:
        pass
for address in tcp:
    try:
        socket.create_connection(address, timeout=1).close()
        sys.exit(0)
    except OSError:
        pass
sys.exit(1)
PY
}

# Sets keys of deploy.ini (line by line, other lines kept, under the services' lock) and
# checks that the program will reach every service; prints what it will use.
deploy_ini() {
    "$python" - "$top/devserver" "$@" <<'PY'
import os, re, sys

sys.dont_write_bytecode = True
devserver, path, web, *pairs = sys.argv[1:]
sys.path.insert(0, devserver)
from vesk import deployini

values = dict(p.split("=", 1) for p in pairs)
deployini.merge(os.path.dirname(path), values)
with open(path, encoding="utf-8") as f:
    out = f.read().splitlines()

ini, section = {}, None
for line in out:
    text = line.strip()
    if text.startswith("[") and text.endswith("]"):
        section = text[1:-1].strip()
    elif "=" in text and not text.startswith((";", "#")) and section:
        key, value = text.split("=", 1)
        ini["%s/%s" % (section, key.strip())] = value.strip()

fatal, warnings = [], []
def expect(key, test, what, problems):
    if not test(ini.get(key, "")):
        problems.append("%s is %r, expected %s" % (key, ini.get(key), what))

expect("chat/host", lambda v: v == "127.0.0.1", "127.0.0.1", fatal)
expect("chat/port", lambda v: v == os.environ["RUN_CHAT_PORT"], os.environ["RUN_CHAT_PORT"], fatal)
expect("chat/rsa_modulus", lambda v: re.fullmatch("[0-9A-F]{256}", v), "256 hex digits", fatal)
expect("chat/rsa_exponent", lambda v: re.fullmatch("[0-9A-F]+", v), "hex digits", fatal)
expect("media/server_host", lambda v: v == values["media/server_host"], values["media/server_host"], fatal)
expect("media/server_port", lambda v: v == values["media/server_port"], values["media/server_port"], fatal)
if web == "1":
    local = re.compile(r"https://(127\.0\.0\.1|localhost):%s(/|$)" % os.environ["RUN_WEB_PORT"])
    for key in ("api/base_url", "ipecho/url", "upload/host"):
        expect(key, local.match, "an https address of the local web services", warnings)
    expect("tls/ca_file", os.path.isfile, "the local web services' CA file", warnings)

shown = ["chat/host", "chat/port", "chat/rsa_modulus", "media/server_host", "media/server_port",
         "api/base_url", "ipecho/url", "upload/host", "tls/ca_file"]
print("run: deploy.ini for the program: %s" % path)
for key in shown:
    if key in ini:
        value = ini[key]
        print("    %s=%s" % (key, value[:16] + "..." if key == "chat/rsa_modulus" else value))
for problem in warnings:
    print("run: warning: deploy.ini: " + problem)
for problem in fatal:
    print("run: deploy.ini: " + problem)
sys.exit(1 if fatal else 0)
PY
}

# --- Local services: chat, web (update, feedback upload, IP echo), RTP receiver -----------
# devserver/launch.py starts them and stops them again on SIGTERM; it reports on this
# console, and so does the RTP receiver, as the stream arrives.
ogg=$state/received-$(date +%Y%m%d-%H%M%S).ogg
services_ready=$state/services.ready
launch_options=()
((services_only)) && launch_options+=(--stop-when-one-ends)
"$python" "$top/devserver/launch.py" --state-dir "$state" --logs "$logs" --chat-port "$chat_port" \
    --web-port "$web_port" --media "$media_host:$media_port" --ogg "$ogg" --ready-file "$services_ready" \
    --timeout "$ready_timeout" --stop-timeout $((stop_timeout / 2)) "${launch_options[@]}" </dev/null &
started $! "chat service, web services, RTP receiver"
until [ -s "$services_ready" ]; do
    kill -0 "${pids[-1]}" 2>/dev/null || exit 1
    sleep 0.1
done
web=1

RUN_CHAT_PORT=$chat_port RUN_WEB_PORT=$web_port deploy_ini "$state/deploy.ini" "$web" \
    "media/server_host=$media_host" "media/server_port=$media_port"
export VESK_DEPLOY_INI=$state/deploy.ini

# --- Capture device ----------------------------------------------------------------------
if [ -n "${LIVEROOM_DEVICE_PROVIDER:-}" ]; then
    say "LIVEROOM_DEVICE_PROVIDER=$LIVEROOM_DEVICE_PROVIDER is set; keeping it"
elif ! capture_device_present; then
    export LIVEROOM_DEVICE_PROVIDER=test
    say "no capture device here (no usable /dev/snd/pcmC*D*c, no PulseAudio server): the program gets test tones"
fi
if [ "${LIVEROOM_DEVICE_PROVIDER:-}" = test ]; then
    export LIVEROOM_TEST_DEVICES=${LIVEROOM_TEST_DEVICES:-$default_tones}
    say "test capture devices: $LIVEROOM_TEST_DEVICES"
fi

say "sign in with 13800000001 / 123456 (demo anchor, room 1234567, microphone seat 1);"
say "    more demo accounts in devserver/README.md"
say "received audio goes to ${ogg#"$top"/}; service logs are in ${logs#"$top"/}/"

if ((services_only)); then
    env_line="VESK_DEPLOY_INI=$VESK_DEPLOY_INI"
    [ "${LIVEROOM_DEVICE_PROVIDER:-}" = test ] &&
        env_line+=" LIVEROOM_DEVICE_PROVIDER=test LIVEROOM_TEST_DEVICES='$LIVEROOM_TEST_DEVICES'"
    say "services running; start the program with:"
    say "    $env_line $program"
    say "Ctrl+C stops the services"
    status=0
    wait -n "${pids[@]}" || status=$?
    say "a service ended (status $status); stopping the others"
    exit 1
fi

if [ ! -x "$program" ]; then
    say "${program#"$top"/} is not built yet (the desktop program is not in this tree); stopping the services"
    exit 0
fi

program_log=$logs/VeskPublisher.log
: >"$program_log"
say "starting ${program#"$top"/} (its console output goes to ${program_log#"$top"/}); Ctrl+C stops everything"
"$program" >>"$program_log" 2>&1 </dev/null &
program_pid=$!
started "$program_pid" "VeskPublisher"
# A service that ends early is reported; the program keeps running until it is closed.
running=("${pids[@]}")
while true; do
    status=0
    ended=
    wait -n -p ended "${running[@]}" || status=$?
    if [ "$ended" = "$program_pid" ]; then
        say "VeskPublisher ended (status $status); stopping the services"
        exit 0
    fi
    still=()
    for i in "${!pids[@]}"; do
        if [ "${pids[i]}" = "$ended" ]; then
            say "the ${names[i]} ended unexpectedly (status $status); see ${logs#"$top"/}/"
        elif [[ " ${running[*]} " == *" ${pids[i]} "* ]]; then
            still+=("${pids[i]}")
        fi
    done
    running=("${still[@]}")
done
