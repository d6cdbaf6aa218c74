#!/usr/bin/env bash
# Self-update end to end, on loopback only. A fresh minisign key signs a release the way
# docs/UPDATES.md says a release is signed; a copy of the agent built with that key (SUPublicEDKey),
# the loopback feed (SUFeedURL) and the loopback backend as version 1.0.0 is installed into a
# per-user install in a throwaway home; the reference backend serves the signed feed and the
# package of version 9.0.0 (the same program built with another version number). The agent runs
# with its status icon on a virtual screen (Xvfb, trayer as the tray) and is signed in. It must
# find 9.0.0 on a scheduled check and show it only through the icon's alert; then, as a person
# would, the run opens the settings from the icon's menu, presses "Install available update…",
# and "Install" in the update window, and the agent must come back as 9.0.0 with its icon and
# remove 1.0.0. Screenshots of the steps go to BUILD/update-e2e-shots/. Exits 1 if a step fails.
#
#   demo/update-e2e.sh [--build DIR] [--headless] [--keep]
#
#   --build DIR  the build tree to configure for the two versions (default: build/update-e2e); its
#                first build takes a few minutes, later runs only relink
#   --headless   no screen and no sign-in: the update is installed with `vuvovuvad
#                --install-update` (what the update window's Install button does)
#   --keep       leave the throwaway folder in place for a look afterwards
#
# Needs minisign, cmake, ninja, curl, jq and python3; without --headless also Xvfb, trayer,
# xdotool, xwininfo and import.
# shellcheck disable=SC2317 # the cleanup function runs from a trap
set -euo pipefail

script="update-e2e"
# shellcheck source=demo/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build="$root/build/update-e2e"
keep=0
headless=0
while [ "$#" -gt 0 ]; do
    case "$1" in
    --build)
        [ "$#" -ge 2 ] || die "--build needs a directory"
        build="$2"
        shift
        ;;
    --headless) headless=1 ;;
    --keep) keep=1 ;;
    -h | --help)
        sed -n '2,22p' "$0" | sed -E 's/^# ?//'
        exit 0
        ;;
    *) die "unknown option $1 (see --help)" ;;
    esac
    shift
done

tools=(minisign cmake ninja curl jq python3)
[ "$headless" -eq 1 ] || tools+=(Xvfb trayer xdotool xwininfo import)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || die "$tool is missing (./run setup installs it)."
done

started="$(date +%s)"
port=47483
# The identity stand-in of the sign-in listens on the next port.
emulator_port=$((port + 1))
old_version=1.0.0
new_version=9.0.0
work="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-update-e2e.XXXXXX")"
home="$work/home"
lib="$home/.local/lib/vuvovuvad"
agent="$home/.local/bin/vuvovuvad"
shots="$build/update-e2e-shots"
devserver_pid=""
display_env=() # DISPLAY=... when there is a screen

# The agent's environment: the throwaway home and its folders, the test CA, the sign-in's stand-in
# browser, no session bus (the sign-in then lives in memory, and the icon goes to the XEmbed tray),
# the first scheduled check a second after start. The display only when there is a screen.
run_agent() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM \
        "${display_env[@]}" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
        XDG_STATE_HOME="$home/.local/state" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" \
        XDG_RUNTIME_DIR="$work/runtime" SSL_CERT_FILE="$work/devserver/ca.pem" \
        FIREBASE_AUTH_EMULATOR_HOST="127.0.0.1:$emulator_port" BROWSER="$here/browser.sh" \
        VUVO_DEMO_AGENT="$agent" VUVO_DEMO_BROWSER_LOG="$work/browser.log" \
        VUVO_UPDATE_CHECK_DELAY_SECONDS=1 "$@"
}
status_of() { run_agent timeout 10 "$agent" --status 2>/dev/null || true; }
# Every copy of the agent from the install, whichever version.
agent_processes() { pgrep -f "^$lib/[^/]*/bin/vuvovuvad" || true; }

