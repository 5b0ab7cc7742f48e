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
decoy=""
cleanup() {
    [ -n "$decoy" ] && kill "$decoy" 2>/dev/null || true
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
         /usr/share/doc/brenvik/copyright /usr/share/doc/brenvik/changelog.gz /usr/share/doc/brenvik/README.mcp \
         /usr/share/man/man1/brenvik.1.gz /usr/share/man/man1/brenvik-cli.1.gz /usr/share/man/man1/brenvik-mcp.1.gz \
         /usr/share/man/man8/brenvik-extension.8.gz /usr/share/lintian/overrides/brenvik; do
    grep -qx "$f" "$work/contents" || fail "$f is not in the package"
done
# A private library: in a folder of our own under the multiarch folder, found by run path.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
grep -qx "/usr/lib/$multiarch/brenvik/libCorvaneGuardCore\.so\.1.*" "$work/contents" || fail "the core library is not in /usr/lib/$multiarch/brenvik"
! grep -q '^/usr/lib/[^/]*\.so' "$work/contents" || fail "a library sits directly in /usr/lib"
grep -q '^/usr/share/icons/.*com\.corvane\.CorvaneGuard\.\(png\|svg\)$' "$work/contents" || fail "the app icon is not in the package"

info="$(dpkg-deb --info "$deb")"
depends="$(dpkg-deb --field "$deb" Depends)"
echo "Depends: $depends"
# Computed from the binaries' shared libraries, not typed by hand.
for lib in libqt6widgets6 libsqlite3 libssl3 libnetfilter-queue1 libsdbus-c++ libcurl; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
grep -q "polkitd" <<<"$(dpkg-deb --field "$deb" Recommends)" || fail "Recommends lacks polkitd"
for script in postinst prerm postrm; do
    grep -q " $script" <<<"$info" || fail "control member $script is missing"
done
! grep -q " triggers" <<<"$info" || fail "a private library needs no ldconfig trigger"
! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q shlibs || fail "a private library must not have a shlibs file"
# Maintainer scripts stop the unit only; they never signal processes by name.
dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./prerm ./postinst ./postrm >"$work/scripts"
! grep -E -q '\b(pidof|pkill|killall)\b|kill ' "$work/scripts" || fail "a maintainer script signals processes by name"

if command -v lintian >/dev/null 2>&1; then
    # No error, and no warning without an override that gives its reason.
    lintian --fail-on error,warning "$deb" | tee "$work/lintian.log" || fail "lintian reports errors or warnings"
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
# An upgrade keeps the unit as it was: a disabled unit stays disabled, however it was disabled
# (the upgrade enabled one again that deb-systemd-helper had disabled), an enabled one enabled.
unit=com.corvane.CorvaneGuard.NetworkExtension.service
upgrade() { in_root dpkg -i /tmp/pkg/brenvik.deb >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "dpkg -i (upgrade)"; }; }
# deb-systemd-helper runs only as a maintainer script of some package.
for disable in "systemctl disable" "env DPKG_MAINTSCRIPT_PACKAGE=brenvik deb-systemd-helper disable"; do
    in_root $disable "$unit" >/dev/null 2>&1 || fail "$disable"
    [ ! -e "$root$wants" ] || fail "$disable left the unit enabled"
    upgrade
    [ ! -e "$root$wants" ] || fail "an upgrade enabled the unit that $disable had disabled"
    in_root systemctl enable "$unit" >/dev/null 2>&1 || fail "systemctl enable"
    upgrade
    [ -L "$root$wants" ] || fail "an upgrade disabled the unit that was enabled"
done
# The desktop entry: one main category, and it starts only what is installed.
entry="$root/usr/share/applications/com.corvane.CorvaneGuard.desktop"
categories="$(sed -n 's/^Categories=//p' "$entry")"
main=0
for category in ${categories//;/ }; do
    case "$category" in
    AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility) main=$((main + 1)) ;;
    esac
done
[ "$main" -eq 1 ] || fail "the desktop entry names $main main categories: $categories"
grep -qx 'TryExec=brenvik' "$entry" || fail "the desktop entry has no TryExec"
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$entry" || fail "desktop-file-validate"
fi
for page in brenvik.1 brenvik-cli.1 brenvik-mcp.1 brenvik-extension.8; do
    warnings="$(in_root man --warnings -l "/usr/share/man/man${page##*.}/$page.gz" 2>&1 >/dev/null)" || fail "man cannot show $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
done
# Without a graphical session the app says so in one line and fails; Qt would abort.
set +e
nodisplay="$(in_root /usr/bin/brenvik 2>&1)"
status=$?
set -e
[ "$status" -eq 1 ] && [ "$(wc -l <<<"$nodisplay")" -eq 1 ] && grep -q "no graphical session" <<<"$nodisplay" ||
    fail "brenvik without a display: status $status, said: $nodisplay"

# The state a running host leaves, and a user's home folder that must survive.
mkdir -p "$root/var/lib/corvaneguard" "$root/root/.local/share/com.corvane.CorvaneGuard"
echo x >"$root/var/lib/corvaneguard/flow.sqlite"
echo x >"$root/root/.local/share/com.corvane.CorvaneGuard/keep"

in_root dpkg -L brenvik | grep -E '^/usr/(bin|lib|share)/.+\.' >"$work/installed" || true
# The installed app starts in a graphical session (a private X server) and keeps running.
in_root mkdir -p -m 0700 /tmp/apphome
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin Xvfb :87 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [ -S "$root/tmp/.X11-unix/X87" ] && break; sleep 0.1; done
set +e
in_root DISPLAY=:87 HOME=/tmp/apphome XDG_RUNTIME_DIR=/tmp/apphome BRENVIK_LOG_STDERR=1 \
    timeout 8 /usr/bin/brenvik >"$work/app.log" 2>&1
status=$?
set -e
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
[ "$status" -eq 124 ] && grep -q '\[Startup\]\[MainApp\]' "$work/app.log" || {
    cat "$work/app.log"; fail "the installed app did not start and keep running (status $status)"; }

# A host someone runs by hand under the same name (another namespace, a developer's build) is
# not the package's to stop.
cp /bin/sleep "$work/brenvik-extension"
"$work/brenvik-extension" 600 &
decoy=$!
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
kill -0 "$decoy" 2>/dev/null || fail "remove signalled a process named brenvik-extension that is not the unit's"

in_root dpkg -P brenvik >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
[ ! -e "$root/var/lib/corvaneguard" ] || fail "the state folder is left after purge"
[ -e "$root/root/.local/share/com.corvane.CorvaneGuard/keep" ] || fail "purge touched a home folder"

echo "package test passed"
