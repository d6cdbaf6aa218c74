#!/usr/bin/env bash
# The agent doing its job with nothing but loopback. In a throwaway home it starts the reference
# backend, writes a fake Messages database of a few thousand messages and an address book of one
# card, tells the backend which people the account knows, starts the agent, signs it in through a
# stand-in browser, lets it scan, and shows what the backend received: how many records, how many
# with text, from which conversations (never the texts, numbers or addresses themselves). Then it
# stops everything it started and removes the home.
#
#   demo/demo.sh [--check] [--backup] [--ui] [--build DIR] [--agent PATH] [--after SCRIPT]
#                [--update-dir DIR] [--keep]
#
#   --check      also verify the outcome (the end-to-end test): exactly the conversations in scope
#                reached the backend, with text, nothing was left behind, and the agent's logs
#                hold no message text, handle or address; runs every check, exits 1 if one fails
#   --backup     the messages come from a folder of two iPhone backups instead of
#                ~/Library/Messages/chat.db: the agent is pointed at the folder with --source and
#                picks one phone with --device, as a person does after `idevicebackup2 backup`
#   --ui         the agent shows its status icon while it works: on this desktop when there is
#                one (quit it from the icon's menu to end the demo), else on a virtual X server
#                (Xvfb) with trayer as the tray, where the demo opens the panel itself, saves
#                screenshots to build/demo-ui/ and quits from the icon's menu. Without --ui the
#                agent runs headless, whatever display there is
#   --build DIR  a build wired to the demo's backend: the "demo" preset's (default: build/demo) or
#                the "asan" preset's (the end-to-end test of ./run test); it must hold vuvovuvad,
#                vuvo-devserver and vuvo-generate-messages
#   --agent PATH the agent to run instead of the build's (an installed one: ./run package-test);
#                the build still provides the backend, the generator and the backend's address
#   --after SCRIPT  run SCRIPT inside the session once the backend's records have been shown,
#                with the agent still running (VUVO_DEMO_AGENT, VUVO_DEMO_AGENT_PID and the
#                session's XDG folders in its environment); the demo fails when SCRIPT fails, and
#                the agent may be gone afterwards
#   --update-dir DIR  the backend also serves an update feed from DIR (feed.json, its signature
#                and packages/), at /updates/
#   --keep       leave the throwaway home in place for a look afterwards
#
# The session runs inside a private D-Bus session with its own unlocked gnome-keyring, so the
# agent keeps its sign-in in a real Secret Service. Needs curl, jq, sqlite3, dbus-run-session and
# gnome-keyring-daemon; --ui without a display also Xvfb, trayer, xdotool, xwininfo and import.
# shellcheck disable=SC2317 # the cleanup functions run from traps
set -euo pipefail

script=demo
# shellcheck source=demo/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build="$root/build/demo"
check=0
backup=0
ui=0
keep=0
inside=0
agent_override=""
after=""
update_dir=""
while [ "$#" -gt 0 ]; do
    case "$1" in
    --check) check=1 ;;
    --backup) backup=1 ;;
    --ui) ui=1 ;;
    --keep) keep=1 ;;
    --build)
        [ "$#" -ge 2 ] || {
            echo "demo.sh: --build needs a directory" >&2
            exit 2
        }
        build="$2"
        shift
        ;;
    --agent | --after | --update-dir)
        [ "$#" -ge 2 ] || {
            echo "demo.sh: $1 needs a path" >&2
            exit 2
        }
        if [ "$1" = --agent ]; then
            agent_override="$2"
        elif [ "$1" = --after ]; then
            after="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
        else
            update_dir="$(cd "$2" && pwd)"
        fi
        shift
        ;;
    --inside-session) inside=1 ;;
    -h | --help)
        sed -n '2,38p' "$0" | sed -E 's/^# ?//'
        exit 0
        ;;
    *)
        echo "demo.sh: unknown option $1 (see --help)" >&2
        exit 2
        ;;
    esac
    shift
done
[ -d "$build" ] || die "$build does not exist; build the demo preset first (./run demo)."
build="$(cd "$build" && pwd)"

agent="${agent_override:-$build/VuvoVuvad/vuvovuvad}"
devserver="$build/devserver/vuvo-devserver"
generator="$build/bench/vuvo-generate-messages"

# The size of the fake history: enough for several upload batches, small enough for a short run.
messages=3000
chats=60
# The first scan walks the whole history with a pause after each uploaded batch.
scan_limit_seconds=240

