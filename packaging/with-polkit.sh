#!/usr/bin/env bash
# Runs a command with a system message bus and polkit's daemon of its own, as a desktop has them,
# so that pkexec can ask polkit whether it may run its program (for root polkit says yes without
# asking anyone). A machine without them (a container, a build server) has no polkit authority,
# and pkexec then fails with "Error getting authority". pkexec clears its environment and looks
# for the bus only at /run/dbus/system_bus_socket, so this mounts a tmpfs over /run/dbus inside a
# private mount namespace of its own (unshare), where the command runs: the machine's /run/dbus
# is not touched.
#
#   packaging/with-polkit.sh COMMAND...
#
# Exits with the command's status. Needs root, dbus-daemon and polkitd.
# shellcheck disable=SC2317 # the cleanup function runs from a trap
set -euo pipefail

die() {
    printf 'with-polkit: %s\n' "$*" >&2
    exit 1
}
[ "$#" -gt 0 ] || die "usage: with-polkit.sh COMMAND..."
[ "$(id -u)" -eq 0 ] || die "it needs root."
if [ "${VUVO_WITH_POLKIT_NAMESPACE:-}" != 1 ]; then
    VUVO_WITH_POLKIT_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
# The mount below must never reach the machine: the namespace must be another one than the one
# this was started from.
own="$(readlink /proc/self/ns/mnt || true)"
started_from="$(readlink "/proc/$PPID/ns/mnt" || true)"
if [ -z "$own" ] || [ -z "$started_from" ] || [ "$own" = "$started_from" ]; then
    die "it is not in a mount namespace of its own."
fi
polkitd=/usr/lib/polkit-1/polkitd
[ -x "$polkitd" ] || die "$polkitd is missing (the polkitd package; ./run setup installs it)."
command -v dbus-daemon >/dev/null || die "dbus-daemon is missing."

work="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-polkit.XXXXXX")"
pids=()
finish() {
    local status=$? pid
    trap - EXIT
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if [ "$status" -ne 0 ]; then
        tail -n 5 "$work"/*.out >&2 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT

mkdir -p /run/dbus
mount -t tmpfs -o mode=755 tmpfs /run/dbus
dbus-daemon --system --nofork --nopidfile >"$work/bus.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
    [ -S /run/dbus/system_bus_socket ] && break
    sleep 0.05
done
[ -S /run/dbus/system_bus_socket ] || die "the system message bus did not start."
"$polkitd" --no-debug >"$work/polkitd.out" 2>&1 &
pids+=($!)
owned() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
        grep -q 'boolean true'
}
for _ in $(seq 1 200); do
    owned && break
    sleep 0.05
done
owned || die "polkitd did not take its name on the bus."

status=0
"$@" || status=$?
exit "$status"
