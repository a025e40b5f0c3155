#!/usr/bin/env bash
# Builds the bundled release from a build folder, starts the local release
# server on 127.0.0.1 and runs the launcher's whole job against it: network
# check, statistics, self-update (the launcher starts as an older version),
# client download, verification, extraction and the start of the demo client,
# which shows and records its command line.
# usage: demo/run-demo.sh [BUILD_FOLDER] [launcher options...]
# Without a display the run happens under xvfb-run; a screenshot of the client
# window is saved as BUILD_FOLDER/demo-release/demo-client.png.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
[ $# -gt 0 ] && shift
if [ -z "${DISPLAY:-}" ] && [ -z "${DEMO_UNDER_XVFB:-}" ]; then
  export DEMO_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$@"
fi
python=/usr/bin/python3
out=$build/demo-release
"$python" "$here/build_release.py" release --build "$build" --out "$out"

server_dir=$out/server
rm -rf "$server_dir" "$out/home" "$out/run"
mkdir -p "$server_dir"
"$python" "$here/release_server.py" --dir "$server_dir" --root "$out/www" \
  --cert "$out/tls/server.pem" --key "$out/tls/server.key" \
  --deployment "$out/launcher/deployment.cfg" > "$server_dir/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$server_dir/port" ] && break; sleep 0.1; done
port=$(cat "$server_dir/port")
"$python" "$here/build_release.py" deployment --out "$out" --port "$port" > /dev/null
echo "release server: https://127.0.0.1:$port/"

# The launcher runs from a copy, which its self-update replaces. The copy has a
# name of its own: a launcher ends every other running process of its name.
cp -a "$out/launcher" "$out/run"
launcher=$out/run/Pellant-demo-$$
mv "$out/run/Pellant" "$launcher"
# The launcher keeps its data only where nobody but this user and root can change a folder on
# the way. A build folder in another user's folder (root in a user's clone) is no such place:
# the data then goes to a folder of this user's own in /tmp.
own_way() {
  local dir=$1 me
  me=$(id -u)
  while :; do
    local owner mode
    owner=$(stat -c %u "$dir") mode=$(stat -c %a "$dir")
    [ "$owner" = 0 ] || [ "$owner" = "$me" ] || return 1
    # Group or world write only with the sticky bit.
    if (( (8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0 )); then return 1; fi
    [ "$dir" = / ] && return 0
    dir=$(dirname "$dir")
  done
}
home=$out/home
if ! own_way "$out"; then
  home=$(mktemp -d /tmp/pellant-demo-home.XXXXXX)
  echo "data folder: $home ($out lies in a folder that another user may change)"
fi
export XDG_DATA_HOME=$home
export DEMO_CLIENT_OUTPUT=$out/client-command-line.txt
rm -f "$DEMO_CLIENT_OUTPUT"
for name in http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY; do unset "$name"; done
log=$home/Korvan/tavrin/deve/Logfiles/Launcher.log
if [ -n "${DEMO_UNDER_XVFB:-}" ]; then
  # Nobody can answer a message on the hidden display: a run that waits for an answer is ended
  # after a bound, with a picture of what it shows.
  "$launcher" "$@" &
  running=$!
  for _ in $(seq 3000); do kill -0 "$running" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$running" 2>/dev/null; then
    import -window root "$out/launcher-waiting.png" 2>/dev/null || true
    kill -TERM "$running" 2>/dev/null || true
    wait "$running" || true
    echo "The launcher waited for an answer on the hidden display and was ended: what it showed is" \
      "in $out/launcher-waiting.png; its log, where it got that far: $log" >&2
    exit 1
  fi
  wait "$running" || true
else
  "$launcher" "$@" || true
fi

for _ in $(seq 600); do [ -s "$DEMO_CLIENT_OUTPUT" ] && break; sleep 0.1; done
if [ ! -s "$DEMO_CLIENT_OUTPUT" ]; then
  echo "The demo client was not started; the launcher's log: $log" >&2
  exit 1
fi
echo "The demo client was started with:"
cat "$DEMO_CLIENT_OUTPUT"
if [ -n "${DEMO_UNDER_XVFB:-}" ] && command -v import > /dev/null; then
  sleep 2
  import -window root "$out/demo-client.png" && echo "screenshot: $out/demo-client.png"
fi
echo "launcher log: $log"
