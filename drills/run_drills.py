#!/usr/bin/env python3
"""Runs the fault drills against the real agent and reference backend and writes their figures.

    drills/run_drills.py [--only 1,2,...] [--build DIR] [--inprocess PROGRAM] [--results FILE]
                         [--seed S] [--keep] [--no-write] [--table-only]

Drills 1, 2, 3, 4, 7, 8 and 11 run here, one after another, against the programs of the
"drills" build (default build/drills: vuvovuvad, vuvo-devserver and vuvo-generate-messages, built
for 127.0.0.1:47453). Drills 5, 6 and 9 run in one process under the asan build
(build/asan/drills/vuvo-drills), when it is built. Drill 8 searches what drills 1 to 4 left, so
asking for it runs those as well.

Each drill's figures go to the results file (default build/drills-results.json; a drill run
again replaces its own row) and the whole table is written into the "Fault drills" section of
docs/RELIABILITY.md, leaving its other sections as they are. Exits 1 when a drill fails its goal.
"""

import argparse
import datetime
import fcntl
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (BACKEND_PATHS, INGEST, ROOT, TOKEN_REFRESH, DrillError,  # noqa: E402
                     World, say, wait_for)

SECTION = "## Fault drills"
COLUMNS = [("drill", "Drill"), ("faultsInjected", "Faults injected"),
           ("inScope", "Messages in scope"), ("held", "Backend holds"), ("lost", "Lost"),
           ("duplicates", "Duplicates received"), ("outOfScope", "Out of scope received"),
           ("crashes", "Crashes"), ("copiesLeft", "Private copies left"),
           ("secretsFound", "Secrets found"), ("notes", "Notes")]
TITLES = {1: "1. Crash safety (SIGKILL)", 2: "2. Backend trouble", 3: "3. Session trouble",
          4: "4. Card wall mid-scan", 5: "5. Bad databases (asan)", 6: "6. Disk full (asan)",
          7: "7. No keychain service", 8: "8. Privacy", 9: "9. Soak (asan, virtual clock)",
          11: "11. Idle cost"}
HERE_DRILLS = (1, 2, 3, 4, 7, 8, 11)
INPROCESS_DRILLS = (5, 6, 9)
BATCH = 500


def wait_signed_in(world, timeout=60):
    def signed_in():
        world.check_agent()
        if world.agent is None:
            world.start_agent()
        status = world.status()
        return status if status and status["signedIn"] else None
    return wait_for("the agent's stored session", signed_in, timeout, 0.5)


def finish_row(world, number, mode, faults, notes, extra_files=(), privacy=True):
    """The end of every drill: the store against the database, copies left, the privacy scan of
    the drill's logs, and the row of the table."""
    world.check_agent()
    figures = world.check_store(mode)
    world.quit_agent()
    copies = world.copies_left()
    diagnostics = world.control("GET", "/control/diagnostics")["lines"]
    found, where = (world.privacy_scan(world.log_files() + list(extra_files), diagnostics)
                    if privacy else (0, []))
    notes = list(notes)
    notes.append("%s, %d batches stored" % (mode, figures["batches"]))
    if mode == "metadataOnly":
        notes.append("%d records with text" % figures["textsInMetadataOnly"])
    if where:
        notes.append("found in: " + ", ".join(sorted(where)))
    row = {
        "drill": number,
        "faultsInjected": faults,
        "inScope": figures["inScope"],
        "held": figures["held"],
        "lost": figures["lost"],
        "duplicates": figures["duplicates"],
        "outOfScope": figures["outOfScope"] + figures["textsInMetadataOnly"],
        "crashes": len(world.crashes),
        "copiesLeft": copies,
        "secretsFound": found,
        "notes": "; ".join(notes + world.crashes),
        "privacy": {"files": len(world.log_files()) + len(extra_files),
                    "diagnosticLines": len(diagnostics), "found": found},
    }
    return row


