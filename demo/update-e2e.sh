#!/usr/bin/env bash
# Self-update end to end, on loopback only. A fresh minisign key signs a release the way
# docs/UPDATES.md says a release is signed; a copy of the agent built with that key (SUPublicEDKey)
# and the loopback feed (SUFeedURL) as version 1.0.0 is installed into a per-user install in a
# throwaway home; the reference backend serves the signed feed and the package of version 9.0.0
# (the same program built with another version number). The agent must find 9.0.0 on a scheduled
# check, show that an update waits (`--status`), install it when told to (`--install-update`, what
# the update window's Install button does) and come back as 9.0.0. Exits 1 if a step fails.
#
#   demo/update-e2e.sh [--build DIR] [--keep]
#
#   --build DIR  the build tree to configure for the two versions (default: build/update-e2e); its
#                first build takes a few minutes, later runs only relink
#   --keep       leave the throwaway folder in place for a look afterwards
#
# Needs minisign, cmake, ninja, curl, jq and python3.
# shellcheck disable=SC2317 # the cleanup function runs from a trap
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

say() { printf '%s\n' "$*"; }
step() { printf '\n==> %s\n' "$*"; }
die() {
    printf 'update-e2e: %s\n' "$*" >&2
    exit 1
}

build="$root/build/update-e2e"
keep=0
while [ "$#" -gt 0 ]; do
    case "$1" in
    --build)
        [ "$#" -ge 2 ] || die "--build needs a directory"
        build="$2"
        shift
        ;;
    --keep) keep=1 ;;
    -h | --help)
        sed -n '2,17p' "$0" | sed -E 's/^# ?//'
        exit 0
        ;;
    *) die "unknown option $1 (see --help)" ;;
    esac
    shift
done

for tool in minisign cmake ninja curl jq python3; do
    command -v "$tool" >/dev/null || die "$tool is missing (./run setup installs it)."
done

port=47483
old_version=1.0.0
new_version=9.0.0
work="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-update-e2e.XXXXXX")"
home="$work/home"
lib="$home/.local/lib/vuvovuvad"
agent="$home/.local/bin/vuvovuvad"
devserver_pid=""

# The agent's environment: the throwaway home and its folders, the test CA, no display and no
# session bus (the sign-in then lives in memory), the first scheduled check a second after start.
run_agent() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
        XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
        XDG_RUNTIME_DIR="$work/runtime" SSL_CERT_FILE="$work/devserver/ca.pem" \
        VUVO_UPDATE_CHECK_DELAY_SECONDS=1 "$@"
}

finish() {
    local status=$?
    trap - EXIT
    if [ -x "$agent" ]; then
        run_agent "$agent" --quit >/dev/null 2>&1 || true
    fi
    if [ -n "$devserver_pid" ] && kill -0 "$devserver_pid" 2>/dev/null; then
        kill -TERM "$devserver_pid" 2>/dev/null || true
        wait "$devserver_pid" 2>/dev/null || true
    fi
    if [ "$status" -ne 0 ] && [ -d "$work" ]; then
        for log in "$work"/devserver.out "$work"/agent.out "$home"/.local/state/vuvovuvad/log/*; do
            [ -s "$log" ] || continue
            say "--- $log" >&2
            tail -n 20 "$log" >&2
        done
    fi
    if [ "$keep" -eq 1 ]; then
        say "The folder is kept: $work"
    else
        rm -rf "$work"
    fi
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work/runtime" "$work/updates/packages" "$home"
chmod 700 "$work/runtime"

step "Making a signing key (minisign -G -W)"
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
key="$(sed -n 2p "$work/release.pub")"
feed_url="https://127.0.0.1:$port/updates/feed.json"

# build_version VERSION BUILD: the agent as VERSION, packed by cpack as the per-user tarball
# vuvovuvad-VERSION-linux-<arch>.tar.gz (one top folder vuvovuvad-VERSION/), whose path it prints.
build_version() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVUVO_BUILD_TESTS=OFF \
        -DVUVO_BUILD_BENCH=OFF -DSUPublicEDKey="$key" -DSUFeedURL="$feed_url" \
        -DCFBundleShortVersionString="$1" -DCFBundleVersion="$2" >/dev/null
    cmake --build "$build" --parallel "${VUVO_JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
    rm -f "$build"/vuvovuvad-*-linux-*.tar.gz
    (cd "$build" && cpack -G TGZ >/dev/null)
    ls "$build"/vuvovuvad-"$1"-linux-*.tar.gz
}

step "Building version $new_version and packing it"
built="$(build_version "$new_version" 900)"
package="${built##*/}"
cp "$built" "$work/updates/packages/$package"

