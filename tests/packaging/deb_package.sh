#!/usr/bin/env bash
# Builds the Debian package from the given binary and checks it the way dpkg, lintian and systemd
# will: its listing (paths, owners, modes), its control data, the unit's keys, lintian's verdict,
# systemd-analyze's verdict on the unit, and a throw-away root where dpkg installs it, installs
# it again as an upgrade, removes it and purges it, its scripts running against that root's
# passwd and group (DPKG_ROOT). Not root: the whole runs under fakeroot.
#
#   tests/packaging/deb_package.sh <portfwd binary>
set -euo pipefail
binary="$(realpath "$1")"
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then exec fakeroot -- "$0" "$@"; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

"$root/scripts/package-deb.sh" --binary "$binary" --out "$work/out"
version="$("$binary" --version | sed -n '1s/^portfwd //p')"
deb="$work/out/portfwd_${version}_$(dpkg --print-architecture).deb"
check "the package is named portfwd_<version>_<arch>.deb" test -f "$deb"

# The listing: every path with its mode and owner; nothing else.
listing="$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort)"
expected="$(sort <<'LIST'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/default/
-rw-r--r-- root/root ./etc/default/portfwd
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/portfwd
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/portfwd.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/portfwd/
-rw-r--r-- root/root ./usr/share/doc/portfwd/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/portfwd/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/portfwd/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/portfwd.1.gz
LIST
)"
check "the listing holds exactly the expected paths, owners and modes" test "$listing" = "$expected" ||
  diff <(echo "$expected") <(echo "$listing") || true

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is portfwd" test "$(field Package)" = portfwd
check "Version is the binary's ($version)" test "$(field Version)" = "$version"
check "Depends names libc6" grep -q "libc6 (>= " <<<"$(field Depends)"
dpkg-deb -e "$deb" "$work/control"
check "/etc/default/portfwd is the one conffile" test "$(cat "$work/control/conffiles")" = /etc/default/portfwd
for script in postinst prerm postrm; do
  check "$script is executable" test -x "$work/control/$script"
done

dpkg-deb -x "$deb" "$work/files"
check "the packaged binary is stripped" sh -c "! readelf -S '$work/files/usr/bin/portfwd' | grep -q '\.symtab'"
check "the packaged README is the repository's" cmp -s <(zcat "$work/files/usr/share/doc/portfwd/README.md.gz") "$root/README.md"

# The unit's keys, one exact line each.
unit="$work/files/usr/lib/systemd/system/portfwd.service"
for line in User=portfwd Group=portfwd WorkingDirectory=/var/lib/portfwd StateDirectory=portfwd \
    StateDirectoryMode=0700 EnvironmentFile=-/etc/default/portfwd ExecStart=/usr/bin/portfwd \
    AmbientCapabilities=CAP_NET_BIND_SERVICE NoNewPrivileges=yes ProtectSystem=strict \
    ReadWritePaths=/var/lib/portfwd ProtectHome=yes PrivateTmp=yes KillSignal=SIGTERM \
    Restart=on-failure WantedBy=multi-user.target; do
  check "the unit has $line" grep -qxF "$line" "$unit"
done
# The default global limit of 100000 relays at two descriptors each, 4096 pipes of two and the
# 640 kept aside, twice over for the listeners' half (src/cmd/fd_limit.h).
nofile="$(sed -n 's/^LimitNOFILE=//p' "$unit")"
check "LimitNOFILE ($nofile) keeps the default connection limit whole" test "${nofile:-0}" -ge $((2 * (2 * 100000 + 2 * 4096) + 640))
# A graceful stop waits the shutdown time-out (10s) and up to 5s for the panel.
stop="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")"
check "TimeoutStopSec (${stop}s) is above 10s + 5s" test "${stop:-0}" -gt 15

# lintian: no error; its warnings are printed for the log.
lintian_out="$work/lintian.txt"
if lintian --fail-on error --tag-display-limit 0 "$deb" >"$lintian_out" 2>&1; then
  echo "ok: lintian finds no error"
else
  fail "lintian finds errors"
fi
grep -v "running with root privileges" "$lintian_out" || true

