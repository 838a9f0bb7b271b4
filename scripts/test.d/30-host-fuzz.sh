#!/usr/bin/env bash
# The request fuzzer (tests/host/fuzz): built with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in the ASan tree of 20-host-sanitizers.sh
# (configured here when it is not there yet). It first replays every
# regression case and seed once, then fuzzes for SORVANE_FUZZ_SECONDS
# (default 120) from the seeds and the corpus it kept in earlier runs of this
# build tree. A finding fails the check; copy the input it names into
# tests/host/fuzz/regressions/ and mend what it found.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
asan=$build/asan
seconds=${SORVANE_FUZZ_SECONDS:-120}

if [ ! -f "$asan/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Sanitized "-DCMAKE_C_FLAGS=-O1 -g1" "-DCMAKE_CXX_FLAGS=-O1 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "-DSORVANE_SANITIZE=address;undefined" \
    -DSORVANE_FUZZ=ON >/dev/null
fi
cmake --build "$asan" -j"$(nproc)" --target host_request_fuzzer >/dev/null
fuzzer=$asan/tests/host/host_request_fuzzer
cases=$root/tests/host/fuzz
corpus=$asan/fuzz/corpus
findings=$asan/fuzz/findings
mkdir -p "$corpus" "$findings"

# libFuzzer puts the C++ library before the sanitizer runtime among the
# fuzzer's libraries; the runtime still comes before the C library, whose
# allocator it replaces.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The host logs every request; the fuzzer's own report stays visible.
replay=("$cases"/seeds/*)
for regression in "$cases"/regressions/*; do [ -f "$regression" ] && replay+=("$regression"); done
echo "fuzz: replaying ${#replay[@]} seeds and regression cases"
"$fuzzer" -close_fd_mask=2 "${replay[@]}"

echo "fuzz: ${seconds} s"
if ! "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=8192 -close_fd_mask=2 \
    -dict="$cases/requests.dict" -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "$cases/seeds"; then
  for finding in "$findings"/*; do
    [ -f "$finding" ] || continue
    echo "fuzz: finding $finding (copy it into tests/host/fuzz/regressions/); replayed:"
    "$fuzzer" "$finding" 2>&1 | tail -40 || true
  done
  exit 1
fi
echo "fuzz: done in $SECONDS s"