def drill_crash(build, keep, rng):
    with World("crash", build, keep=keep) as world:
        inside, outside = world.generate(messages=27000, chats=150, in_scope=20000)
        say("database: %d rows in scope, %d out of scope" % (inside, outside))
        world.start_agent()
        world.configure("withBodies")
        world.sign_in()
        world.scan_in_background()
        inserted = 0
        for kill in range(30):
            time.sleep(rng.uniform(0.5, 22))
            world.check_agent()
            inserted += world.database.insert(rng.randint(5, 40))
            world.kill_agent()
            world.start_agent()
            wait_signed_in(world)
            world.scan_in_background()
            if kill % 5 == 4:
                say("%d kills, %d rows stored so far" % (kill + 1, len(world.records())))
        inserted += world.database.insert(25)
        world.finish_walk()
        row = finish_row(world, 1, "withBodies", world.kills,
                         ["%d kills, %d messages added meanwhile" % (world.kills, inserted)])
        bound = world.kills * BATCH
        row["notes"] += "; duplicates bound %d (one batch per kill)" % bound
        row["ok"] = row["duplicates"] <= bound
        return row


def plan_faults(world, rng, share=0.3, length=400):
    """Queues, for each backend path and the token refresh, a random answer for each of the
    next `length` requests: in `share` of them a 503, a 502 HTML page, a dropped connection or a
    long delay; the others are answered as usual."""
    kinds = [
        {"status": 503},
        {"status": 502, "body": "<html><body><h1>502 Bad Gateway</h1></body></html>",
         "contentType": "text/html"},
        {"closeMidAnswer": True},
        {"delayMs": 30000},
    ]
    plans = {}
    for path in list(BACKEND_PATHS) + [TOKEN_REFRESH]:
        plan = [rng.choice(kinds) if rng.random() < share else None for _ in range(length)]
        plans[path] = plan
        run = 0
        for entry in plan + ["end"]:
            if entry is None:
                run += 1
                continue
            if run:
                world.control("POST", "/control/faults", {"path": path, "count": run})
                run = 0
            if entry != "end":
                world.control("POST", "/control/faults", dict(entry, path=path, count=1))
    return plans


def drill_backend(build, keep, rng):
    with World("backend", build, keep=keep, id_token_lifetime=300) as world:
        inside, outside = world.generate(messages=27000, chats=150, in_scope=20000)
        say("database: %d rows in scope, %d out of scope" % (inside, outside))
        world.start_agent()
        world.configure("metadataOnly")
        world.sign_in()
        plans = plan_faults(world, rng)
        world.scan_in_background()
        sign_outs = 0
        deadline = time.monotonic() + 3600
        last_report = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(5)
            if not world.check_agent():
                world.start_agent()
            status = world.status()
            if not status:
                continue
            if not status["signedIn"]:
                sign_outs += 1
                world.sign_in()
                continue
            if status["cursors"]["backfillDone"] and not status["scanning"]:
                break
            if not status["scanning"] and all(c.poll() is not None for c in world.scan_commands):
                world.scan_in_background()
            if time.monotonic() - last_report > 60:
                last_report = time.monotonic()
                say("%d rows stored so far" % len(world.records()))
        injected = {}
        for path, plan in plans.items():
            used = len(world.received(path))
            injected[path] = sum(1 for entry in plan[:used] if entry is not None)
        world.control("POST", "/control/faults", {"clear": True})
        world.finish_walk()
        notes = ["30 %% of requests faulted (%d on ingest)" % injected[INGEST]]
        if sign_outs:
            notes.append("%d unexpected sign-outs" % sign_outs)
        row = finish_row(world, 2, "metadataOnly", sum(injected.values()), notes)
        row["ok"] = sign_outs == 0
        return row


def wait_held(world, at_least, timeout):
    return wait_for("%d stored records" % at_least,
                    lambda: len(world.records()) >= at_least, timeout, 2)


