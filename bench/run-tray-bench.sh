#!/usr/bin/env bash
# The status icon's figures (docs/PERFORMANCE.md, "The status icon and its panel"), on an X server
# of its own (Xvfb) with trayer as the tray:
#   1. click to panel drawn: vuvo-bench-panel-open, its icon clicked with xdotool OPENS times;
#   2. the agent idle with its icon: resident memory, and CPU time over IDLE seconds (signed out,
#      so its icon flashes: the busiest idle there is);
#   3. the main thread's gaps during a scan of MESSAGES messages by the agent's app model with its
#      panel open (vuvo-bench-scan --panel on), RUNS times, each followed by the same scan with
#      the panel closed (--panel closed).
#
#   bench/run-tray-bench.sh [BUILD] [--opens N] [--idle SECONDS] [--messages N] [--runs N]
#                           [--only scan]
#
# BUILD defaults to build/release (cmake --preset release; the three targets vuvovuvad,
# vuvo-bench-panel-open, vuvo-bench-scan and vuvo-generate-messages).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(dirname "$here")/build/release"
opens=20
idle=180
messages=200000
runs=3
only=all
while [ "$#" -gt 0 ]; do
    case "$1" in
    --runs) runs="$2"; shift ;;
    --only) only="$2"; shift ;;
    --opens) opens="$2"; shift ;;
    --idle) idle="$2"; shift ;;
    --messages) messages="$2"; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build="$1" ;;
    esac
    shift
done
agent="$build/VuvoVuvad/vuvovuvad"
opener="$build/bench/vuvo-bench-panel-open"
scanner="$build/bench/vuvo-bench-scan"
generator="$build/bench/vuvo-generate-messages"
for program in "$agent" "$opener" "$scanner" "$generator"; do
    [ -x "$program" ] || { echo "missing $program (build the release preset)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-tray-bench.XXXXXX")"
pids=()
finish() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$work/display")"
trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 28 \
    --SetDockType true --SetPartialStrut true >/dev/null 2>&1 &
pids+=($!)
sleep 1
unset DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM

icon_centre() { # the middle of the program's icon window inside the tray
    local tray icon
    tray="$(xwininfo -root -children | awk '/\("panel" "trayer"\)/ {print $1; exit}')"
    icon="$(xwininfo -tree -id "$tray" | awk "/\\(\"$1\" / {print \$1; exit}")"
    [ -n "$icon" ] || return 1
    xwininfo -id "$icon" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x + int(w / 2), y + int(h / 2)}'
}

if [ "$only" = all ]; then
echo "== 1. click to panel drawn ($opens openings)"
"$opener" --opens "$opens" >"$work/opener.out" 2>&1 &
opener_pid=$!
pids+=("$opener_pid")
for _ in $(seq 1 100); do grep -q ready "$work/opener.out" && break; sleep 0.1; done
read -r x y <<<"$(icon_centre vuvo-bench-panel-open)"
for _ in $(seq 1 "$opens"); do
    xdotool mousemove "$x" "$y" click 1
    sleep 0.4
    xdotool key Escape
    sleep 0.4
done
wait "$opener_pid" || true
grep -E '^openings' "$work/opener.out" || { cat "$work/opener.out"; exit 1; }

echo "== 2. the agent idle with its icon ($idle s)"
mkdir -p "$work/home"/{home,config,state,data,cache,runtime,tmp}
chmod 700 "$work/home/runtime"
env HOME="$work/home/home" XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
    XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_RUNTIME_DIR="$work/home/runtime" TMPDIR="$work/home/tmp" "$agent" >/dev/null 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
sleep 20 # settled: the icon embedded, the first loop turn done
ticks="$(getconf CLK_TCK)"
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
before="$(cpu)"
sleep "$idle"
after="$(cpu)"
rss="$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")"
hwm="$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status")"
awk -v b="$before" -v a="$after" -v t="$ticks" -v s="$idle" -v r="$rss" -v h="$hwm" 'BEGIN {
    c = (a - b) / t
    printf "resident %.1f MiB (peak %.1f MiB); CPU %.2f s over %d s, %.2f s per 10 minutes\n",
        r / 1024, h / 1024, c, s, c * 600 / s }'
kill -TERM "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
fi

echo "== 3. the main thread during a scan of $messages messages, the panel open, then closed"
"$generator" --out "$work/messages.db" --messages "$messages" >/dev/null
for run in $(seq 1 "$runs"); do
    for panel in on closed; do
        echo "-- run $run, panel $panel"
        "$scanner" --db "$work/messages.db" --collect none --server separate --panel "$panel" \
            2>/dev/null | grep -E '^wall|main thread|less the waits|work between|of 8 ms or|asleep|hypervisor' ||
            true
    done
done
