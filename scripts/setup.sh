#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Usage: scripts/setup.sh [extra package ...]   (other scripts add what only they need)
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config git openssl
  qt6-base-dev qt6-declarative-dev qt6-tools-dev qt6-l10n-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qtqml-workerscript qml6-module-qttest qml6-module-qtqml qml6-module-qtqml-models
  qt6-webengine-dev qml6-module-qtwebengine qt6-httpserver-dev
  qtkeychain-qt6-dev qcoro-qt6-dev libmnl-dev libopenconnect-dev libnftables-dev libgl-dev qt6-svg-dev libqt6svg6 qt6-translations-l10n dbus-daemon gnome-keyring libsecret-1-0
  xvfb xauth fonts-noto-cjk iproute2 wireguard-go wireguard-tools ocserv openconnect
  dpkg-dev file desktop-file-utils xdg-utils nftables debootstrap help2man
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
