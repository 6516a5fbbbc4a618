#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: its fields, scripts and files, the
# QML modules the window needs against Depends, the launcher entry, icons and tessavpn: link
# handler from its unpacked files; then installs it with apt-get into a clean Debian tree
# (clean_tree.sh), never into this machine.
# Usage: tests/package/package_test.sh BUILD_DIR   (everything installable built first)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "no CPackConfig.cmake in $build" >&2; exit 1; }
for tool in cpack dpkg dpkg-deb desktop-file-validate update-desktop-database xdg-mime; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

# The package, staged and written under the temporary folder only.
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
debs=("$tmp"/out/*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one .deb, got: ${debs[*]}"; fi
deb=${debs[0]}
ok "built $(basename "$deb") ($(du -h "$deb" | cut -f1))"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = varrowmede ] || fail "package name $(field Package)"
[ "$(field Section)" = net ] || fail "section $(field Section)"
version=$(field Version)
echo "Depends: $(field Depends)"
echo "Recommends: $(field Recommends)"

# Every package named in Depends and Recommends must exist: this machine has them all, as the
# build and scripts/setup.sh need them.
for relation in Depends Recommends; do
  IFS=',' read -ra entries <<<"$(field "$relation")"
  for entry in "${entries[@]}"; do
    found=""
    IFS='|' read -ra alternatives <<<"$entry"
    for alternative in "${alternatives[@]}"; do
      name=$(echo "$alternative" | sed 's/(.*)//; s/:any//' | tr -d ' ')
      if [ "$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null)" = "install ok installed" ]; then
        found=$name
      fi
    done
    [ -n "$found" ] || fail "$relation names $entry, which is no installed package"
  done
done
ok "every package in Depends and Recommends is a real, installed package"

# The maintainer scripts, as debhelper would write them; they run in the clean tree below.
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$tmp/control-files"
for script in postinst prerm postrm; do
  grep -Eq "(^|/)$script\$" "$tmp/control-files" || fail "no $script in the package"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" >"$tmp/$script"
  sh -n "$tmp/$script" || fail "$script is no valid shell script"
done
dpkg-deb --contents "$deb" | awk '{print $NF}' >"$tmp/contents"
outside=$(grep -v -e '^\./usr/' -e '^\./$' "$tmp/contents" || true)
[ -z "$outside" ] || fail "files outside /usr: ${outside//$'\n'/ }"
if grep -q 'mimeinfo.cache$' "$tmp/contents"; then fail "the package ships a mimeinfo.cache"; fi
for file in usr/share/doc/varrowmede/copyright usr/share/doc/varrowmede/changelog.gz \
  usr/share/man/man1/varrowmede.1.gz usr/share/man/man1/varrowmede-cli.1.gz \
  usr/share/man/man8/varrowmede-engined.8.gz; do
  grep -qx "\./$file" "$tmp/contents" || fail "no /$file in the package"
done
ok "maintainer scripts postinst, prerm, postrm; copyright, changelog and man pages; every file under /usr"

# Every QML module the window's screens import, and what those import in turn, comes from a
# package named in Depends: the list is found from the sources, not kept by hand.
scanner=$(qtpaths6 --query QT_HOST_LIBEXECS 2>/dev/null)/qmlimportscanner
[ -x "$scanner" ] || scanner=/usr/lib/qt6/libexec/qmlimportscanner
qml_root=$(qtpaths6 --query QT_INSTALL_QML 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/qml)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
"$scanner" -rootPath "$source_dir/src" -importPath "$qml_root" >"$tmp/imports.json" ||
  fail "qmlimportscanner"
depends=" $(field Depends | tr ',|' '  ' | sed 's/([^)]*)//g') "
needed=$( (sed -n 's/.*"path": "\([^"]*\)".*/\1/p' "$tmp/imports.json" | sed 's|$|/qmldir|'
  echo "$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null)/imageformats/libqsvg.so") |
  sort -u)