def drill_session(build, keep, rng):
    with World("session", build, keep=keep) as world:
        inside, outside = world.generate(messages=9000, chats=90, in_scope=6000)
        world.start_agent()
        world.configure("withBodies")
        world.sign_in()
        world.scan_in_background()
        notes = []
        ok = True
        for attempt, how in enumerate(("refresh token revoked", "401 session_expired")):
            wait_held(world, 1500 * (attempt + 1), 300)
            if attempt == 0:
                world.control("POST", "/control/revoke", {})
            else:
                world.control("POST", "/control/faults", {
                    "path": INGEST, "status": 401, "count": 1,
                    "body": json.dumps({"ok": False, "error": "Your session has expired.",
                                        "code": "session_expired"})})
            started = time.monotonic()

            def signed_out():
                status = world.status()
                return status if status and not status["signedIn"] else None
            status = wait_for("the sign-out after %s" % how, signed_out, 120, 1)
            took = time.monotonic() - started
            cursor = status["cursors"]["backfillCursor"]
            held = len(world.records())
            time.sleep(15)
            if len(world.records()) != held:
                ok = False
                notes.append("uploads went on after the sign-out (%s)" % how)
            world.sign_in()
            wait_signed_in(world)
            world.scan_in_background()

            def walk_moved():
                status = world.status()
                now = status and status["cursors"]["backfillCursor"]
                return status and (status["cursors"]["backfillDone"] or
                                   (now is not None and cursor is not None and now < cursor))
            resumed = time.monotonic()
            wait_for("the walk's resumption after signing in again", walk_moved, 120, 1)
            notes.append("%s: signed out after %.0f s, walk resumed %.0f s after signing in "
                         "again" % (how, took, time.monotonic() - resumed))
        world.finish_walk()
        row = finish_row(world, 3, "withBodies", 2, notes)
        row["ok"] = ok
        return row


def drill_cardwall(build, keep, rng):
    with World("cardwall", build, keep=keep) as world:
        world.generate(messages=9000, chats=90, in_scope=6000)
        world.start_agent()
        world.configure("metadataOnly")
        world.sign_in()
        world.scan_in_background()
        wait_held(world, 1500, 300)
        world.control("POST", "/control/card-wall", {"reason": "drill_no_card"})
        walled_at = time.monotonic()

        def paused():
            status = world.status()
            return status if (status and status["cardWall"]["walled"] and
                              status["statusIcon"] == "paused") else None
        wait_for("the pause behind the card wall", paused, 120, 1)
        pause_took = time.monotonic() - walled_at
        time.sleep(5)
        held = len(world.records())
        time.sleep(60)
        ok = len(world.records()) == held
        world.control("POST", "/control/card-wall", {"walled": False})
        cleared_at = time.monotonic()
        poll = 900  # the monitor's poll interval
        loop_recheck = 30

        def resumed():
            status = world.status()
            return (status and not status["cardWall"]["walled"] and
                    len(world.records()) > held)
        wait_for("the resumption after the wall was cleared", resumed,
                 poll + loop_recheck + 120, 5)
        delay = time.monotonic() - cleared_at
        ok = ok and delay <= poll + loop_recheck + 60
        world.finish_walk()
        notes = ["paused %.0f s after the wall went up, nothing uploaded while walled%s" %
                 (pause_took, "" if ok else " (NOT)"),
                 "resumed %.0f s after the wall was cleared (monitor polls every %d s, the loop "
                 "re-checks every %d s)" % (delay, poll, loop_recheck)]
        row = finish_row(world, 4, "metadataOnly", 1, notes)
        row["ok"] = ok
        return row


def drill_nokeychain(build, keep, rng):
    with World("nokeychain", build, keyring=False, keep=keep) as world:
        world.generate(messages=3000, chats=40, in_scope=2000)
        world.start_agent()
        world.configure("withBodies")
        world.sign_in()
        world.finish_walk(timeout=600)
        # The log store holds every line of the run once (standard error may repeat some).
        texts = [p.read_text(errors="replace") for p in world.dirs["state"].rglob("*")
                 if p.is_file()]
        said = sum(t.count("keychain unavailable") for t in texts)
        row = finish_row(world, 7, "withBodies", 1, [], privacy=False)
        hits, tokens = world.secrets_on_disk()
        world.start_agent()
        status = world.status() or {}
        world.quit_agent()
        row["secretsFound"] = len(hits)
        row["crashes"] = len(world.crashes)
        notes = ["no D-Bus session; signed in for the run; the reason said %d time(s)" % said,
                 "%d refresh token(s) searched for in home, XDG and temporary folders" % tokens,
                 "after a restart signed in: %s" % status.get("signedIn")]
        if hits:
            notes.append("token found in %d file(s)" % len(hits))
        row["notes"] = "; ".join(notes + [row["notes"]])
        row["ok"] = said == 1 and status.get("signedIn") is False
        return row


