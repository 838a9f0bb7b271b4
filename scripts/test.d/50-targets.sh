#!/usr/bin/env bash
# The bridges for the machines they ship to: builds every target artifact
# (scripts/build-targets.sh, after the setup that scripts/test.sh has just run),
# then runs each target tree's checks:
#   aarch64-linux-gnu   both artifacts read with the target's binutils; both bridges'
#                       Java tests in Debian's arm64 OpenJDK under qemu-user
#   x86_64-w64-mingw32  lexbridge.dll read with mingw-w64's binutils, then loaded in
#                       wine and its entry points bound by name
# Every run is bounded by its test's time limit.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?BUILD_DIR must name the build directory}
started=$SECONDS

"$root/scripts/build-targets.sh" --no-setup
status=0
for target in aarch64-linux-gnu x86_64-w64-mingw32; do
  echo "targets: checks of $target"
  ctest --test-dir "$build/targets/$target" --output-on-failure -j"$(nproc)" || status=1
done
echo "targets: x86_64 only, since the toolkit carries NVRTC for x86_64 alone: the GPU bridge's" \
  "compile cases (SKIP lines above) and the NVRTC pipeline tests (gpu.nvrtc*)"
echo "targets: $((SECONDS - started)) s"
exit $status