# --- outside the session: the throwaway home, the D-Bus session, and the final process check ---

if [ "$inside" -eq 0 ]; then
    for tool in curl jq sqlite3 dbus-run-session gnome-keyring-daemon timeout; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (./run setup installs it)."
    done
    for program in "$agent" "$devserver" "$generator"; do
        [ -x "$program" ] || die "$program is missing; build the demo preset first (./run demo)."
    done

    home="$(mktemp -d "${TMPDIR:-/tmp}/vuvo-demo.XXXXXX")"
    # Every process of the session inherits this mark, which is how the end finds any that are
    # still running, wherever they were started from.
    mark="vuvo-demo-$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')"

    # Sets `session` to the session of process $1 (of the fields after the command name, which
    # may hold spaces: state, parent, process group, session); fails when it has gone.
    session_of() {
        local stat
        { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
        stat="${stat##*) }"
        set -- $stat
        session="$4"
    }

    # What this run started and is still running. The mark is read from each environment that
    # can be read; the agent's cannot (it makes itself non-dumpable, so only root reads its
    # /proc files), but the agent that holds this home's single-instance lock has written its
    # pid into the lock file, and the copies it or the browser start share a session with a
    # marked process. So: the marked processes, the lock's holder, and every process in the
    # session of one of them, apart from this script's own session.
    marked_processes() {
        local file pid own found="" sessions=" " session=""
        session_of $$
        own="$session"
        for file in $({ grep -lzxF "VUVO_DEMO_MARK=$mark" /proc/[0-9]*/environ || true; } \
            2>/dev/null); do
            pid="${file#/proc/}"
            found="$found ${pid%/environ}"
        done
        for file in "$home"/runtime/vuvovuvad/*.lock; do
            [ -f "$file" ] || continue
            # A shared lock is refused only while a running copy holds its exclusive one.
            if ! flock --nonblock --shared "$file" true 2>/dev/null; then
                pid="$(tr -dc '0-9' <"$file" 2>/dev/null)"
                [ -z "$pid" ] || found="$found $pid"
            fi
        done
        for pid in $found; do
            session_of "$pid" || continue
            [ "$session" = "$own" ] || [ "$session" = 0 ] || sessions="$sessions$session "
        done
        if [ "$sessions" != " " ]; then
            for file in /proc/[0-9]*/stat; do
                pid="${file#/proc/}"
                pid="${pid%/stat}"
                session_of "$pid" || continue
                case "$sessions" in *" $session "*) found="$found $pid" ;; esac
            done
        fi
        for pid in $found; do
            [ "$pid" = "$$" ] || [ ! -d "/proc/$pid" ] || printf '%s\n' "$pid"
        done | sort -un
    }

    finish() {
        local status=$? pid
        trap - EXIT INT TERM
        for pid in $(marked_processes); do
            kill -TERM "$pid" 2>/dev/null || true
        done
        if [ "$keep" -eq 1 ]; then
            say "The demo's home is kept at $home"
        else
            rm -rf "$home"
        fi
        exit "$status"
    }
    trap finish EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    mkdir -p "$home/home" "$home/config" "$home/state" "$home/data" "$home/cache" \
        "$home/runtime" "$home/tmp"
    chmod 700 "$home" "$home/runtime"

    options=(--build "$build")
    [ "$check" -eq 0 ] || options+=(--check)
    [ "$backup" -eq 0 ] || options+=(--backup)
    [ -z "$agent_override" ] || options+=(--agent "$agent_override")
    [ -z "$after" ] || options+=(--after "$after")
    [ -z "$update_dir" ] || options+=(--update-dir "$update_dir")
    [ "$ui" -eq 0 ] || options+=(--ui)
    status=0
    env HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
        XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
        TMPDIR="$home/tmp" VUVO_DEMO_MARK="$mark" VUVO_DEMO_ROOT="$home" \
        setsid --wait dbus-run-session -- bash "$0" --inside-session "${options[@]}" ||
        status=$?

    # The session bus is gone by now; the keyring and anything else must follow within seconds.
    left=""
    for _ in $(seq 1 50); do
        left="$(marked_processes)"
        [ -n "$left" ] || break
        sleep 0.1
    done
    if [ -n "$left" ]; then
        for pid in $left; do
            printf 'demo: still running after the end: pid %s (%s)\n' "$pid" \
                "$(cat "/proc/$pid/comm" 2>/dev/null || echo gone)" >&2
        done
        [ "$status" -ne 0 ] || status=1
    elif [ "$status" -eq 0 ]; then
        say "Nothing the demo started is still running."
    fi
    exit "$status"