def proc_figures(pid):
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    switches = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            pass
    memory = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(("VmRSS", "VmHWM")):
                memory[line.split(":")[0]] = int(line.split()[1]) / 1024
    return cpu, switches, memory


def drill_idle(build, keep, rng, seconds=600):
    with World("idle", build, keep=keep) as world:
        world.generate(messages=3000, chats=40, in_scope=2000)
        world.start_agent()
        world.configure("metadataOnly")
        world.sign_in()
        world.finish_walk(timeout=600)
        time.sleep(45)  # the loop's own first scan after the sign-in
        before = world.status()["newestSummary"]["id"]
        pid = world.agent.pid
        cpu0, switches0, _ = proc_figures(pid)
        started = time.time()
        peak = 0.0
        while time.time() - started < seconds:
            time.sleep(min(30, seconds - (time.time() - started)))
            peak = max(peak, proc_figures(pid)[2].get("VmRSS", 0))
        cpu1, switches1, memory = proc_figures(pid)
        minutes = (time.time() - started) / 60
        after = world.status()["newestSummary"]["id"]
        cpu = cpu1 - cpu0
        wakeups = (switches1 - switches0) / minutes
        ok = cpu < 1.0 and memory["VmHWM"] < 40 and before == after
        notes = ["%.0f min idle, signed in: %.2f CPU s, %.1f wake-ups/min (context switches of "
                 "all threads), VmRSS %.1f MB (peak %.1f), VmHWM %.1f MB; %s" %
                 (minutes, cpu, wakeups, memory["VmRSS"], peak, memory["VmHWM"],
                  "no scan in the window" if before == after else "a scan ran in the window")]
        row = finish_row(world, 11, "metadataOnly", 0, notes)
        row["idle"] = {"cpuSeconds": round(cpu, 3), "wakeupsPerMinute": round(wakeups, 2),
                       "vmRSSMB": round(memory["VmRSS"], 1), "vmHWMMB": round(memory["VmHWM"], 1),
                       "minutes": round(minutes, 2)}
        row["ok"] = ok
        return row


def privacy_row(rows):
    used = [rows[n] for n in (1, 2, 3, 4) if n in rows and "privacy" in rows[n]]
    files = sum(r["privacy"]["files"] for r in used)
    lines = sum(r["privacy"]["diagnosticLines"] for r in used)
    found = sum(r["privacy"]["found"] for r in used)
    return {"drill": 8, "faultsInjected": 0, "inScope": "", "held": "", "lost": "",
            "duplicates": "", "outOfScope": "", "crashes": 0, "copiesLeft": 0,
            "secretsFound": found, "ok": found == 0,
            "notes": "drills %s: %d log files and %d uploaded diagnostic lines searched for every "
                     "handle, match key, message text (24+ characters), the account's address and "
                     "every token" % (",".join(str(r["drill"]) for r in used), files, lines),
            "when": max((r.get("when", "") for r in used), default="")}


def run_inprocess(program, drills):
    rows = {}
    for number in drills:
        say("drill %d (in one process, asan)" % number)
        try:
            result = subprocess.run([str(program), "--drill", str(number)], capture_output=True,
                                    text=True, timeout=7200, check=False)
        except (OSError, subprocess.TimeoutExpired) as error:
            result = subprocess.CompletedProcess([], -1, "", str(error))
        parsed = []
        for line in result.stdout.splitlines():
            try:
                parsed.append(json.loads(line))
            except ValueError:
                continue
        if not parsed:
            rows[number] = {"drill": number, "faultsInjected": "", "inScope": "", "held": "",
                            "lost": "", "duplicates": "", "outOfScope": "", "crashes": 1,
                            "copiesLeft": "", "secretsFound": "", "ok": False,
                            "notes": "vuvo-drills gave no result (exit %d)" % result.returncode}
            continue
        for row in parsed:
            row["ok"] = result.returncode == 0 and row.get("passed", True) is True and all(
                row.get(k, 0) in (0, "", None)
                for k in ("lost", "outOfScope", "crashes", "copiesLeft", "secretsFound"))
            rows[int(row["drill"])] = row
    return rows


