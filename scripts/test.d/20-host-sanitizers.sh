#!/usr/bin/env bash
# The host, host-audio and effect tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the host's concurrency tests with
# ThreadSanitizer: each in a tree of its own under $BUILD_DIR (asan/, tsan/),
# built with clang and only for the targets these tests need. The ASan tree
# also carries libFuzzer's coverage, so that 30-host-fuzz.sh builds its
# fuzzer there without another tree. Any report fails the test it occurs in.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)

configure() {  # tree, sanitizers, more cmake arguments
  local tree=$1 sanitizers=$2
  shift 2
  # Optimised a little and with line tables only: reports name files and
  # lines, and the build stays short.
  cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Sanitized "-DCMAKE_C_FLAGS=-O1 -g1" "-DCMAKE_CXX_FLAGS=-O1 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "-DSORVANE_SANITIZE=$sanitizers" "$@" >/dev/null
}

# Reports end the process that has them: a host that ends so fails its test
# (it must exit 0), a test binary fails itself. Leaks are reported when a
# test binary exits (the host leaves with _Exit, after "shutdown").
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:allow_user_segv_handler=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/host/tsan.supp"

echo "sanitizers: AddressSanitizer + UndefinedBehaviorSanitizer (host, host-audio, effect, plugin processes)"
asan=$build/asan
configure "$asan" "address;undefined" -DSORVANE_FUZZ=ON
cmake --build "$asan" -j"$jobs" --target SorvaneAUHost host_process_tests host_unit_tests host_audio_tests \
  effect_tests effect_unit_tests lv2_plugin_process_tests sorvane_faulty sorvane_probe >/dev/null
(cd "$asan" && ctest --output-on-failure -j"$jobs" -L '^(host|host-audio|effect)$')
# Plugin processes (the host's side and the program), without the 1,000 loads.
(cd "$asan" && ctest --output-on-failure -j"$jobs" -R '^plugin-process\.' -E 'ManyLoads')

echo "sanitizers: ASan tree done after $SECONDS s; ThreadSanitizer (concurrency)"
tsan=$build/tsan
configure "$tsan" thread
cmake --build "$tsan" -j"$jobs" --target SorvaneAUHost host_unit_tests host_audio_tests >/dev/null
(cd "$tsan" && ctest --output-on-failure -j"$jobs" -R '^host(-audio)?\.(Concurrency|Commands/StreamInterrupted|PluginTable)\.')
echo "sanitizers: done in $SECONDS s"