fi

# --- inside the session ---

home="${VUVO_DEMO_ROOT:?}"
control_token="$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')"
# The token stays off every command line (which any local user can read): the backend reads it
# from a user-only file and curl from a config on its standard input.
control_token_file="$home/control-token"
(umask 077 && printf '%s\n' "$control_token" >"$control_token_file")
secrets="$home/secrets" # files holding texts and handles: only ever grepped, never printed
mkdir -p "$secrets"

# The agent is built to talk to API_HOST and WEB_HOST: the backend must listen there.
api_host="$(sed -n 's/^API_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")"
web_host="$(sed -n 's/^WEB_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")"
case "$api_host" in
127.0.0.1:[0-9]*) port="${api_host#127.0.0.1:}" ;;
*) die "$build is not a demo build: API_HOST is \"$api_host\", not 127.0.0.1:PORT." ;;
esac
[ "$web_host" = "$api_host" ] || die "WEB_HOST ($web_host) differs from API_HOST ($api_host)."
base="https://$api_host"
# The identity stand-in listens on the next port, so builds wired to other ports run side by side.
emulator_port=$((port + 1))

failures=0
check_that() { # check_that DESCRIPTION CONDITION...
    local description="$1"
    shift
    if "$@"; then
        [ "$check" -eq 0 ] || say "  ok: $description"
    else
        if [ "$check" -eq 1 ]; then
            say "  FAILED: $description"
            failures=$((failures + 1))
        fi
    fi
}

devserver_pid=""
agent_pid=""
keyring_pids=""
ui_pids="" # the virtual X server and its tray, with --ui and no display

# Prints the last lines of a file without any line that holds a known text, handle or address.
show_tail() {
    local file="$1"
    [ -s "$file" ] || return 0
    if [ -s "$secrets/needles" ]; then
        tail -n 30 "$file" | grep -v -i -F -f "$secrets/needles" | sed 's/^/    | /' >&2 || true
    else
        tail -n 30 "$file" | sed 's/^/    | /' >&2
    fi
}

stop_everything() {
    local status=$? pid
    trap - EXIT
    if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
        timeout 10 "$agent" --quit >/dev/null 2>&1 || true
        for _ in $(seq 1 100); do
            kill -0 "$agent_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    if [ -n "$devserver_pid" ] && kill -0 "$devserver_pid" 2>/dev/null; then
        kill -TERM "$devserver_pid" 2>/dev/null || true
        wait "$devserver_pid" 2>/dev/null || true
    fi
    for pid in $keyring_pids $ui_pids; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    exit "$status"
}
trap stop_everything EXIT

control() { # control METHOD PATH [CURL OPTIONS...]
    local method="$1" path="$2"
    shift 2
    printf 'header = "Authorization: Bearer %s"\n' "$control_token" |
        curl --silent --show-error --fail --max-time 20 --cacert "$home/devserver/ca.pem" \
            --config - -H 'Content-Type: application/json' -X "$method" "$@" "$base$path"
}

# The session's own Secret Service. The daemon detaches; it is stopped by its process id at the
# end (it carries the session's mark).
printf 'vuvo-demo-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
for file in $({ grep -lzxF "VUVO_DEMO_MARK=$VUVO_DEMO_MARK" /proc/[0-9]*/environ || true; } 2>/dev/null); do
    pid="${file#/proc/}"
    pid="${pid%/environ}"
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = gnome-keyring-d ]; then
        keyring_pids="$keyring_pids $pid"
    fi
done

# The backend's listener shares its port with any other one bound to it (SO_REUSEPORT), and the
# kernel would then split the connections between the two: the ports must be free.
for taken in "$port" "$emulator_port"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$taken") 2>/dev/null; then
        die "something already listens on 127.0.0.1:$taken; stop it and run the demo again."
    fi
done

started="$(date +%s)"
step "Starting the reference backend on $base (identity stand-in on 127.0.0.1:$emulator_port)"
serves_updates=()
[ -z "$update_dir" ] || serves_updates=(--update-dir "$update_dir")
"$devserver" --port "$port" --emulator-port "$emulator_port" --data "$home/devserver" \
    --control-token-file "$control_token_file" "${serves_updates[@]}" --quiet \
    >"$home/devserver.out" 2>"$home/devserver.err" &
