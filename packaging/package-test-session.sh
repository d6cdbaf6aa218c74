#!/usr/bin/env bash
# The part of ./run package-test that runs inside the demo's session (demo/demo.sh --after), once
# the installed agent has signed in and scanned: a vuvovuvad://callback address opened through
# xdg-open must reach the running copy; with VUVO_PACKAGE_TEST_UPDATE, a scheduled check must find
# that newer version in the backend's feed and `vuvovuvad --install-update` install it through
# pkexec and apt-get and start it; `vuvovuvad --reset --yes` must stop it and take everything of it
# away, and the throwaway home must hold nothing but the person's own files afterwards.
#
# Environment (from demo.sh): VUVO_DEMO_AGENT, VUVO_DEMO_AGENT_PID, VUVO_DEMO_ROOT and the
# session's HOME and XDG folders.
set -euo pipefail

agent="${VUVO_DEMO_AGENT:?}"
agent_pid="${VUVO_DEMO_AGENT_PID:?}"
root="${VUVO_DEMO_ROOT:?}"
failures=0
check() { # check DESCRIPTION CONDITION...
    local description="$1"
    shift
    if "$@"; then
        printf '  ok: %s\n' "$description"
    else
        printf '  FAILED: %s\n' "$description"
        failures=$((failures + 1))
    fi
}

signed_in() { "$agent" --status | jq -e '.signedIn == true' >/dev/null; }
check "the installed agent is signed in" signed_in

# The agent's items in the session's Secret Service, found by the service name QtKeychain files
# them under; what the items hold is never read.
keychain_items() {
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
        --method org.freedesktop.Secret.Service.SearchItems \
        "{'server': 'com.vuvovuvad.agent.session'}" | grep -o "objectpath '[^']*'" | grep -c . || true
}
items_before="$(keychain_items)"
check "the sign-in is in the keychain ($items_before items)" test "$items_before" -gt 0

# The scheme handler as the desktop finds it: dpkg's trigger put the package's entry into the
# system's MIME cache; nothing was registered for this user.
handler="$(xdg-mime query default x-scheme-handler/vuvovuvad)"
check "xdg-mime names the package's entry for vuvovuvad: addresses ($handler)" \
    test "$handler" = com.vuvovuvad.agent.desktop

# xdg-open launches a scheme handler only on a display; the agent itself stays headless. Without
# BROWSER, so that xdg-open cannot fall back to the demo's stand-in browser.
log_dir="$XDG_STATE_HOME/vuvovuvad/log"
env -u BROWSER xvfb-run --auto-servernum xdg-open 'vuvovuvad://callback?state=package-test' \
    >"$root/xdg-open.out" 2>&1 || true
handed=0
received=0
for _ in $(seq 1 50); do
    grep -rqF "handed the sign-in callback to the running copy (pid $agent_pid)" "$log_dir" &&
        handed=1
    grep -rqF "sign-in: ignored a callback; no sign-in is waiting for one" "$log_dir" &&
        received=1
    [ "$handed" -eq 1 ] && [ "$received" -eq 1 ] && break
    sleep 0.1
done
check "the copy xdg-open started handed the address to the running copy" test "$handed" -eq 1
check "the running copy received it (no sign-in was waiting, so it was ignored)" \
    test "$received" -eq 1

newer="${VUVO_PACKAGE_TEST_UPDATE:-}"
if [ -n "$newer" ]; then
    update_found() {
        for _ in $(seq 1 300); do
            [ "$("$agent" --status | jq -r '.update.available // empty')" = "$newer" ] && return 0
            sleep 0.1
        done
        return 1
    }
    check "a scheduled check found $newer in the feed" update_found
    printf '  vuvovuvad --install-update:\n'
    "$agent" --install-update 2>&1 | sed 's/^/    | /'
    # The session's copy of the installed program (it carries the session's mark).
    installed_copy() {
        local pid
        for pid in $(pgrep -x vuvovuvad || true); do
            [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/bin/vuvovuvad ] || continue
            grep -qzxF "VUVO_DEMO_MARK=$VUVO_DEMO_MARK" "/proc/$pid/environ" 2>/dev/null || continue
            printf '%s\n' "$pid"
            return 0
        done
    }
    # apt-get replaces the program under the running copy, which then starts it again.
    relaunched=""
    for _ in $(seq 1 1200); do
        if [ "$(dpkg-query -W -f='${Version}' vuvovuvad)" = "$newer" ] &&
            ! kill -0 "$agent_pid" 2>/dev/null; then
            relaunched="$(installed_copy)"
            [ -n "$relaunched" ] && "$agent" --status >/dev/null 2>&1 && break
            relaunched=""
        fi
        # A failed installation says why in the status; the wait ends there.
        failure="$("$agent" --status 2>/dev/null | jq -r '.update.failure // empty' || true)"
        if [ -n "$failure" ]; then
            printf '    | %s\n' "$failure"
            break
        fi
        sleep 0.1
    done
    check "pkexec apt-get installed the package of $newer" \
        test "$(dpkg-query -W -f='${Version}' vuvovuvad)" = "$newer"
    check "the updated agent started again from /usr/bin/vuvovuvad (process ${relaunched:-none})" \
        test -n "$relaunched"
    check "the download is gone" test -z "$(find "$XDG_CACHE_HOME" -name '*.deb' 2>/dev/null)"
    [ -z "$relaunched" ] || agent_pid="$relaunched"
fi

printf '  vuvovuvad --reset --yes:\n'
reset_status=0
"$agent" --reset --yes >"$root/reset.out" 2>&1 || reset_status=$?
sed 's/^/    | /' "$root/reset.out"
check "--reset --yes succeeded (status $reset_status)" test "$reset_status" -eq 0
stopped=0
for _ in $(seq 1 100); do
    kill -0 "$agent_pid" 2>/dev/null || {
        stopped=1
        break
    }
    sleep 0.1
done
check "the running copy stopped" test "$stopped" -eq 1
check "it said it deleted the sign-in from the keychain" \
    grep -q 'Deleted the sign-in from the keychain' "$root/reset.out"
items_after="$(keychain_items)"
check "no item of the agent is left in the keychain ($items_after)" test "$items_after" -eq 0

# What is left of the home: only the person's own files may be. The Messages database (with
# its side files), the address book folder and the session's keyring (the items are gone; the
# keyring file is the person's) are theirs; the keyring daemon's socket is its own.
left="$(cd "$root" && find home config state data cache runtime tmp -mindepth 1 \
    \( -type f -o -type l -o -type s -o -type p \) 2>/dev/null |
    grep -v -E '^home/Library/Messages/chat\.db(-wal|-shm)?$' |
    grep -v -E '^data/vuvovuvad/contacts/[^/]+\.vcf$' |
    grep -v -E '^data/keyrings/[^/]+$' | grep -v -E '^runtime/keyring/[^/]+$' || true)"
printf '  the throwaway home after --reset (besides the person'"'"'s own files):%s\n' \
    "${left:+$'\n'}$(printf '%s' "$left" | sed 's/^/    /')"
[ -n "$left" ] || printf '    nothing\n'
check "nothing of the agent is left in the home" test -z "$left"

[ "$failures" -eq 0 ]
