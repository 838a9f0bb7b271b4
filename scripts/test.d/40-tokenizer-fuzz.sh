#!/usr/bin/env bash
# The tokenizer's model fuzzer (tests/tokenizer/fuzz), in a tree of its own under
# $BUILD_DIR/fuzz/tokenizer: loads mutated models the way lexbridge does (parse,
# check, load) and encodes and decodes text with every model it accepts.
#
#  1. SentencePiece, from the same prepared source as lexbridge's, built once with
#     clang, AddressSanitizer and fuzzer coverage (cached; redone whenever the
#     setup step has rebuilt SentencePiece since).
#  2. Seeds: the small models of tests/tokenizer/train_models.sh, each with texts.
#  3. Every input that once crashed SentencePiece (tests/tokenizer/fuzz/regressions),
#     the seeds, and the corpus kept from earlier runs, through both builds of the
#     target (the instrumented one and the one linked with lexbridge's library).
#  4. Fuzzing for LEXBRIDGE_FUZZ_SECONDS (default 90) on every core.
# A crash fails the run and leaves its input under crashes/ with the command to
# replay it; add that input to the regressions once it is mended.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?BUILD_DIR must name the build directory}
seconds=${LEXBRIDGE_FUZZ_SECONDS:-90}
spm=$build/_deps/sentencepiece
source_dir=$build/_deps/sentencepiece-src
tree=$build/fuzz/tokenizer
jobs=$(nproc)

spm_stamp=$(cd "$spm" 2>/dev/null && ls -d .complete-* 2>/dev/null | head -n 1 || true)
if [ -z "$spm_stamp" ] || [ ! -d "$source_dir" ]; then
  echo "tokenizer fuzz: no SentencePiece build or source under $build/_deps (run scripts/setup.sh)" >&2
  exit 1
fi
for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "tokenizer fuzz: $tool is missing (scripts/packages.txt)" >&2; exit 1; }
done

# Runs a step with its output appended to a log, shown in part when it fails.
log_or_fail() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    echo "tokenizer fuzz: failed: $* (full log in $log)" >&2
    exit 1
  }
}

instrumented=$tree/sentencepiece/lib/libsentencepiece.a
build_instrumented_sentencepiece() {
  local done_stamp=$tree/sentencepiece/.built
  # Built after lexbridge's SentencePiece was last built: nothing to do.
  [ "$done_stamp" -nt "$spm/$spm_stamp" ] && return 0
  echo "tokenizer fuzz: building SentencePiece with AddressSanitizer and coverage"
  local obj=$tree/sentencepiece-obj flags="-O1 -g -DNDEBUG -fsanitize=address,fuzzer-no-link"
  rm -rf "$tree/sentencepiece" "$obj"
  log_or_fail "$tree/sentencepiece.log" cmake -S "$source_dir" -B "$obj" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_FLAGS_FUZZ="$flags" -DCMAKE_CXX_FLAGS_FUZZ="$flags" \
    -DSPM_ENABLE_SHARED=OFF -DSPM_ENABLE_TCMALLOC=OFF -DSPM_USE_BUILTIN_PROTOBUF=ON
  log_or_fail "$tree/sentencepiece.log" cmake --build "$obj" -j"$jobs" --target sentencepiece-static
  mkdir -p "$(dirname "$instrumented")"
  cp "$obj/src/libsentencepiece.a" "$instrumented"
  rm -rf "$obj"
  touch "$done_stamp"
}

build_fuzzers() {
  log_or_fail "$tree/fuzzers.log" cmake -S "$root/tests/tokenizer/fuzz" -B "$tree/obj" \
    -DCMAKE_CXX_COMPILER=clang++ -DSENTENCEPIECE_PREFIX="$spm" -DSENTENCEPIECE_INSTRUMENTED="$instrumented"
  log_or_fail "$tree/fuzzers.log" cmake --build "$tree/obj" -j"$jobs"
}

# Input layout of the target: text length (2 bytes, little-endian), text, model.
make_seeds() {
  local models=$tree/models seeds=$tree/seeds
  log_or_fail "$tree/models.log" bash "$root/tests/tokenizer/train_models.sh" \
    "$spm/bin/spm_train" "$root/tests/tokenizer/corpus.txt" "$models"
  rm -rf "$seeds" && mkdir -p "$seeds"
  python3 - "$models" "$seeds" <<'EOF'
import pathlib, struct, sys
models, seeds = map(pathlib.Path, sys.argv[1:])
texts = [
    "The choir sings a waltz.  Ｆｕｌｌ ﬁne ① Ω Å á\u00ad\u3000end".encode(),
    "音楽 😀 <sep> ♪ café\tnaïve  ".encode() + b"\x00 \xff\xc3( \xe2\x96\x81 tail",
]
for model in sorted(models.glob("*.model")):
    for n, data in enumerate(texts):
        (seeds / f"{model.stem}-{n}").write_bytes(struct.pack("<H", len(data)) + data + model.read_bytes())
EOF
}

mkdir -p "$tree"
rm -f "$tree"/*.log
build_instrumented_sentencepiece
build_fuzzers
make_seeds

fuzzer=$tree/obj/lexbridge_model_fuzzer
shipped=$tree/obj/lexbridge_model_fuzzer_shipped
corpus=$tree/corpus
crashes=$tree/crashes
# The corpus carries coverage from run to run; past 64 MB it starts afresh.
if [ -d "$corpus" ] && [ "$(du -sm "$corpus" | cut -f1)" -gt 64 ]; then rm -rf "$corpus"; fi
mkdir -p "$corpus" "$crashes"
options=(-rss_limit_mb=2048 -timeout=30 -artifact_prefix="$crashes/")

# Inputs one by one, then the kept corpus as a directory (executed, not grown).
replay_all() {
  local binary=$1 log=$tree/replay-$(basename "$1").log
  log_or_fail "$log" "$binary" "${options[@]}" "$root"/tests/tokenizer/fuzz/regressions/* "$tree"/seeds/*
  log_or_fail "$log" "$binary" "${options[@]}" -runs=0 -max_len=300000 "$corpus"
}
replay_all "$fuzzer"
replay_all "$shipped"

# One fuzzing process per core, each with its own seed and log, all adding to
# the one corpus. (libFuzzer's fork mode is not used: it passes over inputs that
# crash while it loads the corpus and still exits 0.)
echo "tokenizer fuzz: fuzzing for ${seconds}s on $jobs cores"
pids=()
for ((job = 1; job <= jobs; job++)); do
  "$fuzzer" "${options[@]}" -seed="$job" -max_total_time="$seconds" -max_len=300000 -print_final_stats=1 \
    "$corpus" "$tree/seeds" >"$tree/fuzz-$job.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((job = 1; job <= jobs; job++)); do
  wait "${pids[job - 1]}" || failed=$job
done
for ((job = 1; job <= jobs; job++)); do
  grep -a -E '^stat::(number_of_executed_units|peak_rss_mb)' "$tree/fuzz-$job.log" | tr '\n' ' '
  echo
done
if [ "$failed" -ne 0 ]; then
  grep -a -E 'ERROR|SUMMARY|Test unit written' "$tree/fuzz-$failed.log" | tail -n 20 >&2
  echo "tokenizer fuzz: crash; replay with: $fuzzer <input under $crashes> (log $tree/fuzz-$failed.log)" >&2
  exit 1
fi
echo "tokenizer fuzz: clean"
