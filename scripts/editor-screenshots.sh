#!/usr/bin/env bash
# Takes screenshots of three plugin editors as the host shows them: the built-in
# instrument's own panel (aumu/dls /appl), the generic parameter editor (of the
# test units' RecordingUnit) and an LV2 instrument's own editor through suil
# (the AVL drum kit's, aumu/Blgz/Robi), which its plugin process shows and the
# host's window embeds. Everything runs on a private Xvfb.
#
#     scripts/editor-screenshots.sh [output directory]      (default: docs/)
#
# Writes editor-instrument.png, editor-generic.png and editor-lv2-drumkit.png. Needs a configured
# build tree ($BUILD_DIR, default build/; scripts/setup.sh makes one) and
# builds the programs it uses there, unless SORVANE_SCREENSHOTS_NO_BUILD is set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$root/docs}
mkdir -p "$out"

if [ -z "${SORVANE_SCREENSHOTS_NO_BUILD:-}" ]; then
  cmake --build "$build" --target SorvaneAUHost SorvanePluginProcess SorvaneTestUnits screen-grab -j"$(nproc)" >/dev/null
fi
host="$build/AudioUnit/SorvaneAUHost/SorvaneAUHost"
grab="$build/tests/host-ui/screen-grab"
units="$build/tests/units/modules"

work=$(mktemp -d /tmp/sorvane-shots-XXXXXX)
xvfb_pid= host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A free display: Xvfb picks the number and writes it once it accepts clients.
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

socket="$work/host.sock"
DISPLAY=$DISPLAY NO_AT_BRIDGE=1 AU_COMPONENT_PATH="$units" "$host" --socket "$socket" 2>"$work/host.log" &
host_pid=$!
for _ in $(seq 100); do grep -q "Listening on" "$work/host.log" && break; sleep 0.1; done

request() { printf '%s\n' "$1" | socat -t 30 - "UNIX-CONNECT:$socket"; }

# Opens the plugin's editor, waits until its window is drawn, grabs the
# window and closes it again.
shoot() {
  local id=$1 title=$2 file=$3
  request "{\"cmd\":\"show_ui\",\"id\":\"$id\"}" >"$work/show-$id" &
  local show=$!
  local window
  window=$(xdotool search --sync --limit 1 --name "^$title\$")
  sleep 1 # the first frame is drawn after the window is mapped
  eval "$(xdotool getwindowgeometry --shell "$window")"
  "$grab" "$file" "$X" "$Y" "$WIDTH" "$HEIGHT"
  request "{\"cmd\":\"hide_ui\",\"id\":\"$id\"}" >/dev/null
  wait "$show"
  grep -q '"status":"ok"' "$work/show-$id"
  echo "$file"
}

request '{"cmd":"load","plugin":"aumu/dls /appl","id":"piano"}' >/dev/null
request '{"cmd":"load","plugin":"aumu/rec /Test","id":"generic"}' >/dev/null
request '{"cmd":"load","plugin":"aumu/Blgz/Robi","id":"drums"}' >/dev/null
shoot piano DLSMusicDevice "$out/editor-instrument.png"
shoot generic RecordingUnit "$out/editor-generic.png"
shoot drums "Black Pearl Drumkit" "$out/editor-lv2-drumkit.png"
# The drum kit's editor came from its plugin process, not from the host.
grep -q "Black Pearl Drumkit: its own editor is shown from its plugin process" "$work/host.log"
request '{"cmd":"shutdown"}' >/dev/null
wait "$host_pid"
host_pid=
