#!/usr/bin/env bash
# Builds brenvik_<version>_amd64.deb from a build folder, checks its contents, metadata and
# lintian, then installs, removes and purges it in a throwaway root: an overlay over this
# machine's own root, so the machine itself is left as it was.
# Usage: package_test.sh <build folder>
set -euo pipefail

build="$(cd "$1" && pwd)"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the install and removal checks need root"
    exit 77
fi

work="$(mktemp -d)"
root="$work/root"
cleanup() {
    for m in "$root/proc" "$root/tmp/pkg" "$root"; do
        mountpoint -q "$m" 2>/dev/null && umount -l "$m" || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# --- build ---
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/brenvik_*_amd64.deb)"
echo "built $(basename "$deb")"

# --- contents and metadata ---
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/brenvik /usr/bin/brenvik-extension /usr/bin/brenvik-cli /usr/bin/brenvik-mcp \
         /usr/lib/systemd/system/com.corvane.CorvaneGuard.NetworkExtension.service \
         /usr/share/dbus-1/system.d/com.corvane.CorvaneGuard.conf \
         /usr/share/polkit-1/actions/com.corvane.CorvaneGuard.policy \
         /usr/share/applications/com.corvane.CorvaneGuard.desktop \
         /usr/lib/brenvik/SystemExtensions/com.corvane.CorvaneGuard.NetworkExtension.systemextension/Contents/Info.plist \
         /usr/share/doc/brenvik/copyright /usr/share/doc/brenvik/changelog.gz /usr/share/doc/brenvik/README.mcp; do
    grep -qx "$f" "$work/contents" || fail "$f is not in the package"
done
grep -q '^/usr/lib/.*libCorvaneGuardCore\.so\.1' "$work/contents" || fail "the core library is not in the package"
grep -q '^/usr/share/icons/.*com\.corvane\.CorvaneGuard\.\(png\|svg\)$' "$work/contents" || fail "the app icon is not in the package"

info="$(dpkg-deb --info "$deb")"
depends="$(dpkg-deb --field "$deb" Depends)"
echo "Depends: $depends"
# Computed from the binaries' shared libraries, not typed by hand.
for lib in libqt6widgets6 libsqlite3 libssl3 libnetfilter-queue1 libsdbus-c++ libcurl; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
for script in postinst prerm postrm triggers; do
    grep -q " $script" <<<"$info" || fail "control member $script is missing"
done

if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" | tee "$work/lintian.log" || fail "lintian reports errors"
else
    fail "lintian is not installed"
fi

# --- install, remove, purge in a throwaway root ---
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t proc proc "$root/proc"
mkdir -p "$root/tmp/pkg"
cp "$deb" "$root/tmp/pkg/brenvik.deb"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

in_root dpkg --purge brenvik >/dev/null 2>&1 || true
in_root dpkg -i /tmp/pkg/brenvik.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
[ "$(in_root dpkg -S /usr/bin/brenvik-extension | cut -d: -f1)" = "brenvik" ] || fail "dpkg -S does not name the package"
wants="/etc/systemd/system/multi-user.target.wants/com.corvane.CorvaneGuard.NetworkExtension.service"
[ -L "$root$wants" ] || fail "the unit is not enabled after install"
in_root /usr/bin/brenvik-cli --help >/dev/null || fail "the installed brenvik-cli does not run"

# The state a running host leaves, and a user's home folder that must survive.
mkdir -p "$root/var/lib/corvaneguard" "$root/root/.local/share/com.corvane.CorvaneGuard"
echo x >"$root/var/lib/corvaneguard/flow.sqlite"
echo x >"$root/root/.local/share/com.corvane.CorvaneGuard/keep"

in_root dpkg -L brenvik | grep -E '^/usr/(bin|lib|share)/.+\.' >"$work/installed" || true
in_root dpkg -r brenvik >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
[ ! -e "$root$wants" ] || fail "the unit is still enabled after remove"
while read -r f; do
    [ -d "$root$f" ] && continue
    [ ! -e "$root$f" ] || fail "$f is left after remove"
done <"$work/installed"
for f in /usr/bin/brenvik /usr/bin/brenvik-extension /usr/lib/systemd/system/com.corvane.CorvaneGuard.NetworkExtension.service; do
    [ ! -e "$root$f" ] || fail "$f is left after remove"
done
[ -e "$root/var/lib/corvaneguard/flow.sqlite" ] || fail "remove took the state folder (only purge may)"

in_root dpkg -P brenvik >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
[ ! -e "$root/var/lib/corvaneguard" ] || fail "the state folder is left after purge"
[ -e "$root/root/.local/share/com.corvane.CorvaneGuard/keep" ] || fail "purge touched a home folder"

echo "package test passed"
