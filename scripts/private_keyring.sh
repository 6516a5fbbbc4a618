#!/usr/bin/env bash
# Runs a command with a Secret Service it can keep passwords in: the session's own when the
# session bus has one, else a private session bus with a keyring kept in FOLDER (created 0700;
# its unlock password, random, is made on first use and readable by this user only), so that
# what the command saves is there again on the next run.
# Usage: scripts/private_keyring.sh FOLDER COMMAND [ARGUMENT ...]
set -euo pipefail
folder="$1"
shift

has_secret_service() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  local names
  names="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null)" || return 1
  names+="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames 2>/dev/null)" || return 1
  grep -q '"org.freedesktop.secrets"' <<<"$names"
}

if has_secret_service; then exec "$@"; fi

(umask 077 && mkdir -p "$folder")
chmod 700 "$folder"
unlock="$folder/unlock"
if [ ! -s "$unlock" ]; then
  (umask 077 && head -c 32 /dev/urandom | base64 >"$unlock")
fi
echo "No Secret Service on this session: passwords go to a private keyring in $folder."
export PRIVATE_KEYRING_FOLDER="$folder"
# The keyring daemon keeps its keyrings under XDG_DATA_HOME; only it sees the folder as that.
exec dbus-run-session -- sh -c '
  XDG_DATA_HOME="$PRIVATE_KEYRING_FOLDER" gnome-keyring-daemon --unlock --components=secrets \
    <"$PRIVATE_KEYRING_FOLDER/unlock" >/dev/null || exit 90
  unset PRIVATE_KEYRING_FOLDER
  exec "$@"' sh "$@"
