#!/usr/bin/env bash
# SentencePiece for lexbridge: Debian ships it only as shared libraries, and the
# bridge must carry it inside itself, so we build Debian's own source package into
# a static, position-independent library. The result (library, headers and the
# spm_train tool the tests train their models with) is cached in the build tree
# under _deps/sentencepiece; once it is complete this step does nothing. The
# prepared source stays in _deps/sentencepiece-src for the tokenizer fuzzer's
# instrumented build of the same library (scripts/test.d/40-tokenizer-fuzz.sh).
#
# With a target name (scripts/build-targets.sh passes aarch64-linux-gnu or
# x86_64-w64-mingw32) the same source is built with that target's compiler, as
# its toolchain file in cmake/toolchains/ names it, into _deps/<target>/sentencepiece:
# the static library and its headers only, cached per target the same way.
set -euo pipefail

version=0.1.97
# Raised whenever what this step installs changes (our patches included), so
# cached builds are redone.
revision=3
build=${BUILD_DIR:?BUILD_DIR must name the build directory}
target=${1:-}
if [ -n "$target" ]; then
  toolchain=$(cd "$(dirname "$0")/../.." && pwd)/cmake/toolchains/$target.cmake
  [ -e "$toolchain" ] || { echo "sentencepiece: no toolchain file $toolchain" >&2; exit 1; }
  deps=$build/_deps/$target
else
  deps=$build/_deps
fi
prefix=$deps/sentencepiece
source_dir=$deps/sentencepiece-src
stamp=$prefix/.complete-$version-$revision

[ -e "$stamp" ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?no Debian codename in /etc/os-release}")

has_source_index() {
  apt-get indextargets --format '$(RELEASE)' 'Created-By: Sources' 2>/dev/null | grep -qx "$suite"
}

# A deb-src entry for the suite may be there already with its index not fetched
# (lists cleaned, or never updated since): fetching is then all it takes, and a
# second entry of our own would only make apt warn about duplicates.
source_configured() {
  local uris
  uris=$(apt-get update --print-uris 2>/dev/null) || return 1
  grep -q "/dists/$suite/main/source/Sources" <<<"$uris"
}

# apt-get source needs a deb-src entry for the machine's own suite, taken from
# the mirror the machine already installs its binary packages from.
ensure_source_index() {
  has_source_index && return 0
  local parts
  eval "$(apt-config shell parts Dir::Etc::sourceparts/d)"
  local list=${parts:?no sources.list.d directory in the apt configuration}sorvane-deb-src-$suite.sources
  if [ ! -e "$list" ] && ! source_configured; then
    local uri
    uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
      awk -v s="$suite" '$2 == s { print $1; exit }')
    uri=${uri:-http://deb.debian.org/debian/}
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
      echo "Types: deb-src"
      echo "URIs: $uri"
      echo "Suites: $suite"
      echo "Components: main"
      [ -e "$keyring" ] && echo "Signed-By: $keyring"
    } | "${sudo_cmd[@]}" tee "$list" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  has_source_index || { echo "sentencepiece: no source index for $suite after apt-get update" >&2; exit 1; }
}

fetch_source() {
  local dir=$1
  rm -rf "$dir" && mkdir -p "$dir"
  # Taken from the machine's own suite, whatever other deb-src entries exist.
  (cd "$dir" && apt-get source -q "sentencepiece/$suite") >"$dir.log" 2>&1 || {
    tail -n 20 "$dir.log" >&2
    echo "sentencepiece: apt-get source sentencepiece/$suite failed, full log in $dir.log" >&2
    exit 1
  }
  [ -d "$dir/sentencepiece-$version" ] || {
    echo "sentencepiece: expected source $version, got: $(ls "$dir")" >&2
    exit 1
  }
  # Debian builds only the shared libraries and patches the static targets
  # out; undo that one patch to get them back.
  patch -s -R -p1 -d "$dir/sentencepiece-$version" \
    <"$dir/sentencepiece-$version/debian/patches/disable-static-library.patch"
}

# Mends of our own to faults that only SentencePiece itself can fix, each a
# patch in scripts/setup.d/patches/ that says why (applied after Debian's).
apply_our_patches() {
  local src=$1 patch
  for patch in "$(dirname "${BASH_SOURCE[0]}")"/patches/sentencepiece-*.patch; do
    [ -e "$patch" ] || continue
    patch -s -p1 -d "$src" <"$patch" || {
      echo "sentencepiece: $(basename "$patch") does not apply to $version" >&2
      exit 1
    }
  done
}

# Built-in protobuf-lite keeps the archive self-contained; tcmalloc would add a
# run-time dependency the bridge must not have.
build_static() {
  local src=$1 obj=$2 log=$2.log
  if ! {
    cmake -S "$src" -B "$obj" \
      ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib \
      -DSPM_ENABLE_SHARED=OFF \
      -DSPM_ENABLE_TCMALLOC=OFF \
      -DSPM_USE_BUILTIN_PROTOBUF=ON &&
      if [ -n "$target" ]; then install_library_only "$src" "$obj"; else
        cmake --build "$obj" -j2 && cmake --install "$obj"
      fi
  } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "sentencepiece: build failed, full log in $log" >&2
    exit 1
  fi
}

# A target machine needs only what the bridge links; the trainer and the tools
# (spm_train for the tests' models) come from the build machine's own build.
install_library_only() {
  local src=$1 obj=$2
  cmake --build "$obj" -j2 --target sentencepiece-static &&
    mkdir -p "$prefix/lib" "$prefix/include" &&
    cp "$obj/src/libsentencepiece.a" "$prefix/lib/" &&
    cp "$src/src/sentencepiece_processor.h" "$prefix/include/"
}

# lexbridge parses and checks every model before SentencePiece takes it, with
# SentencePiece's own ModelProto (generated for its built-in protobuf-lite), and
# fills SentencePiece's SentencePieceText results again from call to call.
# Neither message nor protobuf-lite is part of the installed interface, so
# their headers go to a directory of their own, include/internal, that only the
# bridge uses.
install_model_proto_headers() {
  local src=$1 internal=$prefix/include/internal
  mkdir -p "$internal"
  cp "$src/src/builtin_pb/sentencepiece_model.pb.h" "$src/src/builtin_pb/sentencepiece.pb.h" "$internal/"
  (cd "$src/third_party/protobuf-lite" && find google \( -name '*.h' -o -name '*.inc' \) -print0 |
    xargs -0 cp --parents -t "$internal")
}

# The prepared source (Debian's patches applied, static targets restored),
# without the training data the library build does not read.
keep_source() {
  local src=$1
  rm -rf "$source_dir" "$src/data"
  mv "$src" "$source_dir"
}

work=$deps/sentencepiece-work
echo "setup: building SentencePiece $version (static${target:+, for $target}) into $prefix"
ensure_source_index
fetch_source "$work"
apply_our_patches "$work/sentencepiece-$version"
rm -rf "$prefix"
build_static "$work/sentencepiece-$version" "$work/obj"
install_model_proto_headers "$work/sentencepiece-$version"
[ -e "$prefix/lib/libsentencepiece.a" ] && { [ -n "$target" ] || [ -x "$prefix/bin/spm_train" ]; } || {
  echo "sentencepiece: build left no static library (or, for the build machine, no spm_train) in $prefix" >&2
  exit 1
}
[ -n "$target" ] || keep_source "$work/sentencepiece-$version"
rm -rf "$work" "$work.log"
touch "$stamp"