devserver_pid=$!
for _ in $(seq 1 200); do
    if ! kill -0 "$devserver_pid" 2>/dev/null; then
        show_tail "$home/devserver.err"
        die "the reference backend did not start (is port $port or $emulator_port taken?)."
    fi
    if [ -f "$home/devserver/ca.pem" ] && control GET /control/records >/dev/null 2>&1; then
        break
    fi
    sleep 0.1
done
control GET /control/records >/dev/null || die "the reference backend does not answer on $base."
export SSL_CERT_FILE="$home/devserver/ca.pem"
export FIREBASE_AUTH_EMULATOR_HOST="127.0.0.1:$emulator_port"
say "  it answers; the agent trusts its CA through SSL_CERT_FILE"

# The phone the agent is told to read when the history comes from backups.
device_name="Demo iPhone"
backups="$HOME/Backups"
if [ "$backup" -eq 0 ]; then
    step "Writing a fake Messages database of $messages messages in $chats conversations"
    database="$HOME/Library/Messages/chat.db"
    mkdir -p "$(dirname "$database")"
    # The newest message is from about now, so the last-24-hours figure has something to count.
    "$generator" --out "$database" --messages "$messages" --chats "$chats" \
        --end-unix "$(date +%s)" >"$home/generator.out"
    sed -n '1s/^wrote [^:]*: /  /p' "$home/generator.out"
else
    step "Writing two phones' iPhone backups of $messages messages in $chats conversations each"
    # As `idevicebackup2 backup --full` leaves them: one folder per phone, each with its
    # Manifest.db, and the Messages database (sms.db) under its hashed name. Nothing is at
    # ~/Library/Messages.
    "$generator" --backup "$backups" --devices 2 --device-name "$device_name" \
        --messages "$messages" --chats "$chats" --end-unix "$(date +%s)" >"$home/generator.out"
    # The first backup written is the phone named "$device_name"; its sms.db is what the checks
    # below compare the backend with.
    database="$(sed -n '1s/^wrote \([^:]*\): .*/\1/p' "$home/generator.out")"
    [ -f "$database" ] || die "the generator wrote no backup."
    sed -n '1s/^wrote [^:]*: /  /p' "$home/generator.out"
    say "  in $backups: $(find "$backups" -mindepth 1 -maxdepth 1 -type d | wc -l) backup folders"
fi

query() { # query SQL... (over the generated database, read-only, after scope.sql)
    sqlite3 -readonly -batch -noheader -separator $'\t' "$database" ".read $here/scope.sql" \
        ".mode tabs" ".import --schema temp $secrets/known.tsv known_handle" \
        ".import --schema temp $secrets/stored.tsv stored" \
        "UPDATE stored SET chat_guid = NULL WHERE chat_guid = '';" "$@"
}
: >"$secrets/known.tsv"
: >"$secrets/stored.tsv"

# The account knows the people of three one-to-one conversations (an address and two numbers);
# the address book links the address to the number of a fourth conversation, which nobody on the
# account's side knows: only the address book brings that one in. The busiest conversation stays
# unknown, so plenty is left out.
pick() { query "SELECT id FROM direct_chat WHERE is_email = $1 LIMIT 1 OFFSET $2;"; }
known_address="$(pick 1 1)"
known_number_1="$(pick 0 1)"
known_number_2="$(pick 0 3)"
linked_number="$(pick 0 2)"
for value in "$known_address" "$known_number_1" "$known_number_2" "$linked_number"; do
    [ -n "$value" ] || die "the generated database has too few one-to-one conversations."
done
printf '%s\tbackend\n%s\tbackend\n%s\tbackend\n%s\taddressBook\n' "$known_address" \
    "$known_number_1" "$known_number_2" "$linked_number" >"$secrets/known.tsv"

answer="$(control POST /control/known-handles --data "$(jq -cn --arg a "$known_address" \
    --arg b "$known_number_1" --arg c "$known_number_2" '{handles: [$a, $b, $c]}')")"
say "  the backend knows $(jq -r '.data.count' <<<"$answer") people of the account (an address and two numbers)"

lower_address="$(tr '[:upper:]' '[:lower:]' <<<"$known_address")"
if [ "$backup" -eq 0 ]; then
    contacts="$XDG_DATA_HOME/vuvovuvad/contacts"
    mkdir -p "$contacts"
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Quinn Demo-Contact\r\nN:Demo-Contact;Quinn;;;\r\nEMAIL;TYPE=HOME:%s\r\nTEL;TYPE=CELL:%s\r\nEND:VCARD\r\n' \
        "$lower_address" "$linked_number" >"$contacts/quinn.vcf"
    say "  the address book holds one card: a known address and a number the backend does not know"