count=0
for file in $needed; do
  owner=$(dpkg -S "$file" 2>/dev/null | head -1 | cut -d: -f1) || true
  [ -n "$owner" ] || fail "no installed package holds $file"
  [[ "$depends" == *" $owner "* ]] || fail "the window loads $file from $owner, which Depends lacks"
  count=$((count + 1))
done
ok "the $count QML modules and plugins the window loads come from packages in Depends"

# The files themselves, unpacked without any package database.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
for program in usr/bin/varrowmede usr/bin/varrowmede-cli usr/sbin/varrowmede-engined; do
  [ -x "$root/$program" ] || fail "/$program missing or not executable"
done
ok "programs: /usr/bin/varrowmede /usr/bin/varrowmede-cli /usr/sbin/varrowmede-engined"

# The engine's unit starts the program where the package puts it, when the build was configured
# for /usr as a package's build is; other prefixes are named in the unit at configure time.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" = /usr ]; then
  unit=$root/usr/lib/systemd/system/varrowmede-engined.service
  [ -f "$unit" ] || fail "no systemd unit at /usr/lib/systemd/system"
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ -x "$root$exec_start" ] || fail "the unit starts $exec_start, which the package does not install"
  [ -f "$root/usr/lib/sysusers.d/varrowmede.conf" ] || fail "no /usr/lib/sysusers.d/varrowmede.conf"
  ok "engine unit starts $exec_start; sysusers file in place"
else
  echo "note: build configured for $prefix, not /usr; the engine unit's paths are not checked"
fi

applications=$root/usr/share/applications
desktop=$applications/varrowmede.desktop
[ -f "$desktop" ] || fail "no /usr/share/applications/varrowmede.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
ok "varrowmede.desktop installed and valid"

icons=$root/usr/share/icons/hicolor
grep -q '<svg' "$icons/scalable/apps/varrowmede.svg" || fail "no scalable SVG icon"
for size in 16 32 48 64 128 256; do
  png=$icons/${size}x$size/apps/varrowmede.png
  [ -f "$png" ] || fail "no ${size}x$size icon"
  # The PNG signature, then the header chunk's width and height, big-endian.
  hex=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
  width=${hex:32:8} height=${hex:40:8}
  [ "${hex:0:16}" = 89504e470d0a1a0a ] || fail "${size}x$size icon is not a PNG"
  if [ $((16#$width)) != "$size" ] || [ $((16#$height)) != "$size" ]; then
    fail "${size}x$size icon is $((16#$width))x$((16#$height))"
  fi
done
ok "icons: scalable SVG and PNGs of 16 to 256 pixels at their sizes"

# The link handler, as a desktop finds it: the cache update-desktop-database writes (Debian runs
# it from a dpkg trigger after every install), read by xdg-mime's desktop-neutral lookup. Only
# the throwaway root and an empty home are in view, and no desktop is named.
update-desktop-database "$applications"
grep -qx 'x-scheme-handler/tessavpn=varrowmede.desktop;' "$applications/mimeinfo.cache" ||
  fail "mimeinfo.cache has no tessavpn: handler: $(cat "$applications/mimeinfo.cache")"
mkdir -p "$tmp/home/.local/share" "$tmp/home/.config" "$tmp/xdg"
handler=$(env -i PATH="$PATH" HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" XDG_CONFIG_DIRS="$tmp/xdg" XDG_DATA_DIRS="$root/usr/share" \
  xdg-mime query default x-scheme-handler/tessavpn)
[ "$handler" = varrowmede.desktop ] || fail "xdg-mime: tessavpn: links open '$handler'"
ok "tessavpn: links open $handler"

# The package as a user gets it: apt-get into a clean Debian tree, maintainer scripts and all.
bash "$(dirname "$0")/clean_tree.sh" "$deb" "$version" "$source_dir/src/core/i18n/string_table.inc"

echo "package_deb: all checks passed"