# What the drills revealed in the product, and the fix; kept with the table.
FINDINGS = [
    "Drill 4: a scan started outside the scan loop (`--scan-now`, the contacts flow) that met the "
    "card wall left the loop asleep for its 900 s; the monitor's forced probe then came only "
    "after that wait, inside the refusal hold, so the wall's end was seen one more poll interval "
    "later (the first run had not resumed 1050 s after the wall was cleared; about 1,700 s were "
    "due). The model now restarts a sleeping loop after such a refusal, which probes at once and "
    "re-checks every 30 s (`AppModel::restartSleepingLoop`, test "
    "`AScanOutsideTheLoopRefusedByTheCardWallWakesTheLoop`); resumed 839 s after the clear.",
    "Drill 5: a damaged page made one message's row id read as a much smaller one; SQLite hands "
    "rows over in stored order without noticing, so the history batch set its cursor to that id "
    "and the walk skipped 1,298 messages while reporting a clean scan. Every row a batch steps "
    "(also the one past the limit) must now lie beyond the bound and follow the scan order, or "
    "the batch fails with SQLite's malformed-database error and the cursors stay "
    "(`MessagesCollector`, tests `DamagedRowIDs/CollectorOutOfOrderTest`).",
    "Drill 5: a record larger than the backend takes (a 64 MiB text; the reference backend, like "
    "a proxy in front of a real one, refuses such a request with HTTP 413) made every scan fail "
    "on the same history batch, so nothing behind it was ever sent. A batch refused as too large "
    "now goes in halves, down to the single record, which is sent without its text and with "
    "`bodyUnavailable` set; one still refused fails the scan with the cursors in place "
    "(`CollectorService::upload`, tests `Refusals/OversizeTest`). The drill now requires that "
    "case to be collected.",
    "Drill 10: a `tel:` address with percent escapes that are not UTF-8 gave a phone number "
    "that was not UTF-8; it now goes through the same rule as text without a character set "
    "(`VCardParser`, test `telURIPercentEscapesThatAreNotUTF8`).",
    "Demo and drills: `vuvo-devserver` bound with SO_REUSEPORT (cpp-httplib's default), so a "
    "second server on a port in use started silently and shared the connections; a port in use "
    "now fails the start (test `APortInUseFailsTheStart`).",
]


def cell(value):
    return str(value).replace("|", "\\|").replace("\n", " ")


def table(results, command, date):
    lines = [SECTION, "",
             "Every drill below runs against the real `vuvovuvad` and `vuvo-devserver` on loopback "
             "(drills 5, 6 and 9 in one process under the asan build) and ends by comparing the "
             "backend's store with the Messages database. Duplicates are records the backend "
             "received again and already held; out of scope counts records outside the chosen "
             "conversations and, in metadataOnly, any record with text. Regenerate with "
             "`./run drills`.", "",
             "Last run: %s, `%s`." % (date, command), "",
             "| " + " | ".join(title for _, title in COLUMNS) + " |",
             "|" + "|".join("---" for _ in COLUMNS) + "|"]
    for number in sorted(results, key=int):
        row = dict(results[number])
        row.pop("privacy", None)
        row["drill"] = TITLES.get(int(number), str(number))
        if "when" in row:
            row["notes"] = "%s (run %s)" % (row.get("notes", ""), row["when"])
        lines.append("| " + " | ".join(cell(row.get(key, "")) for key, _ in COLUMNS) + " |")
    lines += ["", "Faults the drills revealed, each fixed with a test that would have caught it:",
              ""] + ["- " + finding for finding in FINDINGS]
    return "\n".join(lines) + "\n"


