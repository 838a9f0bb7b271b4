#!/usr/bin/env bash
# Sets the machine up, builds, and runs the whole test suite: ctest over the build
# tree, then (when ctest is run whole, without arguments) every extra check in
# scripts/test.d/ in name order: builds of their own such as sanitizer trees,
# fuzzers and cross-target artifacts, each bounded in time. Any failure fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR="$build" "$root/scripts/setup.sh"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@")
[ $# -eq 0 ] || exit 0
for check in "$root"/scripts/test.d/*.sh; do
  [ -e "$check" ] || continue
  echo "test: $(basename "$check")"
  BUILD_DIR="$build" bash "$check"
done
