#!/usr/bin/env bash
# Builds the Debian package portfwd_<version>_<arch>.deb with dpkg-deb: the binary in /usr/bin,
# the systemd unit, /etc/default/portfwd, the README, the manual page and the maintainer scripts
# of packaging/debian/.
#
#   scripts/package-deb.sh [--binary PATH] [--out DIR]
#
# By default it makes a Release build in build-release/ and writes the package there. --binary
# packages a binary built elsewhere instead (the tests take their own build's); either way the
# packaged copy is stripped, as Debian's packages are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary=""
out="$root/build-release"
while (($#)); do
  case "$1" in
    --binary) binary="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

if [ -z "$binary" ]; then
  "$root/scripts/install-deps.sh"
  # Debian's hardening flags (stack protector, fortified calls, read-only relocations), without
  # their -O2 -g: the Release build's own optimisation stands.
  flags="$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS | tr ' ' '\n' | grep -vxE -- '-O2|-g' | tr '\n' ' ')"
  flags="$flags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
  ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
  cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
  cmake --build "$root/build-release" --target portfwd -j"${PORTFWD_BUILD_JOBS:-$(nproc)}"
  binary="$root/build-release/portfwd"
fi
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }

version="$("$binary" --version | sed -n '1s/^portfwd //p')"
[ -n "$version" ] || { echo "$binary --version names no version" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
src="$root/packaging/debian"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$out/deb-stage"
rm -rf "$stage"
umask 022
# Timestamps inside the package come from the last commit, so one commit gives one package.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"

pkg="$stage/portfwd"
doc="$pkg/usr/share/doc/portfwd"
install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$doc" "$pkg/usr/share/man/man1"
install -m 0755 "$binary" "$pkg/usr/bin/portfwd"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/portfwd"
install -D -m 0644 "$src/portfwd.service" "$pkg/usr/lib/systemd/system/portfwd.service"
install -D -m 0644 "$src/default" "$pkg/etc/default/portfwd"
install -m 0644 "$src/copyright" "$doc/copyright"
gzip -9n <"$root/README.md" >"$doc/README.md.gz"
gzip -9n <"$src/portfwd.1" >"$pkg/usr/share/man/man1/portfwd.1.gz"
{
  echo "portfwd ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- portfwd developers <portfwd@example.org>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc"/*.gz "$pkg/usr/share/man/man1/portfwd.1.gz"

# The shared libraries' packages, as dpkg-shlibdeps finds them for the binary.
shlibs="$stage/shlibs"
mkdir -p "$shlibs/debian"
printf 'Source: portfwd\n\nPackage: portfwd\nArchitecture: any\n' >"$shlibs/debian/control"
depends="$(cd "$shlibs" && dpkg-shlibdeps -O "$pkg/usr/bin/portfwd" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

for script in postinst prerm postrm; do install -m 0755 "$src/$script" "$pkg/DEBIAN/$script"; done
echo /etc/default/portfwd >"$pkg/DEBIAN/conffiles"
chmod 0644 "$pkg/DEBIAN/conffiles"
size="$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$src/control.in" >"$pkg/DEBIAN/control"
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
   xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

deb="$out/portfwd_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
rm -rf "$stage"
echo "built $deb"
