#!/usr/bin/env bash
# Installs the package as a user would, `apt-get install ./varrowmede_*.deb`, into a clean Debian
# tree made for the test, and checks what the user gets: the maintainer scripts' group and
# enabled unit, the programs, the engine run by hand, the tessavpn: handler, and the window's
# first frame with its Chinese texts in a CJK font.
#
# The tree is a minimal debootstrap of this machine's release from the archive its apt uses. Its
# root, /run, /tmp and /proc are mounts of their own in a mount and PID namespace of this script,
# so they and every process started inside end with it; this machine's packages, services and
# network settings are never touched. The base tree and the downloaded packages are kept in
# VARROWMEDE_TEST_CACHE (default /var/cache/varrowmede-tests), so that later runs download
# nothing but the archive's index.
#
# Usage: clean_tree.sh DEB VERSION STRING_TABLE
# Exit status 77 (skipped) when the tree cannot be made here, except under CI=true: there that
# fails.
set -euo pipefail

deb=$(realpath "${1:?usage: $0 DEB VERSION STRING_TABLE}")
version=${2:?}
table=$(realpath "${3:?}")
cache=${VARROWMEDE_TEST_CACHE:-/var/cache/varrowmede-tests}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }
cannot() {
  if [ "${CI:-}" = true ]; then fail "no clean Debian tree: $*"; fi
  echo "SKIP: no clean Debian tree: $*"
  exit 77
}

