#!/bin/sh
# Runs a test program inside a private session bus with a keyring daemon whose
# default collection is unlocked. Usage: dbus-run-session -- sh with_keyring.sh PROGRAM [ARGS...]
set -e
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
VESK_TEST_SECRET_SERVICE=1 "$@"