# systemd-analyze checks the unit against this host's systemd, with the binary it names where
# the package put it; it prints nothing for a unit without faults.
mkdir -p "$work/unit"
sed "s#^ExecStart=/usr/bin/portfwd\$#ExecStart=$work/files/usr/bin/portfwd#" "$unit" >"$work/unit/portfwd.service"
verify="$(systemd-analyze verify --man=no "$work/unit/portfwd.service" 2>&1)" && status=0 || status=$?
check "systemd-analyze verify passes the unit silently" test "$status" -eq 0 -a -z "$verify"
[ -z "$verify" ] || echo "$verify"

# A throw-away root: an empty dpkg database, a passwd with root alone, the given group lines, and
# this host's login.defs (as on every Debian system: user groups go with their users).
target="$work/target"
make_root() {
  rm -rf "$target"
  mkdir -p "$target/etc" "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
  touch "$target/var/lib/dpkg/status" "$target/var/lib/dpkg/available"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$target/etc/passwd"
  printf '%s\n' "$@" >"$target/etc/group"
  cp /etc/login.defs "$target/etc/login.defs"
}
make_root 'root:x:0:'
host_accounts="$(cat /etc/passwd /etc/group | md5sum)"
# The scripts run outside the root with DPKG_ROOT naming it; the root has none of the libraries.
dpkgr() { dpkg --root="$target" --force-script-chrootless --force-depends --force-not-root "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }; }
state="$target/var/lib/portfwd"

check "dpkg installs the package" dpkgr -i "$deb"
user="$(grep '^portfwd:' "$target/etc/passwd" || true)"
check "postinst made the system user portfwd" test -n "$user"
uid="$(cut -d: -f3 <<<"$user")"
check "the user is a system user (uid $uid below 1000) without a login shell" \
  test "${uid:-1000}" -lt 1000 -a "$(cut -d: -f7 <<<"$user")" = /usr/sbin/nologin
check "postinst made the group portfwd" grep -q '^portfwd:' "$target/etc/group"
check "the state folder is mode 0700" test "$(stat -c %a "$state" 2>/dev/null)" = 700
check "the state folder belongs to portfwd" test "$(stat -c %u:%g "$state" 2>/dev/null)" = "$uid:$(cut -d: -f4 <<<"$user")"
check "the unit is enabled for boot" test -L "$target/etc/systemd/system/multi-user.target.wants/portfwd.service"

echo '{"tasks":[]}' >"$state/tasks.json"
echo '{}' >"$state/traffic.json"
# The same package again is an upgrade: prerm, postrm and postinst run with "upgrade" and the old version.
check "dpkg upgrades the package" dpkgr -i "$deb"
check "dpkg took it for an upgrade" grep -q "Unpacking portfwd (${version}) over (${version})" "$work/dpkg.log"
check "tasks.json survives the upgrade" grep -q tasks "$state/tasks.json"
check "the history survives the upgrade" test -f "$state/traffic.json"

check "dpkg removes the package" dpkgr -r portfwd
check "the binary is gone after remove" test ! -e "$target/usr/bin/portfwd"
check "tasks.json survives remove" grep -q tasks "$state/tasks.json"
check "the history survives remove" test -f "$state/traffic.json"
check "the settings file survives remove" test -f "$target/etc/default/portfwd"
check "the user survives remove" grep -q '^portfwd:' "$target/etc/passwd"

check "dpkg purges the package" dpkgr -P portfwd
check "purge deletes the state folder" test ! -e "$state"
check "purge deletes the settings file" test ! -e "$target/etc/default/portfwd"
check "purge deletes the user it made" sh -c "! grep -q '^portfwd:' '$target/etc/passwd'"
check "purge deletes the group it made" sh -c "! grep -q '^portfwd:' '$target/etc/group'"
check "purge leaves no unit link" sh -c "! find '$target/etc/systemd' -name 'portfwd*' | grep -q ."

# A group portfwd that the operator made before becomes the new user's.
make_root 'root:x:0:' 'portfwd:x:990:'
check "dpkg installs the package beside an operator's group portfwd" dpkgr -i "$deb"
check "the user joins that group" grep -q '^portfwd:[^:]*:[0-9]*:990:' "$target/etc/passwd"
check "dpkg purges the package installed beside that group" dpkgr -P portfwd
check "purge deletes the state folder there too" test ! -e "$state"
check "purge keeps the operator's group" grep -q '^portfwd:x:990:' "$target/etc/group"

check "this host's own passwd and group are untouched" test "$(cat /etc/passwd /etc/group | md5sum)" = "$host_accounts"

if ((failures)); then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