finish() {
    local status=$? pid
    trap - EXIT
    if [ -x "$agent" ]; then
        run_agent timeout 10 "$agent" --quit >/dev/null 2>&1 || true
        for _ in $(seq 1 50); do
            [ -z "$(agent_processes)" ] && break
            sleep 0.1
        done
        for pid in $(agent_processes); do
            kill -TERM "$pid" 2>/dev/null || true
        done
    fi
    if [ -n "$devserver_pid" ] && kill -0 "$devserver_pid" 2>/dev/null; then
        kill -TERM "$devserver_pid" 2>/dev/null || true
        wait "$devserver_pid" 2>/dev/null || true
    fi
    for pid in $ui_pids; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ] && [ -d "$work" ]; then
        for log in "$work"/devserver.out "$work"/agent.out "$work"/browser.log \
            "$home"/.local/state/vuvovuvad/log/*; do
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

# build_version VERSION BUILD: the agent as VERSION, wired to the loopback backend, packed by
# cpack as the per-user tarball vuvovuvad-VERSION-linux-<arch>.tar.gz (one top folder
# vuvovuvad-VERSION/), whose path it prints.
build_version() {
    # The project's change log does not list the fake versions: each is built with one that does.
    mkdir -p "$build"
    python3 "$here/fake-release.py" changelog --changelog "$root/CHANGELOG.md" --version "$1" \
        --out "$build/changelog-$1.md" "$old_version" "$new_version"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVUVO_BUILD_TESTS=OFF \
        -DVUVO_BUILD_BENCH=ON -DSUPublicEDKey="$key" -DSUFeedURL="$feed_url" \
        -DAPI_HOST="127.0.0.1:$port" -DWEB_HOST="127.0.0.1:$port" \
        -DFIREBASE_API_KEY=update-e2e-key-not-a-secret -DVUVO_CHANGELOG="$build/changelog-$1.md" \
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
python3 "$here/fake-release.py" feed --out "$work/updates/feed.json" \
    --package "$work/updates/packages/$package" --format tar.gz --version "$new_version" \
    --build 900 --url "https://127.0.0.1:$port/updates/packages/$package"
minisign -S -s "$work/release.key" -m "$work/updates/feed.json" >/dev/null

step "Starting the reference backend with the feed on port $port"
# The backend's listener shares its port with any other one bound to it (SO_REUSEPORT): the
# ports must be free.
for taken in "$port" "$emulator_port"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$taken") 2>/dev/null; then
        die "something already listens on 127.0.0.1:$taken; stop it and run again."
    fi
done
# The run needs none of the backend's control calls; the token is in a user-only file so that the
# backend does not make one up and print it.
(umask 077 && od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$work/control-token")
"$build/devserver/vuvo-devserver" --port "$port" --emulator-port "$emulator_port" \
    --data "$work/devserver" --control-token-file "$work/control-token" \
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

if [ "$headless" -eq 0 ]; then
    step "A virtual screen with a tray"
    start_virtual_screen "$work"
    display_env=(DISPLAY="$DISPLAY")
    rm -rf "$shots"
    mkdir -p "$shots"
    say "  $DISPLAY; screenshots go to $shots"
    # A small Messages database, so that the signed-in agent has a source and nothing to ask for.
    mkdir -p "$home/Library/Messages"
    "$build/bench/vuvo-generate-messages" --out "$home/Library/Messages/chat.db" --messages 200 \
        --chats 4 --end-unix "$(date +%s)" >/dev/null
fi
# wait_for_window TITLE: prints the id of the shown window of that exact title, once there is one.
wait_for_window() {
    local id
    for _ in $(seq 1 100); do
        id="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)"
        [ -n "$id" ] && printf '%s\n' "$id" && return 0
        sleep 0.1
    done
    return 1
}
# The buttons are pressed from the keyboard, as a person without a mouse would: the window gets the
# focus, Tab moves it to the button (a picture shows where it is), and space presses it.
# press_with_keys WINDOW SHOT KEYS...
press_with_keys() {
    local window="$1" shot="$2"
    shift 2
    xdotool windowfocus --sync "$window"
    xdotool key "$@"
    sleep 0.3
    screenshot "$shot"
    xdotool key space
}
screenshot() { # screenshot NAME: the whole screen
    import -window root "$shots/$1.png"
    say "  screenshot: $shots/$1.png"
}

step "Starting version $old_version"
run_agent "$agent" >"$work/agent.out" 2>&1 &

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

if [ "$headless" -eq 1 ]; then
    # Signed out, the icon asks for the sign-in first; the update's alert shows once nothing else
    # does.
    say "  ok: the icon: $(status_of | jq -r '.statusIcon'), \"$(status_of | jq -r '.statusLabel')\""

    step "Installing it (vuvovuvad --install-update)"
    run_agent "$agent" --install-update
else
    step "Signing in (the browser is demo/browser.sh)"
    run_agent timeout 90 "$agent" --sign-in >"$work/sign-in.out" 2>&1 ||
        die "the sign-in did not finish."
    # Its output names the sign-in page with its one-time challenge: only its last line is shown.
    say "  $(tail -n 1 "$work/sign-in.out")"

    step "Waiting for the icon's alert"
    # Once signed in and through the small database, nothing but the update asks for attention.
    status=""
    for _ in $(seq 1 600); do
        status="$(status_of)"
        jq -e '.signedIn == true and .scanning == false and .statusIcon == "brandAlert"' \
            <<<"$status" >/dev/null 2>&1 && break
        sleep 0.2
    done
    jq -e '.statusIcon == "brandAlert"' <<<"$status" >/dev/null 2>&1 ||
        die "the icon does not show the alert:" \
            "$(jq -c '{signedIn, scanning, statusIcon}' <<<"$status")"
    label="$(jq -r '.statusLabel' <<<"$status")"
    [ "$label" = "Vuvo Vuvad: an update is ready to install" ] ||
        die "the icon's label is \"$label\""
    say "  ok: --status: icon $(jq -r '.statusIcon' <<<"$status"), \"$label\""
    # The icon in the tray carries the same label (its window's name): it is the alert that shows.
    icon="$(icon_window)"
    [ -n "$icon" ] || die "the agent's icon is not in the tray"
    icon_name="$(xwininfo -id "$icon" | sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p')"
    [ "$icon_name" = "$label" ] || die "the icon in the tray is labelled \"$icon_name\""
    say "  ok: the icon in the tray is labelled \"$icon_name\""
    screenshot 1-alert-icon
    import -window "$(tray_window)" png:- | convert png:- -scale 400% "$shots/1-tray-enlarged.png"

    step "Opening the settings from the icon's menu"
    settings_title="Vuvo Vuvad Settings"
    update_title="Vuvo Vuvad Software Update"
    click_icon 3 || die "the icon could not be clicked"
    sleep 0.5
    screenshot 2-icon-menu
    # The menu: "Open Vuvo Vuvad", "Settings…", "Quit"; from below, Settings… is the second.
    xdotool key Up Up Return
    settings="$(wait_for_window "$settings_title")" || die "the settings window did not open"
    sleep 0.5
    screenshot 3-settings

    step "Pressing \"Install available update…\""
    # It is the last control of the General tab: one step back from the start.
    press_with_keys "$settings" 3-settings-button-focused shift+Tab
    update="$(wait_for_window "$update_title")" || die "the update window did not open"
    # The window checks the feed again and shows what it found; opening it clears the alert.
    status=""
    for _ in $(seq 1 300); do
        status="$(status_of)"
        jq -e '.update.phase == "available" and .update.awaitingAttention == false' \
            <<<"$status" >/dev/null 2>&1 && break
        sleep 0.1
    done
    jq -e '.update.phase == "available"' <<<"$status" >/dev/null 2>&1 ||
        die "the update window does not offer $new_version: $(jq -c '.update' <<<"$status")"
    jq -e '.update.awaitingAttention == false and .statusIcon != "brandAlert"' <<<"$status" \
        >/dev/null 2>&1 || die "opening the update left the alert: $(jq -c '.update' <<<"$status")"
    say "  ok: the update window offers $(jq -r '.update.available' <<<"$status");" \
        "the alert is gone (icon $(jq -r '.statusIcon' <<<"$status"))"
    sleep 0.5
    screenshot 4-update-window

    step "Pressing \"Install\""
    # "Install" comes right after the release notes, which have the focus when the window opens.
    press_with_keys "$update" 4-install-focused Tab
    # The download and its checks take a moment: a picture of the window at work when it is seen.
    pressed=0
    for _ in $(seq 1 100); do
        phase="$(status_of | jq -r '.update.phase' 2>/dev/null || true)"
        case "$phase" in
        downloading | installing | relaunching)
            screenshot 5-installing
            pressed=1
            break
            ;;
        esac
        if [ "$(readlink "$lib/current")" = "$new_version" ]; then
            pressed=1
            break
        fi
        sleep 0.05
    done
    [ "$pressed" -eq 1 ] || die "the update did not start after \"Install\" (the update is $phase)"
fi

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

if [ "$headless" -eq 0 ]; then
    step "The new version's icon, and quitting from its menu"
    icon=""
    for _ in $(seq 1 200); do
        icon="$(icon_window)"
        [ -n "$icon" ] && break
        sleep 0.1
    done
    [ -n "$icon" ] || die "the new version's icon is not in the tray"
    say "  ok: the new version's icon is in the tray"
    # The settings of the running copy show its version (a picture to look at).
    click_icon 3 || die "the new icon could not be clicked"
    sleep 0.5
    xdotool key Up Up Return
    wait_for_window "$settings_title" >/dev/null || die "the new version's settings did not open"
    sleep 0.5
    screenshot 6-new-version-settings
    click_icon 3 || die "the new icon could not be clicked"
    sleep 0.5
    # From below, Quit is the first item.
    xdotool key Up Return
    for _ in $(seq 1 100); do
        [ -z "$(agent_processes)" ] && break
        sleep 0.1
    done
    [ -z "$(agent_processes)" ] || die "the agent still runs after Quit from its icon's menu"
    say "  ok: quit from its icon's menu; no copy of the agent runs"
else
    run_agent timeout 10 "$agent" --quit >/dev/null
    for _ in $(seq 1 100); do
        [ -z "$(agent_processes)" ] && break
        sleep 0.1
    done
    [ -z "$(agent_processes)" ] || die "the agent still runs after --quit"
    say "  ok: quit; no copy of the agent runs"
fi

step "The self-update worked ($(($(date +%s) - started)) s)."