else
    # The same person in the phone's own address book, which the backup keeps as
    # AddressBook.sqlitedb under the SHA-1 of its domain and path, listed in Manifest.db; there is
    # no vCard folder, so only the backup can bring the linked conversation in.
    phone_backup="$(sed -n 's/^backup //p' "$home/generator.out" | head -n 1)"
    book_id="$(printf '%s' 'HomeDomain-Library/AddressBook/AddressBook.sqlitedb' | sha1sum | cut -c1-40)"
    book="$phone_backup/${book_id:0:2}/$book_id"
    mkdir -p "$(dirname "$book")"
    sql_text() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/''/g")"; }
    sqlite3 "$book" "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT,
            Organization TEXT);
        CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
            label INTEGER, value TEXT);
        INSERT INTO ABPerson VALUES (1, 'Quinn', 'Demo-Contact', NULL);
        INSERT INTO ABMultiValue (record_id, property, value) VALUES
            (1, 4, $(sql_text "$lower_address")), (1, 3, $(sql_text "$linked_number"));"
    sqlite3 "$phone_backup/Manifest.db" "INSERT INTO Files (fileID, domain, relativePath, flags)
        VALUES ('$book_id', 'HomeDomain', 'Library/AddressBook/AddressBook.sqlitedb', 1);"
    say "  the phone's address book, in its backup, holds one person: a known address and a number" \
        "the backend does not know"
fi

# Everything that must never appear in a log: every handle and match key of the database, the
# card's name, and (once uploaded) a few message texts.
query "SELECT id FROM handle_key UNION SELECT key FROM handle_key;" |
    awk 'length($0) >= 7' >"$secrets/needles"
printf 'Quinn Demo-Contact\n' >>"$secrets/needles"

# --- the status icon (--ui) ---

virtual_display=0
shots="$root/build/demo-ui"
if [ "$ui" -eq 1 ]; then
    step "Showing the agent's status icon"
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        start_virtual_screen "$home"
        virtual_display=1
        rm -rf "$shots"
        mkdir -p "$shots"
        say "  there is no display here: the icon shows on a virtual screen, $DISPLAY, in trayer's"
        say "  tray; the demo opens the panel itself and saves screenshots to $shots"
        say "  (to look while it runs: DISPLAY=$DISPLAY import -window root shot.png)"
    else
        say "  on this desktop (${WAYLAND_DISPLAY:-$DISPLAY}): look for the speech bubble with an"
        say "  arrow in the tray; a click opens the panel. The demo's session has its own message bus,"
        say "  so the icon goes to an XEmbed tray; a desktop without one shows the panel as a window."
    fi
fi

screenshot() { # screenshot NAME
    [ "$virtual_display" -eq 1 ] || return 0
    import -window root "$shots/$1.png" && say "  screenshot: $shots/$1.png"
}

step "Starting the agent"
export BROWSER="$here/browser.sh"
export VUVO_DEMO_AGENT="$agent" VUVO_DEMO_BROWSER_LOG="$home/browser.log"
if [ "$ui" -eq 1 ]; then
    "$agent" >"$home/agent.out" 2>&1 &
else
    # Headless, as on a machine without a desktop, whatever display this terminal has.
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$agent" >"$home/agent.out" 2>&1 &
fi
agent_pid=$!
for _ in $(seq 1 100); do
    if ! kill -0 "$agent_pid" 2>/dev/null; then
        show_tail "$home/agent.out"
        die "the agent stopped right after starting."
    fi
    "$agent" --status >/dev/null 2>&1 && break
    sleep 0.2
done
"$agent" --status >/dev/null 2>&1 || die "the running agent does not answer --status."
say "  running (process $agent_pid); it answers --status"
if [ "$virtual_display" -eq 1 ]; then
    for _ in $(seq 1 100); do
        [ -n "$(icon_window)" ] && break
        sleep 0.1
    done
    [ -n "$(icon_window)" ] || die "the agent's icon did not appear in the tray."
    say "  its icon is in the tray (signed out, it flashes the attention image)"
    screenshot 1-signed-out
fi

