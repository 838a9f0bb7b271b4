#!/usr/bin/python3
"""Real-time factor of a one-minute note through each tested LV2 instrument.

For every instrument, in interleaved rounds after a warm-up: the host's
"render" over its socket (a fresh instance each round; the time from request
to reply, WAV file included) against lv2_direct_render, a minimal direct lilv
loop with the same note, block size and file (two renders per process, the
first warming it up). The best round of each counts (the machine is shared). lilv's own lv2bench is run once per plugin and printed beside as a
reference (it skips plugins that need features it lacks). Goal: the host keeps
at least 95% of the direct loop's speed.
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

# URI, identifier (as the host lists it), note; the instruments of the tests.
INSTRUMENTS = [
    ("http://gareus.org/oss/lv2/b_synth", "aumu/bsVX/Robi", 60),
    ("http://drobilla.net/plugins/mda/EPiano", "aumu/EPSm/Davi", 60),
    ("http://gareus.org/oss/lv2/avldrums#BlackPearl", "aumu/Blgz/Robi", 38),
    ("http://zynaddsubfx.sourceforge.net", "aumu/zyqh/ZynA", 60),
]
DURATION_MS = 60000
FRAMES = DURATION_MS * 44100 // 1000 + 22050
VELOCITY = 100


class Host:
    def __init__(self, binary, work):
        self.socket_path = os.path.join(work, "host.sock")
        self.log = open(os.path.join(work, "host.log"), "w")
        env = {k: v for k, v in os.environ.items() if k not in ("LV2_PATH", "AU_COMPONENT_PATH", "DISPLAY")}
        # The host's own loop against the direct one: the plugin in process.
        # What a plugin process adds is measured by lv2_plugin_process_bench.
        env["SORVANE_PLUGIN_PROCESS"] = "none"
        self.process = subprocess.Popen([binary, "--socket", self.socket_path], stderr=self.log, env=env)
        for _ in range(600):
            if os.path.exists(self.socket_path):
                try:
                    self.connection = socket.socket(socket.AF_UNIX)
                    self.connection.connect(self.socket_path)
                    break
                except OSError:
                    pass
            time.sleep(0.05)
        else:
            sys.exit("host did not start")
        self.stream = self.connection.makefile("rw")

    def request(self, body):
        self.stream.write(json.dumps(body) + "\n")
        self.stream.flush()
        return json.loads(self.stream.readline())

    def close(self):
        self.request({"cmd": "shutdown"})
        self.process.wait(timeout=60)
        self.log.close()


def process_cpu_seconds(pid):
    """CPU time of every thread of a process so far, from the scheduler's own account (ns)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def host_round(host, identifier, note, output):
    """Wall and CPU seconds of one render (a fresh instance; its threads live through the render)."""
    reply = host.request({"cmd": "load", "plugin": identifier, "id": "bench"})
    if reply.get("status") != "ok":
        sys.exit("load %s: %s" % (identifier, reply))
    cpu = process_cpu_seconds(host.process.pid)
    start = time.perf_counter()
    reply = host.request({"cmd": "render", "id": "bench", "note": note, "velocity": VELOCITY,
                          "duration_ms": DURATION_MS, "output": output})
    seconds = time.perf_counter() - start
    cpu = process_cpu_seconds(host.process.pid) - cpu
    if reply.get("frames") != FRAMES:
        sys.exit("render %s: %s" % (identifier, reply))
    host.request({"cmd": "unload", "id": "bench"})
    return seconds, cpu


def direct_best(direct, uri, note, output, rounds):
    out = subprocess.run([direct, uri, str(note), str(VELOCITY), str(DURATION_MS), output, str(rounds)],
                         capture_output=True, text=True, check=True).stdout
    match = re.match(r"frames (\d+) seconds ([0-9.]+) cpu ([0-9.]+)", out)
    if not match or int(match.group(1)) != FRAMES:
        sys.exit("direct %s: %s" % (uri, out))
    return float(match.group(2)), float(match.group(3))


def lv2bench(binary, uri):
    if not binary or not os.path.exists(binary):
        return "lv2bench not installed"
    run = subprocess.run([binary, "-b", "512", "-n", str(FRAMES), uri], capture_output=True, text=True)
    text = (run.stdout + run.stderr).strip()
    for line in text.splitlines():
        match = re.match(r"([0-9.]+) " + re.escape(uri) + "$", line.strip())
        if match:
            seconds = float(match.group(1))
            return "%.1fx real time (%.3f s)" % (FRAMES / 44100 / seconds, seconds) if seconds > 0 else line
    required = re.search(r"requires feature <([^>]+)>", text)
    if required:
        return "skipped: needs %s" % required.group(1)
    return "no figure (%s)" % (text.splitlines()[-1] if text else "exit %d" % run.returncode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--direct", required=True)
    parser.add_argument("--lv2bench", default="/usr/bin/lv2bench")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--work", default=None)
    parser.add_argument("--only", default="", help="play only the instruments whose identifier contains this")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="sorvane-bench-lv2.")
    os.makedirs(work, exist_ok=True)
    seconds_of_audio = FRAMES / 44100
    print("one-minute note (%d frames, %.1f s of audio), 512-frame blocks, 16-bit stereo WAV; best of %d rounds"
          % (FRAMES, seconds_of_audio, args.rounds))
    print("real-time factor by wall time (and by CPU time, which a busy machine disturbs less)")
    print("%-34s %9s %9s %7s %9s %9s %7s  %s" % ("instrument", "host", "direct", "ratio", "host cpu", "direct cpu",
                                                  "ratio", "lv2bench (reference)"))
    host = Host(args.host, work)
    ratios, cpu_ratios = [], []
    try:
        for uri, identifier, note in INSTRUMENTS:
            if args.only not in identifier:
                continue
            # A warm-up round of each, then alternating batches.
            host_round(host, identifier, note, os.path.join(work, "host.wav"))
            host_times, direct_times = [], []
            for _ in range(args.rounds):
                host_times.append(host_round(host, identifier, note, os.path.join(work, "host.wav")))
                direct_times.append(direct_best(args.direct, uri, note, os.path.join(work, "direct.wav"), 2))
            host_rtf = seconds_of_audio / min(t[0] for t in host_times)
            direct_rtf = seconds_of_audio / min(t[0] for t in direct_times)
            host_cpu_rtf = seconds_of_audio / min(t[1] for t in host_times)
            direct_cpu_rtf = seconds_of_audio / min(t[1] for t in direct_times)
            ratios.append(host_rtf / direct_rtf)
            cpu_ratios.append(host_cpu_rtf / direct_cpu_rtf)
            print("%-34s %8.1fx %8.1fx %6.1f%% %8.1fx %8.1fx %6.1f%%  %s"
                  % (identifier + " " + uri.split("/")[-1][:19], host_rtf, direct_rtf, 100 * ratios[-1],
                     host_cpu_rtf, direct_cpu_rtf, 100 * cpu_ratios[-1], lv2bench(args.lv2bench, uri)), flush=True)
    finally:
        host.close()
    if ratios:
        print("host / direct, worst instrument: %.1f%% by wall time, %.1f%% by CPU time (goal >= 95%%)"
              % (100 * min(ratios), 100 * min(cpu_ratios)))


if __name__ == "__main__":
    main()
