# What the scripts in demo/ share, sourced by each of them after it set `script` to the name its
# messages start with:
#   here, root                     this folder and the checkout's top
#   say, step, die                 a line, a heading, a failure (exit 1)
#   start_virtual_screen DIR       an X server of its own (Xvfb) with trayer as the tray along its
#                                  top; DISPLAY is exported, the two processes' ids are appended to
#                                  `ui_pids`, their output goes to DIR
#   icon_window, click_icon, window_geometry   the agent's icon in that tray, and clicks on it
# shellcheck shell=bash

here="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
# shellcheck disable=SC2034 # used by the scripts that source this file
root="$(dirname "$here")"

say() { printf '%s\n' "$*"; }
step() { printf '\n==> %s\n' "$*"; }
die() {
    printf '%s: %s\n' "${script:-demo}" "$*" >&2
    exit 1
}

ui_pids="${ui_pids:-}"

# The tray's own window, the root's child that trayer names "panel".
tray_window() {
    xwininfo -root -children 2>/dev/null | awk '/\("panel" "trayer"\)/ {print $1; exit}'
}

start_virtual_screen() {
    local dir="$1" trayer_pid starts=1
    for tool in Xvfb trayer xdotool xwininfo import; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (./run setup installs it)."
    done
    # The first free display, which Xvfb picks itself and writes to a file.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" \
        >"$dir/xvfb.out" 2>&1 &
    ui_pids="$ui_pids $!"
    for _ in $(seq 1 200); do
        [ -s "$dir/display" ] && break
        sleep 0.05
    done
    [ -s "$dir/display" ] || die "Xvfb did not start."
    DISPLAY=":$(head -n 1 "$dir/display")"
    export DISPLAY
    # A dark tray along the top edge, at the right. trayer has been seen to end before showing its
    # panel on a loaded machine: it gets two more tries.
    start_trayer() {
        trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel \
            --height 28 --SetDockType true --SetPartialStrut true --transparent true --alpha 0 \
            --tint 0x303030 >>"$dir/trayer.out" 2>&1 &
        trayer_pid=$!
        ui_pids="$ui_pids $trayer_pid"
    }
    start_trayer
    for _ in $(seq 1 600); do
        [ -n "$(tray_window)" ] && return 0
        if ! kill -0 "$trayer_pid" 2>/dev/null && [ "$starts" -lt 3 ]; then
            start_trayer
            starts=$((starts + 1))
        fi
        sleep 0.05
    done
    die "trayer did not show its tray on $DISPLAY."
}

# The agent's icon: its window (WM_CLASS vuvovuvad) inside the tray.
icon_window() {
    local tray
    tray="$(tray_window)"
    [ -n "$tray" ] || return 0
    xwininfo -tree -id "$tray" 2>/dev/null | awk '/\("vuvovuvad" "vuvovuvad"\)/ {print $1; exit}'
}

# window_geometry WINDOW: prints the window's x y width height on the screen.
window_geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}'
}

# click_icon [BUTTON]: clicks the middle of the icon; fails when there is no icon.
click_icon() {
    local window x y w h
    window="$(icon_window)"
    [ -n "$window" ] || return 1
    read -r x y w h <<<"$(window_geometry "$window")"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click "${1:-1}"
}