if [ "${1:-}" != --inside ] && [ -z "${VARROWMEDE_CLEAN_TREE_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || cannot "making a tree needs root"
  command -v debootstrap >/dev/null || cannot "no debootstrap (scripts/setup.sh installs it)"
  command -v unshare >/dev/null || cannot "no unshare"
  # The mounts and every process of the run live in namespaces of their own.
  exec env VARROWMEDE_CLEAN_TREE_INSIDE=1 unshare --mount --pid --fork --propagation private \
    bash "$0" "$deb" "$version" "$table"
fi

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || cannot "this machine names no release in /etc/os-release"
# The archive this machine's apt uses: the first one its sources name.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || cannot "no Debian archive in this machine's apt sources"

mkdir -p "$cache/archives/partial" "$cache/debootstrap"
exec 9>"$cache/lock"
flock 9
base=$cache/$suite-minbase.tar

work=$(mktemp -d)
# Every process here was started by this script (it is the namespace's first), so all of them
# are ended; then the mounts go (the cache's bind mount among them) before the folder does.
# ($1: one to spare, which then ends by itself once its children have.)
end_all() {
  for entry in "$work"/tree/proc/[0-9]*; do
    pid=${entry##*/}
    [ "$pid" = 1 ] || [ "$pid" = "${1:-}" ] || kill -9 "$pid" 2>/dev/null || true
  done
}
cleanup() {
  [ -d "$work/tree/proc/1" ] && end_all
  umount -R -l "$work" 2>/dev/null || true
  rmdir "$work"
}
trap cleanup EXIT
mount -t tmpfs -o mode=0755 tmpfs "$work"

if [ ! -f "$base" ]; then
  echo "making the base tree: debootstrap --variant=minbase $suite from $mirror (once per machine)"
  mkdir "$work/base"
  debootstrap --variant=minbase --cache-dir="$cache/debootstrap" "$suite" "$work/base" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || {
    tail -20 "$work/debootstrap.log" >&2
    cannot "debootstrap failed (is $mirror reachable?)"
  }
  # The same sources as this machine's apt, so that the package's Depends resolve as here.
  rm -f "$work/base/etc/apt/sources.list"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && cp "$file" "$work/base$file"
  done
  # Services are never started in a tree: the policy every Debian chroot has.
  printf '#!/bin/sh\nexit 101\n' >"$work/base/usr/sbin/policy-rc.d"
  chmod 755 "$work/base/usr/sbin/policy-rc.d"
  rm -rf "$work/base/var/cache/apt/archives"/*.deb
  tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$work/base"
fi

tree=$work/tree
mkdir "$tree"
mount -t tmpfs -o mode=0755 tmpfs "$tree"
tar -C "$tree" -xf "$base"
mount -t tmpfs -o mode=0755 tmpfs "$tree/run"
mount -t tmpfs -o mode=1777 tmpfs "$tree/tmp"
mount -t proc proc "$tree/proc"
mount -t sysfs -o ro sysfs "$tree/sys"
mkdir -p "$tree/dev/shm" "$tree/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$tree/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$tree/dev/pts"
mount --bind "$cache/archives" "$tree/var/cache/apt/archives"
cp /etc/resolv.conf "$tree/etc/resolv.conf"
cp "$deb" "$tree/tmp/"
inside() { chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
apt_in_tree() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get -o Dpkg::Use-Pty=0 -q -y "$@"
}

# A fresh index when the archive answers; the cached one otherwise.
apt_in_tree update >"$work/update.log" 2>&1 || echo "note: apt-get update failed; using the tree's index"
started=$(date +%s)
apt_in_tree install "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1 || {
  tail -30 "$work/install.log" >&2
  fail "apt-get install ./$(basename "$deb") in a clean $suite tree"
}
packages=$(grep -c '^Setting up ' "$work/install.log" || true)
ok "apt-get install ./$(basename "$deb"): $packages packages set up in $(($(date +%s) - started)) s"
grep -E '^(dpkg|E):|warning' "$work/install.log" | grep -iv 'debconf' >&2 || true

status=$(inside dpkg-query -W -f='${Status}' varrowmede)
[ "$status" = "install ok installed" ] || fail "package status: $status"
inside getent group varrowmede >/dev/null || fail "postinst made no group varrowmede"
link=$tree/etc/systemd/system/multi-user.target.wants/varrowmede-engined.service
[ -L "$link" ] || fail "postinst did not enable varrowmede-engined (no $link)"
ok "postinst: group varrowmede, varrowmede-engined enabled"

cli=$(inside varrowmede-cli --version)
[[ "$cli" == *"$version"* ]] || fail "varrowmede-cli --version: '$cli'"
window=$(inside varrowmede --version 2>&1) || fail "varrowmede --version without a display: $window"
[[ "$window" == *"$version"* ]] || fail "varrowmede --version: '$window'"
inside varrowmede --help | grep -q 'tessavpn://' || fail "varrowmede --help"
inside varrowmede-engined --help | grep -q -- '--socket' || fail "varrowmede-engined --help"
for page in man1/varrowmede.1.gz man1/varrowmede-cli.1.gz man8/varrowmede-engined.8.gz; do
  [ -s "$tree/usr/share/man/$page" ] || fail "no /usr/share/man/$page"
done
[ -s "$tree/usr/share/doc/varrowmede/copyright" ] || fail "no copyright file"
ok "$cli; $window without a display; --help of all three; man pages and copyright"

handler=$(inside env XDG_DATA_DIRS=/usr/share xdg-mime query default x-scheme-handler/tessavpn)
[ "$handler" = varrowmede.desktop ] || fail "xdg-mime: tessavpn: links open '$handler'"
ok "tessavpn: links open $handler"

# Without systemd the engine is started by hand, as the README says; it runs in a network
# namespace of its own, so that nothing it does reaches this machine's network.
engine_log=$work/engine.log
chroot "$tree" unshare --net varrowmede-engined >"$engine_log" 2>&1 &
engine=$!
for _ in $(seq 100); do
  [ -S "$tree/run/varrowmede/engine.sock" ] && break
  sleep 0.1
done
state=$(inside varrowmede-cli --lang en status 2>&1) || {
  cat "$engine_log" >&2
  fail "varrowmede-cli status against the engine started by hand: $state"
}
[[ "$state" == *isconnected* ]] || fail "varrowmede-cli status: $state"
kill "$engine"
wait "$engine" || true
[ ! -e "$tree/run/varrowmede/engine.sock" ] || fail "the engine left its socket"
ok "the engine started by hand answers the CLI: $(echo "$state" | head -1)"

# The window, as it starts from the launcher on a desktop: a display and nothing else of ours.
# Then what a desktop has besides: a display, and systemd, which reads the enablement offline.
apt_in_tree install --no-install-recommends xvfb xauth systemd >"$work/desktop.log" 2>&1 || {
  tail -20 "$work/desktop.log" >&2
  fail "installing xvfb and systemd into the tree"
}
enabled=$(inside systemctl is-enabled varrowmede-engined.service || true)
[ "$enabled" = enabled ] || fail "systemctl is-enabled varrowmede-engined: $enabled"
ok "systemctl is-enabled varrowmede-engined: $enabled"
family=$(inside fc-match -f '%{family}' ':lang=zh-cn')
chars=$(perl -CSD -ne 'print map {sprintf "%x ", ord} /[\x{2e80}-\x{9fff}\x{3000}-\x{303f}\x{ff00}-\x{ffef}]/g' \
  "$table" | tr ' ' '\n' | sort -u | tr '\n' ' ')
covering=$(inside fc-list ":lang=zh-cn:charset=$chars" family)
[ -n "$covering" ] || fail "no font in the tree covers the $(echo "$chars" | wc -w) Chinese characters of the texts (fc-match :lang=zh-cn: $family)"
ok "fontconfig: Chinese in $family; every Chinese character of the texts in: ${covering//$'\n'/, }"

window_log=$work/window.log
inside xvfb-run -a -s '-screen 0 1366x768x24' varrowmede >"$window_log" 2>&1 &
window=$!
for _ in $(seq 300); do
  grep -q 'first frame drawn' "$window_log" && break
  kill -0 "$window" 2>/dev/null || break
  sleep 0.1
done
frame=$(grep -m1 -o 'first frame drawn.*' "$window_log" || true)
# xvfb-run itself is spared: it ends once the window and the display have.
end_all "$window"
wait "$window" || true
if [ -z "$frame" ]; then
  tail -30 "$window_log" >&2
  fail "the window drew no first frame within 30 s"
fi
[[ "$frame" != *"in none"* ]] || fail "the window found no font for Chinese: $frame"
ok "the window started: $frame"

# Purging removes what the package made: its enablement and its state folder.
mkdir -p "$tree/var/lib/varrowmede"
apt_in_tree purge varrowmede >"$work/purge.log" 2>&1 || {
  tail -20 "$work/purge.log" >&2
  fail "apt-get purge varrowmede"
}
[ ! -e "$link" ] || fail "the unit is still enabled after purge"
[ ! -e "$tree/var/lib/varrowmede" ] || fail "/var/lib/varrowmede is left after purge"
ok "purge: unit no longer enabled, state folder gone"
