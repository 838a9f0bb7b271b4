#!/usr/bin/env bash
# Builds the bridges for the machines they ship to, each target in a build tree of
# its own under $BUILD_DIR/targets/<target> (BUILD_DIR defaults to build/):
#
#   aarch64-linux-gnu     gpu/libcudabridge.so, tokenizer/liblexbridge.so
#   x86_64-w64-mingw32    tokenizer/lexbridge.dll
#
# scripts/build-targets.sh [--no-setup] [target...]     (every target by default)
#
# It first sets the build machine up as scripts/setup.sh does (packages, including
# the cross compilers and qemu-user, and the machine's own build, whose spm_train
# and GPU bridge the target tests borrow), unless --no-setup says that has just
# been done. Per target it then builds SentencePiece with the target's compiler
# (scripts/setup.d/40-sentencepiece.sh <target>), runs the target's own preparation
# in scripts/targets.d/<target>.sh if there is one (aarch64: the Java runtime the
# tests run in), configures with cmake/toolchains/<target>.cmake and builds.
# Each step is cached in the build tree; a second run only rebuilds what changed.
# The checks of the artifacts are that tree's tests: ctest --test-dir build/targets/<target>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
all_targets=(aarch64-linux-gnu x86_64-w64-mingw32)

setup=1
targets=()
for arg in "$@"; do
  case $arg in
    --no-setup) setup=0 ;;
    -*) echo "build-targets: unknown option $arg" >&2; exit 2 ;;
    *) targets+=("$arg") ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  [ -e "$root/cmake/toolchains/$target.cmake" ] || {
    echo "build-targets: no toolchain file cmake/toolchains/$target.cmake (targets: ${all_targets[*]})" >&2
    exit 2
  }
done

[ "$setup" -eq 0 ] || BUILD_DIR="$build" "$root/scripts/setup.sh"

for target in "${targets[@]}"; do
  echo "build-targets: $target"
  BUILD_DIR="$build" bash "$root/scripts/setup.d/40-sentencepiece.sh" "$target"
  [ ! -e "$root/scripts/targets.d/$target.sh" ] || BUILD_DIR="$build" bash "$root/scripts/targets.d/$target.sh"
  tree=$build/targets/$target
  cmake -S "$root" -B "$tree" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$target.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLEXBRIDGE_SENTENCEPIECE_PREFIX="$build/_deps/$target/sentencepiece" \
    -DSORVANE_HOST_BUILD_DIR="$build" \
    -DTARGET_JAVA_ROOT="$build/_deps/$target/java" >/dev/null
  cmake --build "$tree" -j"$(nproc)"
  for artifact in gpu/libcudabridge.so tokenizer/liblexbridge.so tokenizer/lexbridge.dll; do
    [ ! -e "$tree/$artifact" ] || echo "build-targets: $tree/$artifact"
  done
done
