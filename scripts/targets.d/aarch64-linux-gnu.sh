#!/usr/bin/env bash
# The Java VM that the aarch64 bridges are tested in: Debian's arm64 OpenJDK 17
# runtime, unpacked from its packages into $BUILD_DIR/_deps/aarch64-linux-gnu/java
# and run under qemu-user (never installed over the machine's own packages).
#
# apt fetches the packages through a configuration of its own kept beside them,
# for arm64 only and from the mirrors the machine already uses: the machine's
# architectures, package lists and status stay as they are. The C and C++ runtime
# come from the cross compiler's sysroot (/usr/aarch64-linux-gnu); what the VM needs
# beyond it is listed below. Once the tree is complete this step does nothing.
set -euo pipefail

build=${BUILD_DIR:?BUILD_DIR must name the build directory}
deps=$build/_deps/aarch64-linux-gnu
root=$deps/java
stamp=$root/.complete
packages=(openjdk-17-jre-headless zlib1g)
sysroot=/usr/aarch64-linux-gnu

[ -e "$stamp" ] && exit 0
echo "setup: unpacking Debian's arm64 Java runtime into $root"

apt_dir=$deps/apt
rm -rf "$apt_dir" "$root"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$apt_dir/debs" "$root"
: >"$apt_dir/status"

# Every suite the machine installs binary packages from, for arm64.
options="arch=arm64"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ ! -e "$keyring" ] || options+=" signed-by=$keyring"
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' | sort -u |
  while read -r uri suite component; do
    echo "deb [$options] $uri $suite $component"
  done >"$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?no Debian codename in /etc/os-release}")
  echo "deb [$options] http://deb.debian.org/debian/ $suite main" >"$apt_dir/sources.list"
fi
cat >"$apt_dir/apt.conf" <<EOF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Sandbox::User "$(id -un)";
Dir::State "$apt_dir";
Dir::State::lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
Dir::Etc::sourcelist "$apt_dir/sources.list";
Dir::Etc::sourceparts "$apt_dir/sources.list.d";
EOF
export APT_CONFIG=$apt_dir/apt.conf

log=$apt_dir/apt.log
{ apt-get update -q && (cd "$apt_dir/debs" && apt-get download -q "${packages[@]}"); } >"$log" 2>&1 || {
  tail -n 20 "$log" >&2
  echo "aarch64 java: fetching ${packages[*]} (arm64) failed, full log in $log" >&2
  exit 1
}
for deb in "$apt_dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root"
done

# The packages link some files to absolute places of an installed system (the
# configuration under /etc): point those into the unpacked tree instead.
find "$root" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  [ ! -e "$root$target" ] || ln -sfn "$root$target" "$link"
done
# The VM's program asks for the loader at its absolute path; qemu-user looks for it
# under the tree first.
mkdir -p "$root/lib"
ln -sfn "$sysroot/lib/ld-linux-aarch64.so.1" "$root/lib/ld-linux-aarch64.so.1"

java_home=$root/usr/lib/jvm/java-17-openjdk-arm64
[ -x "$java_home/bin/java" ] && [ -e "$java_home/lib/server/libjvm.so" ] || {
  echo "aarch64 java: no java or libjvm.so under $java_home" >&2
  exit 1
}
rm -rf "$apt_dir"
touch "$stamp"
