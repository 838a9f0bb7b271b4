#!/usr/bin/python3
"""Memory of one encode of a long text: lexbridge from Java against direct C++.

On the benchmark's corpus and model (see run_bench.py, which makes and caches
them), encodes texts of several lengths in one call each, through the bridge
from Java and straight from C++ in separate processes, and prints the peak
resident memory each call added, per byte of input, and what the bridge adds
over SentencePiece's own Encode (the VM's UTF-8 array and the bridge's one
copy of it, and the ids in both worlds). Growth is linear in the input's length.

Run through `cmake --build <build> --target bench-tokenizer`, which passes the paths.
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import parse, prepare  # noqa: E402

LENGTHS = (4_000_000, 16_000_000)
# A heap large enough for the text, its UTF-8 array and the ids, grown on demand
# so that the growth shows up in the process's resident memory.
JVM_OPTIONS = ["-Xms64m", "-Xmx4g"]


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return parse(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--java", required=True)
    parser.add_argument("--classes", required=True)
    parser.add_argument("--lib", required=True)
    parser.add_argument("--direct", required=True)
    parser.add_argument("--spm-train", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    corpus, model = prepare(args.work, args.spm_train)
    print("lexbridge long-input memory: one encode per process, peak resident memory the call added")
    print(f"{'characters':>12}{'tokens':>12}{'direct C++ MB':>16}{'bridge MB':>12}"
          f"{'direct B/char':>15}{'bridge B/char':>15}{'bridge/direct':>15}")
    for length in LENGTHS:
        direct = run([args.direct, model, corpus, str(length)])
        bridge = run([args.java, *JVM_OPTIONS, "-cp", args.classes,
                      "ai.pemrix.sentencepiece.jni.SentencePieceLibraryLongInput", args.lib, model, corpus,
                      str(length)])
        if direct["tokens"] != bridge["tokens"]:
            sys.exit(f"bridge disagrees with direct C++: {bridge} vs {direct}")
        d, b = direct["growth_kb"] * 1024, bridge["growth_kb"] * 1024
        print(f"{length:>12,}{direct['tokens']:>12,}{d / 2**20:>16,.0f}{b / 2**20:>12,.0f}"
              f"{d / length:>15.1f}{b / length:>15.1f}{b / d:>15.2f}")


if __name__ == "__main__":
    main()
