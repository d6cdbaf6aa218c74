#!/usr/bin/env bash
# The status icon in a real XEmbed tray: an X server of its own (Xvfb on a free display), trayer as
# the tray host, and the agent started on that display in a throwaway home. The icon must be
# embedded in the tray, a click on it must open the panel next to it, and a click elsewhere must
# close it. A screenshot of the screen with the panel open is saved in the output folder.
#
#   real-tray-test.sh AGENT OUTPUT_DIR
#
# Exits 77 (skipped) only when one of the tools is not installed.
set -euo pipefail

agent="$1"
output="$2"
for tool in Xvfb trayer xdotool xwininfo import dbus-run-session; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (./run setup installs it)"
        exit 77
    fi
done
mkdir -p "$output"

work="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-real-tray.XXXXXX")"
pids=()
finish() {
    local status=$? pid
    if [ -n "${agent_env+x}" ] && [ -n "${agent_pid:-}" ] && kill -0 "$agent_pid" 2>/dev/null; then
        env "${agent_env[@]}" timeout 10 "$agent" --quit >/dev/null 2>&1 || true
        for _ in $(seq 1 50); do
            kill -0 "$agent_pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if [ "$status" -ne 0 ]; then
        local log
        for log in xvfb trayer agent; do
            if [ -s "$work/$log.out" ]; then
                echo "--- the output of $log:"
                tail -n 20 "$work/$log.out"
            fi
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT
fail() {
    echo "FAILED: $*"
    exit 1
}

# An X server on the first free display, which it picks itself and writes to a file.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do
    [ -s "$work/display" ] && break
    sleep 0.05
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
echo "X server on $DISPLAY"

# The tray host: a dark panel along the top edge, at the right.
start_trayer() {
    trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel \
        --height 28 --SetDockType true --SetPartialStrut true --transparent true --alpha 0 \
        --tint 0x303030 >>"$work/trayer.out" 2>&1 &
    trayer_pid=$!
    pids+=("$trayer_pid")
}
start_trayer
tray=""
starts=1
for _ in $(seq 1 600); do
    tray="$(xwininfo -root -children 2>/dev/null | awk '/\("panel" "trayer"\)/ {print $1; exit}')"
    [ -n "$tray" ] && break
    # trayer ended once before showing its panel in a loaded parallel run (cause unknown): it
    # gets two more tries.
    if ! kill -0 "$trayer_pid" 2>/dev/null && [ "$starts" -lt 3 ]; then
        echo "trayer ended before showing its panel; starting it again"
        start_trayer
        starts=$((starts + 1))
    fi
    sleep 0.05
done
[ -n "$tray" ] || fail "trayer did not show its panel"

# The agent, in a home of its own, on a session bus of its own where no StatusNotifierItem watcher
# runs: Qt gives it to the XEmbed tray.
mkdir -p "$work"/{home,config,state,data,cache,runtime,tmp}
chmod 700 "$work/runtime"
agent_env=(-u QT_QPA_PLATFORM DISPLAY="$DISPLAY" HOME="$work/home"
    XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp")
# Under AddressSanitizer: the X keyboard library hands strndup a counted buffer without a NUL,
# which strict string checks take for an overflow at the start of every X connection.
if [ -n "${ASAN_OPTIONS:-}" ]; then
    agent_env+=(ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0")
fi
dbus-run-session -- env "${agent_env[@]}" "$agent" >"$work/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

# The icon: a window of the agent's (its WM_CLASS) inside the tray's panel.
icon=""
for _ in $(seq 1 1200); do
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent stopped"
    icon="$(xwininfo -tree -id "$tray" 2>/dev/null | awk '/\("vuvovuvad" "vuvovuvad"\)/ {print $1; exit}')"
    [ -n "$icon" ] && break
    sleep 0.05
done
[ -n "$icon" ] || fail "no icon of the agent was embedded in the tray"
geometry() { # geometry WINDOW -> x y width height state
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} /Map State/ {s=$NF} END {print x, y, w, h, s}'
}
read -r icon_x icon_y icon_w icon_h icon_state <<<"$(geometry "$icon")"
echo "the icon is embedded: window $icon, ${icon_w}x${icon_h} at $icon_x,$icon_y ($icon_state)"
[ "$icon_state" = IsViewable ] || fail "the embedded icon is not shown"

# The panel: a top-level window of the agent, shown, larger than the icon's helper windows.
panel_window() {
    local id
    for id in $(xwininfo -root -children | awk '/\("vuvovuvad" "vuvovuvad"\)/ {print $1}'); do
        read -r _ _ w h s <<<"$(geometry "$id")"
        if [ "$s" = IsViewable ] && [ "$w" -gt 40 ] && [ "$h" -gt 20 ]; then
            echo "$id"
            return
        fi
    done
}
[ -z "$(panel_window)" ] || fail "a panel shows before anything was clicked"

click_x=$((icon_x + icon_w / 2))
click_y=$((icon_y + icon_h / 2))
start_ns="$(date +%s%N)"
xdotool mousemove "$click_x" "$click_y" click 1
panel=""
for _ in $(seq 1 3000); do
    panel="$(panel_window)"
    [ -n "$panel" ] && break
    sleep 0.01
done
shown_ms=$((($(date +%s%N) - start_ns) / 1000000))
[ -n "$panel" ] || fail "the click on the icon opened no panel"
read -r panel_x panel_y panel_w panel_h _ <<<"$(geometry "$panel")"
echo "the panel opened ${shown_ms} ms after the click began (xdotool included):" \
    "${panel_w}x${panel_h} at $panel_x,$panel_y"

# The icon's window carries the label (the accessible name and the tool tip): the panel's title,
# the display name, and what it says about the agent after it.
icon_name="$(xwininfo -id "$icon" | sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p')"
panel_name="$(xwininfo -id "$panel" | sed -n 's/^xwininfo: Window id: [^ ]* "\(.*\)"$/\1/p')"
echo "the icon is named \"$icon_name\", the panel \"$panel_name\""
[ -n "$panel_name" ] && [ "${icon_name#"$panel_name"}" != "$icon_name" ] ||
    fail "the icon's name is not the agent's label"

# Next to the icon: below the top panel, overlapping the icon's column, inside the screen.
[ "$panel_y" -ge $((icon_y + icon_h)) ] || fail "the panel covers the tray (y $panel_y)"
[ "$panel_y" -le $((icon_y + icon_h + 40)) ] || fail "the panel is far below the icon (y $panel_y)"
[ "$panel_x" -le "$click_x" ] && [ $((panel_x + panel_w)) -ge "$click_x" ] ||
    fail "the panel is not under the icon (x $panel_x, width $panel_w, icon at $click_x)"
[ $((panel_x + panel_w)) -le 1280 ] || fail "the panel runs off the screen's right edge"

sleep 0.3
import -window root "$output/real-tray.png"
echo "screenshot: $output/real-tray.png"

# A click elsewhere closes it.
xdotool mousemove 300 500 click 1
for _ in $(seq 1 1500); do
    [ -z "$(panel_window)" ] && break
    sleep 0.02
done
[ -z "$(panel_window)" ] || fail "a click outside the panel left it open"
echo "a click elsewhere closed it"

# The agent still answers its commands, and quits when told.
env "${agent_env[@]}" timeout 60 "$agent" --status >/dev/null || fail "the agent does not answer --status"
env "${agent_env[@]}" timeout 60 "$agent" --quit >/dev/null || fail "--quit failed"
for _ in $(seq 1 600); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
done
! kill -0 "$agent_pid" 2>/dev/null || fail "the agent is still running after --quit"
wait "$agent_pid" || fail "the agent ended with status $?"
echo "passed"
