#!/bin/sh
# Runs a command against a real Secret Service of its own: a private D-Bus session bus with an
# unlocked gnome-keyring, both living in a temporary home that is removed afterwards. The user's
# own keyring and session bus are never reached, and no desktop session is needed (CI runs this as
# root). The command's exit status is passed on.
#
#   with-secret-service.sh COMMAND [ARGUMENTS...]
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-secret-service.sh: $tool is missing (Debian packages dbus and gnome-keyring)." >&2
        exit 1
    fi
done

sandbox="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-secret-service.XXXXXX")"
trap 'rm -rf "$sandbox"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/config" "$sandbox/cache" "$sandbox/runtime"
chmod 700 "$sandbox/runtime"

status=0
env HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" \
    XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/runtime" \
    dbus-run-session -- sh -c '
        # The daemon prints its environment on stdout, which test discovery reads: keep it quiet.
        printf "vuvo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        exec "$@"' with-secret-service "$@" || status=$?
exit "$status"