# The choices go in before the sign-in, so the first scan already collects texts and uses the
# address book.
agent_command() {
    local output
    if ! output="$(timeout 30 "$agent" "$@" 2>&1)"; then
        printf '%s\n' "$output" | sed 's/^/    | /' >&2
        die "vuvovuvad $* failed."
    fi
    [ -z "$output" ] || printf '%s\n' "$output" | sed 's/^/  /'
}
agent_command --mode withBodies
agent_command --scope knownContactsOnly
agent_command --allow-contacts
say "  collecting texts, from known contacts only, with the address book"

if [ "$backup" -eq 1 ]; then
    step "Pointing the agent at the backups"
    # A folder of two phones' backups: the agent lists them and waits for one to be picked.
    source_status=0
    timeout 30 "$agent" --source "$backups" >"$home/source.out" 2>&1 || source_status=$?
    sed 's/^/  /' "$home/source.out"
    check_that "--source on a folder of two backups asks for a device (status $source_status)" \
        test "$source_status" -eq 1
    check_that "it lists both phones with their backup dates" \
        test "$(grep -c ', last backup ' "$home/source.out")" -eq 2
    agent_command --device "$device_name"
fi

step "Signing in (the browser is demo/browser.sh)"
if ! timeout 90 "$agent" --sign-in >"$home/sign-in.out" 2>&1; then
    show_tail "$home/sign-in.out"
    show_tail "$home/browser.log"
    die "the sign-in did not finish."
fi
sed 's/^/  /' "$home/sign-in.out"
sed 's/^/  /' "$home/browser.log" 2>/dev/null || true
# The sign-in address (its challenge and state) reached the browser in a user-only page, never on
# a command line, and the page went when the sign-in ended.
page_given=0
grep -q "handed over a private page" "$home/browser.log" 2>/dev/null && page_given=1
pages_left="$(find "$XDG_RUNTIME_DIR/vuvovuvad/browser" -type f 2>/dev/null | wc -l)"

step "Waiting for the first scan (up to $scan_limit_seconds s)"
scan_started="$(date +%s)"
status_json=""
copy_seen=0 # whether the scan's private copy of the database was seen in TMPDIR
panel_shot=0 # whether the panel was opened during the scan (--ui on the virtual screen)
while :; do
    if [ -n "$(find "$TMPDIR" -maxdepth 1 -name 'veriredar-evezez-*' -print -quit)" ]; then
        copy_seen=1
    fi
    elapsed=$(($(date +%s) - scan_started))
    kill -0 "$agent_pid" 2>/dev/null || {
        show_tail "$home/agent.out"
        die "the agent stopped during the scan."
    }
    status_json="$(timeout 10 "$agent" --status 2>/dev/null)" || status_json=""
    if [ -n "$status_json" ] && jq -e '(.newestSummary != null) and (.cursors.backfillDone == true)
            and (.scanning == false)' <<<"$status_json" >/dev/null 2>&1; then
        break
    fi
    if [ "$elapsed" -ge "$scan_limit_seconds" ]; then
        show_tail "$home/agent.out"
        die "the first scan did not finish within $scan_limit_seconds s."
    fi
    if [ "$virtual_display" -eq 1 ] && [ "$panel_shot" -eq 0 ] &&
        jq -e '.scanning == true' <<<"$status_json" >/dev/null 2>&1; then
        # The panel opened from the icon while the scan runs, then closed by a click elsewhere.
        click_icon 1 && sleep 0.5 && screenshot 2-panel-during-scan
        xdotool mousemove 600 500 click 1
        panel_shot=1
    fi
    if [ $((elapsed % 10)) -eq 0 ] && [ -n "$status_json" ]; then
        say "  ${elapsed} s: $(jq -r '"scanning: \(.scanning), history walked: \(.cursors.backfillDone), icon: \(.statusIcon)"' <<<"$status_json" 2>/dev/null || echo 'status unreadable')"
    fi
    sleep 1
done
say "  finished after $(($(date +%s) - scan_started)) s"

step "The agent's status"
printf '%s\n' "$status_json" >"$secrets/status.json"
if grep -q -i -F -f "$secrets/needles" "$secrets/status.json"; then
    say "  (withheld: the status holds a handle or an address)"
    check_that "the status holds no handle or address" false
else
    jq . "$secrets/status.json" | sed 's/^/  /'
fi