def write_document(text):
    path = ROOT / "docs" / "RELIABILITY.md"
    with open(path, "a+", encoding="utf-8") as document:
        fcntl.flock(document, fcntl.LOCK_EX)
        document.seek(0)
        current = document.read()
        if not current.strip():
            current = ("# Reliability\n\nHow the agent holds up when things go wrong: figures from "
                       "fault drills and fuzzing campaigns.\n\n")
        lines = current.splitlines(keepends=True)
        start = next((i for i, l in enumerate(lines) if l.rstrip() == SECTION), None)
        if start is None:
            updated = current.rstrip("\n") + "\n\n" + text
        else:
            end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                       len(lines))
            tail = "".join(lines[end:])
            updated = "".join(lines[:start]) + text + ("\n" + tail if tail else "")
        document.seek(0)
        document.truncate()
        document.write(updated)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", help="comma-separated drill numbers")
    parser.add_argument("--build", default=str(ROOT / "build" / "drills"))
    parser.add_argument("--inprocess", default=str(ROOT / "build" / "asan" / "drills" /
                                                   "vuvo-drills"))
    parser.add_argument("--results", default=str(ROOT / "build" / "drills-results.json"))
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--keep", action="store_true", help="keep each drill's home")
    parser.add_argument("--no-write", action="store_true", help="leave docs/RELIABILITY.md alone")
    parser.add_argument("--table-only", action="store_true",
                        help="run nothing; write the table from the results file")
    arguments = parser.parse_args()
    if arguments.table_only:
        results = json.loads(Path(arguments.results).read_text(encoding="utf-8"))
        date = max(r.get("when", "") for r in results.values())
        write_document(table(results, "drills/run_drills.py --only N, each drill on its own", date))
        return 0

    wanted = (sorted({int(n) for n in arguments.only.split(",")}) if arguments.only
              else sorted(HERE_DRILLS + INPROCESS_DRILLS))
    if 8 in wanted:
        wanted = sorted(set(wanted) | {1, 2, 3, 4})
    drills = {1: drill_crash, 2: drill_backend, 3: drill_session, 4: drill_cardwall,
              7: drill_nokeychain, 11: drill_idle}
    rng = random.Random(arguments.seed)
    say("seed %d" % arguments.seed)
    rows = {}
    for number in wanted:
        if number not in drills:
            continue
        say("drill %d: %s" % (number, TITLES[number]))
        started = time.monotonic()
        try:
            rows[number] = drills[number](arguments.build, arguments.keep, rng)
        except (DrillError, subprocess.CalledProcessError, OSError) as error:
            rows[number] = {"drill": number, "faultsInjected": "", "inScope": "", "held": "",
                            "lost": "", "duplicates": "", "outOfScope": "", "crashes": "",
                            "copiesLeft": "", "secretsFound": "", "ok": False,
                            "notes": "did not finish: %s" % error}
        rows[number]["seconds"] = round(time.monotonic() - started)
        say("drill %d: %s" % (number, json.dumps({k: v for k, v in rows[number].items()
                                                   if k != "privacy"})))
    program = Path(arguments.inprocess)
    inprocess = [n for n in wanted if n in INPROCESS_DRILLS]
    if inprocess and os.access(program, os.X_OK):
        rows.update(run_inprocess(program, inprocess))
    elif inprocess:
        say("%s is not built: drills %s skipped" % (program, inprocess))

    today = datetime.date.today().isoformat()
    for row in rows.values():
        row["when"] = today
    results_path = Path(arguments.results)
    results_path.parent.mkdir(parents=True, exist_ok=True)
    with open(results_path, "a+", encoding="utf-8") as store:
        fcntl.flock(store, fcntl.LOCK_EX)
        store.seek(0)
        text = store.read()
        results = json.loads(text) if text.strip() else {}
        results.update({str(n): r for n, r in rows.items()})
        # The privacy search covers what drills 1 to 4 left behind, wherever they last ran.
        earlier = {int(n): r for n, r in results.items() if int(n) in (1, 2, 3, 4)}
        if any("privacy" in r for r in earlier.values()):
            results["8"] = privacy_row(earlier)
            if 8 in wanted:
                rows[8] = results["8"]
        store.seek(0)
        store.truncate()
        json.dump(results, store, indent=1, sort_keys=True)
    if not arguments.no_write:
        write_document(table(results, "./run drills" + (" --only " + arguments.only
                                                        if arguments.only else ""), today))
    failed = [n for n, r in rows.items() if not r.get("ok") or any(
        r.get(k) not in (0, "", None) for k in ("lost", "outOfScope", "crashes", "copiesLeft",
                                                 "secretsFound"))]
    if failed:
        say("drills that missed their goal: %s" % ", ".join(str(n) for n in sorted(failed)))
        return 1
    say("every drill met its goal")
    return 0


def stop_on_terminate(signum, _frame):
    # Unwinds through the worlds' `with` blocks, which stop the agent, the backend and the
    # D-Bus session and remove the throwaway home.
    sys.exit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop_on_terminate)
    sys.exit(main())