step "Building version $old_version and installing it for the user (packaging/install-user.sh)"
built="$(build_version "$old_version" 100)"
env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    bash "$root/packaging/install-user.sh" install "$built" >/dev/null
[ "$(readlink "$lib/current")" = "$old_version" ] || die "the per-user install is not $old_version"
[ "$(run_agent "$agent" --version)" = "vuvovuvad $old_version (build 100)" ] ||
    die "the installed copy is not version $old_version"

step "Signing the release (minisign -S) and its feed"
minisign -S -s "$work/release.key" -m "$work/updates/packages/$package" \
    -t "file:$package" >/dev/null
python3 - "$work/updates" "$package" "$new_version" "$port" <<'PYTHON'
import hashlib, json, os, sys, time
folder, package, version, port = sys.argv[1:]
path = os.path.join(folder, "packages", package)
data = open(path, "rb").read()
feed = {"format": 1, "published": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "releases": [{
    "version": version, "build": 900, "published": "2026-12-19T08:00:00Z",
    "notes": "## Fixed\n- Everything the end-to-end run looks for.",
    "minimumSystem": {"glibc": "2.31"},
    "packages": {"tar.gz": {
        "url": f"https://127.0.0.1:{port}/updates/packages/{package}",
        "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
        "signature": open(path + ".minisig").read()}}}]}
json.dump(feed, open(os.path.join(folder, "feed.json"), "w"), indent=2)
PYTHON
minisign -S -s "$work/release.key" -m "$work/updates/feed.json" >/dev/null

step "Starting the reference backend with the feed on port $port"
"$build/devserver/vuvo-devserver" --port "$port" --data "$work/devserver" \
    --update-dir "$work/updates" --quiet >"$work/devserver.out" 2>&1 &
devserver_pid=$!
# Making the test CA and the server's certificate takes a moment on a busy machine.
for _ in $(seq 1 600); do
    [ -s "$work/devserver/ca.pem" ] && curl --silent --fail --cacert "$work/devserver/ca.pem" \
        --output /dev/null "$feed_url" && break
    sleep 0.1
done
curl --silent --fail --cacert "$work/devserver/ca.pem" --output /dev/null "$feed_url" ||
    die "the backend does not serve the feed"

step "Starting version $old_version"
run_agent "$agent" >"$work/agent.out" 2>&1 &
status_of() { run_agent "$agent" --status 2>/dev/null || true; }

step "Waiting for the scheduled check to find $new_version"
found=""
for _ in $(seq 1 300); do
    found="$(status_of | jq -r 'select(.update.awaitingAttention == true) | .update.available' \
        2>/dev/null || true)"
    [ -n "$found" ] && break
    sleep 0.1
done
[ "$found" = "$new_version" ] || die "no scheduled check found $new_version"
say "  ok: --status says an update waits: $(status_of | jq -c '.update')"
# Signed out, the icon asks for the sign-in first; the update's alert shows once nothing else does.
say "  ok: the icon: $(status_of | jq -r '.statusIcon'), \"$(status_of | jq -r '.statusLabel')\""

step "Installing it (vuvovuvad --install-update)"
run_agent "$agent" --install-update

step "Waiting for $new_version to come back"
relaunched=""
for _ in $(seq 1 300); do
    if [ "$(readlink "$lib/current")" = "$new_version" ] && status_of | jq -e . >/dev/null 2>&1; then
        # The copy that answers runs from the new version's folder.
        relaunched="$(pgrep -f "^$lib/$new_version/bin/vuvovuvad" | head -n 1 || true)"
        [ -n "$relaunched" ] && break
    fi
    sleep 0.1
done
[ -n "$relaunched" ] || die "version $new_version did not start"
[ "$(readlink -f "/proc/$relaunched/exe")" = "$(readlink -f "$lib/$new_version/bin/vuvovuvad")" ] ||
    die "the running copy is not the new version's program"
say "  ok: the running copy is $(readlink -f "/proc/$relaunched/exe")"
version_line="$(run_agent "$agent" --version)"
[ "$version_line" = "vuvovuvad $new_version (build 900)" ] || die "--version says $version_line"
say "  ok: $version_line"
# The previous version stayed beside the new one until the new one had started; only then did the
# new one remove it.
for _ in $(seq 1 50); do
    [ -d "$lib/$old_version" ] || break
    sleep 0.1
done
[ ! -d "$lib/$old_version" ] || die "the new version left $old_version in place"
grep -q "\"pid\":$relaunched,\"message\":\"Removed $old_version from the install folder.\"" \
    "$home"/.local/state/vuvovuvad/log/*.jsonl || die "$old_version went before $new_version started"
say "  ok: $new_version, once started, removed $old_version; current -> $(readlink "$lib/current")"
[ -z "$(find "$home/.cache" -type f 2>/dev/null)" ] || die "a download was left behind"
say "  ok: no download left behind"

step "The self-update worked."