step "What the backend stored"
control GET /control/records >"$secrets/records.json"
jq -r '.data.records[] | [.guid, (.chatGUID // ""), (if (.body // "") != "" then 1 else 0 end),
        (if ((.participantNames // {}) | length) > 0 then 1 else 0 end)] | @tsv' \
    "$secrets/records.json" >"$secrets/stored.tsv"
# A few of the uploaded texts join the strings the logs must not hold.
jq -r '.data.records[].body // empty' "$secrets/records.json" | awk 'length($0) >= 16' |
    sort -u | awk 'NR <= 8' >>"$secrets/needles"

IFS=$'\t' read -r stored stored_with_text stored_body_only stored_named stored_conversations \
    expected expected_conversations missing extra out_of_scope_conversations linked_records \
    <<<"$(query "SELECT
        (SELECT count(*) FROM stored),
        (SELECT count(*) FROM stored WHERE has_body),
        (SELECT count(*) FROM stored_match WHERE has_body AND body_only),
        (SELECT count(*) FROM stored WHERE named),
        (SELECT count(DISTINCT coalesce(chat_guid, '')) FROM stored),
        (SELECT count(*) FROM expected),
        (SELECT count(DISTINCT coalesce(chat_guid, '')) FROM expected),
        (SELECT count(*) FROM expected e WHERE NOT EXISTS (SELECT 1 FROM stored s
            WHERE s.guid = e.guid AND s.chat_guid IS e.chat_guid)),
        (SELECT count(*) FROM stored_match WHERE row_id IS NULL),
        (SELECT count(DISTINCT s.chat_guid) FROM stored s WHERE s.chat_guid IS NULL
            OR s.chat_guid NOT IN (SELECT chat_guid FROM scope_chat)),
        (SELECT count(*) FROM stored_match sm JOIN scope_chat sc ON sc.chat_id = sm.chat_id
            WHERE sc.reason = 'address book');")"

say "  $stored records in $stored_conversations conversations; $stored_with_text with text" \
    "($stored_body_only of them kept only in the archived body), $stored_named named from the" \
    "address book"
printf '  %-12s %-11s %-22s %8s %10s\n' conversation kind "in scope because" records "with text"
query "SELECT sc.chat_id, CASE sc.style WHEN 43 THEN 'group' ELSE 'one-to-one' END, sc.reason,
            count(sm.guid), coalesce(sum(sm.has_body), 0)
       FROM scope_chat sc LEFT JOIN stored_match sm ON sm.chat_id = sc.chat_id
       GROUP BY sc.chat_id ORDER BY count(sm.guid) DESC, sc.chat_id;" |
    while IFS=$'\t' read -r chat kind reason count texts; do
        printf '  %-12s %-11s %-22s %8s %10s\n' "chat $chat" "$kind" "$reason" "$count" "$texts"
    done
IFS=$'\t' read -r left_conversations left_rows <<<"$(query "SELECT
        (SELECT count(*) FROM chat WHERE ROWID NOT IN (SELECT chat_id FROM scope_chat)),
        (SELECT count(*) FROM candidate WHERE NOT in_scope);")"
say "  left out: $left_conversations conversations with nobody known ($left_rows messages)"
say "  the database has $expected messages in scope in $expected_conversations conversations"

if [ -n "$after" ]; then
    step "Running $(basename "$after")"
    VUVO_DEMO_AGENT_PID="$agent_pid" bash "$after" || die "$(basename "$after") failed."
fi

# Every local user can read every command line: while the backend and the agent run, none may
# hold the backend's control token (the pattern comes from the user-only file, so that grep's own
# command line does not hold it either).
token_on_command_lines="$( (grep -l -a -F -f "$control_token_file" /proc/[0-9]*/cmdline \
    2>/dev/null || true) | wc -l)"

step "Stopping the agent and the backend"
if [ "$ui" -eq 1 ] && [ "$virtual_display" -eq 1 ]; then
    click_icon 1 && sleep 0.5 && screenshot 3-panel-after-scan
    xdotool mousemove 600 500 click 1
    sleep 0.3
    # Quit from the icon's menu: its last item.
    if click_icon 3; then
        sleep 0.5
        screenshot 4-menu
        xdotool key Up Return
    fi
    for _ in $(seq 1 50); do
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$agent_pid" 2>/dev/null; then
        say "  the icon's menu did not quit the agent; telling it with --quit"
        agent_command --quit
    elif kill -0 "$agent_pid" 2>/dev/null; then
        say "  quit from the icon's menu"
    fi
elif [ "$ui" -eq 1 ]; then
    say "  Quit Vuvo Vuvad from its icon's menu (or its panel) to end the demo."
    while kill -0 "$agent_pid" 2>/dev/null; do
        sleep 0.5
    done
elif kill -0 "$agent_pid" 2>/dev/null; then
    agent_command --quit
fi
agent_status=0
for _ in $(seq 1 150); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$agent_pid" 2>/dev/null; then
    say "  the agent is still running 15 s after --quit; stopping it" >&2
    kill -TERM "$agent_pid" 2>/dev/null || true
    agent_status=124
    wait "$agent_pid" 2>/dev/null || true
else
    wait "$agent_pid" || agent_status=$?
fi
agent_pid=""
kill -TERM "$devserver_pid"
devserver_status=0
wait "$devserver_pid" || devserver_status=$?
devserver_pid=""
say "  the agent ended with status $agent_status, the backend with $devserver_status"

leftovers="$(find "$TMPDIR" -maxdepth 1 -name 'veriredar-evezez-*' | wc -l)"
log_dir="$XDG_STATE_HOME/vuvovuvad/log"
# The log folder is gone after a --reset (the --after script of ./run package-test).
log_files="$( (find "$log_dir" -type f 2>/dev/null || true) | wc -l)"
leaking_files="$( (grep -r -l -i -F -f "$secrets/needles" "$log_dir" "$home/agent.out" \
    "$home/sign-in.out" "$home/browser.log" 2>/dev/null || true) | wc -l)"
say "  private copies left in TMPDIR: $leftovers; log files: $log_files, of them holding a" \
    "message text, handle, address or name: $leaking_files"

if [ "$check" -eq 1 ]; then
    step "Checks"
    has_key() { jq -e "$1" "$secrets/status.json" >/dev/null 2>&1; }
    check_that "the agent is signed in" has_key '.signedIn == true'
    check_that "a first sign-in tells of no account change" \
        has_key 'has("accountChangeNotice") and .accountChangeNotice == null'
    check_that "no command line holds the backend's control token ($token_on_command_lines)" \
        test "$token_on_command_lines" -eq 0
    check_that "the browser got the sign-in address in a private page" test "$page_given" -eq 1
    check_that "no sign-in page was left once signed in ($pages_left)" test "$pages_left" -eq 0
    if [ "$backup" -eq 1 ]; then
        check_that "it read the backup of \"$device_name\"" has_key \
            "(.source.kind == \"iPhoneBackup\") and (.source.deviceName == \"$device_name\")"
        device_in_logs="$( (grep -r -l -F "$device_name" "$log_dir" "$home/agent.out" \
            2>/dev/null || true) | wc -l)"
        check_that "no log holds the phone's name ($device_in_logs files)" \
            test "$device_in_logs" -eq 0
    fi
    check_that "the first scan has no error" has_key '(.newestSummary.error // null) == null'
    check_that "nothing blocks collection" has_key '(.blockedReason // null) == null'
    check_that "the backend stored records ($stored)" test "$stored" -gt 0
    check_that "it stored exactly the $expected messages in scope ($missing missing, $extra others)" \
        test "$missing" -eq 0 -a "$extra" -eq 0 -a "$stored" -eq "$expected"
    check_that "no conversation out of scope reached it ($out_of_scope_conversations)" \
        test "$out_of_scope_conversations" -eq 0
    check_that "the conversations only the address book brings in reached it ($linked_records records)" \
        test "$linked_records" -gt 0
    check_that "records carry text ($stored_with_text)" test "$stored_with_text" -gt 0
    check_that "some of that text came from archived bodies alone ($stored_body_only)" \
        test "$stored_body_only" -gt 0
    check_that "records carry the address book's name ($stored_named)" test "$stored_named" -gt 0
    check_that "the scan made its private copy in TMPDIR" test "$copy_seen" -eq 1
    check_that "no private copy of the database is left in TMPDIR" test "$leftovers" -eq 0
    check_that "the agent wrote log files ($log_files)" test "$log_files" -gt 0
    check_that "no log holds a message text, handle, address or name" test "$leaking_files" -eq 0
    check_that "the agent quit cleanly" test "$agent_status" -eq 0
    check_that "the backend stopped cleanly" test "$devserver_status" -eq 0
    if [ "$failures" -gt 0 ]; then
        die "$failures check(s) failed."
    fi
    say "  all checks passed"
fi
say ""
say "The demo took $(($(date +%s) - started)) s."
