#!/usr/bin/env bash
# The main job: sets the machine up and builds (scripts/setup.sh), then starts
# the plugin host on a temporary socket, asks it for the installed
# instruments, loads the built-in synthesiser, renders middle C for one second
# into a WAV file (kept at $build/middle-c.wav), plays a C major chord through
# a real third-party LV2 instrument installed from Debian (streamed through a
# ring, kept at $build/lv2-chord.wav), draws each WAV file's waveform and
# spectrogram into a PNG beside it, says where they are and shuts the host down.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR="$build" "$root/scripts/setup.sh"

host_bin="$build/AudioUnit/SorvaneAUHost/SorvaneAUHost"
work=$(mktemp -d /tmp/sorvane-main.XXXXXX)
socket="$work/host.sock"
host_log="$work/host.log"
host_pid=

cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then kill "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "run-main: $*" >&2
  echo "--- host log ---" >&2
  cat "$host_log" >&2 || true
  exit 1
}

# One request line in, one reply line out.
request() {
  printf '%s\n' "$1" | socat -t 60 - "UNIX-CONNECT:$socket"
}

"$host_bin" --socket "$socket" 2>"$host_log" &
host_pid=$!
for _ in $(seq 200); do
  grep -q '\[SorvaneAUHost\] Listening on' "$host_log" 2>/dev/null && break
  kill -0 "$host_pid" 2>/dev/null || fail "host exited during start-up"
  sleep 0.05
done
grep -q '\[SorvaneAUHost\] Listening on' "$host_log" || fail "host did not start listening"

echo "list_plugins:"
reply=$(request '{"cmd":"list_plugins"}') || fail "list_plugins failed"
echo "$reply"

# A member of a one-line JSON reply (replies escape "/" as "\/").
member() {
  python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"
}

wav="$(cd "$build" && pwd)/middle-c.wav"
reply=$(request '{"cmd":"load","plugin":"aumu/dls /appl","id":"main"}') || fail "load failed"
[ "$(member "$reply" status)" = ok ] || fail "load: $reply"
render_request=$(python3 -c 'import json, sys; print(json.dumps({"cmd": "render", "id": "main", "note": 60,
  "velocity": 100, "duration_ms": 1000, "output": sys.argv[1]}, separators=(",", ":")))' "$wav")
reply=$(request "$render_request") || fail "render failed"
[ "$(member "$reply" status)" = ok ] || fail "render: $reply"
echo "rendered middle C (1 s note + 0.5 s release, $(member "$reply" frames) frames, 16-bit stereo 44100 Hz) to $wav"
echo "  picture: $("$root/scripts/plot-wav.sh" "$wav" "DLSMusicDevice (aumu/dls /appl): middle C, 1 s")"

# The chord: the first of these LV2 instruments that is installed.
chord_wav="$(cd "$build" && pwd)/lv2-chord.wav"
chosen=$(python3 -c '
import json, sys
plugins = json.loads(sys.argv[1])["plugins"]
for wanted in ("MDA ePiano", "setBfree DSP Tonewheel Organ", "ZynAddSubFX"):
    for p in plugins:
        if p["name"] == wanted:
            print(p["identifier"] + "\t" + p["name"] + "\t" + p["manufacturer"]); sys.exit(0)
sys.exit(1)
' "$(request '{"cmd":"list_plugins"}')") || fail "no LV2 instrument installed (scripts/packages.txt installs them)"
IFS=$'\t' read -r lv2_identifier lv2_name lv2_maker <<<"$chosen"
ring="$work/chord.ring"
frames=110250  # 2.5 s: the chord held for 1.5 s, then its release
reply=$(python3 - "$socket" "$lv2_identifier" "$ring" "$frames" <<'PY'
import json, socket, sys
path, identifier, ring, frames = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
connection = socket.socket(socket.AF_UNIX)
connection.connect(path)
stream = connection.makefile("rw")
def request(body):
    stream.write(json.dumps(body) + "\n"); stream.flush()
    reply = json.loads(stream.readline())
    if reply.get("status") != "ok": sys.exit("%s: %s" % (body["cmd"], reply))
    return reply
request({"cmd": "load", "plugin": identifier, "id": "chord"})
request({"cmd": "start_stream", "id": "chord", "ring_path": ring, "frames": frames})
events = []
for note in (48, 60, 64, 67):
    events.append({"sample_time": 0, "status": 0x90, "data1": note, "data2": 100})
    events.append({"sample_time": 66150, "status": 0x80, "data1": note, "data2": 0})
request({"cmd": "schedule_midi", "id": "chord", "events": events})
done = 0
while done < frames:
    done += request({"cmd": "render_stream", "id": "chord", "frames": min(22050, frames - done)})["frames"]
request({"cmd": "stop_stream", "id": "chord"})
request({"cmd": "unload", "id": "chord"})
print(done)
PY
) || fail "chord through $lv2_name failed: $reply"
# The ring holds float32 stereo frames from its start: into a 16-bit WAV file.
python3 - "$ring" "$chord_wav" "$frames" <<'PY'
import array, sys, wave
ring, out, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
samples = array.array("f")
with open(ring, "rb") as f:
    samples.frombytes(f.read(frames * 8))
pcm = array.array("h", (max(-32768, min(32767, round(x * 32768))) for x in samples))
with wave.open(out, "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(pcm.tobytes())
PY
echo "played a C major chord (C3 C4 E4 G4, 1.5 s + release, $reply frames through a ring) on the LV2 instrument"
echo "  \"$lv2_name\" by $lv2_maker ($lv2_identifier) to $chord_wav"
echo "  picture: $("$root/scripts/plot-wav.sh" "$chord_wav" "$lv2_name ($lv2_identifier): C major chord")"

reply=$(request '{"cmd":"shutdown"}') || fail "shutdown failed"
[ "$reply" = '{"status":"ok"}' ] || fail "unexpected shutdown reply: $reply"
status=0
wait "$host_pid" || status=$?
host_pid=
[ "$status" -eq 0 ] || fail "host exited with status $status"
echo "host shut down (exit status 0)"
