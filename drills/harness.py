"""The shared world of the fault drills: the real agent and the reference backend on loopback.

A World is a throwaway home (HOME, the XDG folders, TMPDIR) with, when asked for, a private D-Bus
session and an unlocked gnome-keyring, the reference backend on the build's fixed port with a
random control token, a fake Messages database, and the agent itself, started, killed and
restarted as a drill needs. It also knows what the database holds in scope, so each drill ends by
comparing the backend's store with the database; and it searches what was written for message
texts, handles, addresses and tokens without ever printing one.

Standard library only. Every process a World starts carries the World's mark in its environment
and is stopped by its process id at the end; the agent, whose environment only root can read (it
makes itself non-dumpable), is found by the pid it writes into its single-instance lock, and the
copies started from either by their session.
"""

import collections
import fcntl
import json
import os
import random
import re
import secrets
import shutil
import signal
import sqlite3
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
COPY_PREFIX = "veriredar-evezez-"
APPLE_EPOCH = 978307200  # 2001-01-01 in Unix seconds
INGEST = "/api/v1/context/ingest"
BACKEND_PATHS = ("/api/v1/context/ingest", "/api/v1/context/handle-digest",
                 "/api/v1/context/diagnostics", "/api/v1/profile", "/api/v1/billing/cap-state")
TOKEN_REFRESH = "/securetoken.googleapis.com/v1/token"
ACCOUNT_EMAIL = "drill.owner@example.com"
ACCOUNT_UID = "uid-drill-owner"


class DrillError(Exception):
    """A drill could not go on (a process did not start, a wait ran out)."""


def say(text):
    print("  " + text, flush=True)


def wait_for(what, predicate, timeout, interval=1.0):
    """Calls predicate until it returns something true; that value, or DrillError at timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise DrillError("%s did not happen within %d s" % (what, timeout))
        time.sleep(interval)


def build_hosts(build):
    cache = (Path(build) / "CMakeCache.txt").read_text(encoding="utf-8")
    values = {}
    for key in ("API_HOST", "WEB_HOST"):
        match = re.search(r"^%s:[A-Z]*=(.*)$" % key, cache, re.M)
        values[key] = match.group(1).strip() if match else ""
    api = values["API_HOST"]
    if not re.fullmatch(r"127\.0\.0\.1:\d+", api) or values["WEB_HOST"] != api:
        raise DrillError("%s is not a loopback build (API_HOST %r, WEB_HOST %r)" %
                         (build, api, values["WEB_HOST"]))
    return int(api.split(":")[1])


def match_key(handle):
    """A handle's match key, the way the agent compares handles: an address trimmed and
    lower-cased; a number reduced to its digits, eleven digits starting with 1 losing the 1."""
    if handle is None:
        return None
    text = handle.strip()
    if "@" in text:
        return text.lower()
    digits = "".join(c for c in text if c.isdigit())
    if len(digits) == 11 and digits.startswith("1"):
        digits = digits[1:]
    return digits or None


def apple_now_ns():
    return int((time.time() - APPLE_EPOCH) * 1e9)


class MessagesDatabase:
    """The fake Messages database of a drill, read and written with sqlite3, and what is in scope
    for a set of known handles, worked out apart from the agent's own code."""

    def __init__(self, path):
        self.path = Path(path)
        self.known = set()  # match keys
        self.new_texts = []
        self._rng = random.Random(8)

    def connect(self, write=False):
        if write:
            connection = sqlite3.connect(str(self.path), timeout=30)
        else:
            connection = sqlite3.connect("file:%s?mode=ro" % self.path, uri=True, timeout=30)
        return connection

    def _load(self):
        with self.connect() as db:
            handles = {row[0]: row[1] for row in db.execute("SELECT ROWID, id FROM handle")}
            members = collections.defaultdict(set)
            for chat, handle in db.execute("SELECT chat_id, handle_id FROM chat_handle_join"):
                key = match_key(handles.get(handle))
                if key:
                    members[chat].add(key)
            rows = db.execute(
                "SELECT m.ROWID, m.guid, c.guid, c.ROWID, m.handle_id, c.style FROM message m"
                " LEFT JOIN chat_message_join j ON j.message_id = m.ROWID"
                " LEFT JOIN chat c ON c.ROWID = j.chat_id"
                " WHERE m.item_type = 0 AND m.guid IS NOT NULL AND m.date >= 1").fetchall()
        return handles, members, rows

    def _in_scope(self, row, handles, members, known):
        _, _, _, chat, handle, _ = row
        if chat is not None and members.get(chat):
            return bool(members[chat] & known)
        return match_key(handles.get(handle)) in known

    def choose_known(self, target):
        """Picks the correspondents of one-to-one conversations, busiest first, until at least
        `target` (message, conversation) rows are in scope; leaves the rest out. Returns the raw
        handles to tell the backend."""
        handles, members, rows = self._load()
        per_chat = collections.Counter(row[3] for row in rows)
        direct = [(count, chat) for chat, count in per_chat.items()
                  if chat is not None and len(members.get(chat, ())) == 1]
        direct.sort(reverse=True)
        known = set()
        for _, chat in direct:
            known |= members[chat]
            if sum(1 for row in rows if self._in_scope(row, handles, members, known)) >= target:
                break
        self.known = known
        return sorted({h for h in handles.values() if match_key(h) in known})

    def expected(self):
        """(in-scope keys, out-of-scope keys): sets of (guid, chat guid) rows a scan reads."""
        handles, members, rows = self._load()
        inside, outside = set(), set()
        for row in rows:
            key = (row[1], row[2])
            (inside if self._in_scope(row, handles, members, self.known) else outside).add(key)
        return inside, outside

    def max_row(self):
        with self.connect() as db:
            return db.execute("SELECT coalesce(max(ROWID), 0) FROM message").fetchone()[0]

    def use_wal(self):
        """Messages keeps its database in WAL mode while it runs."""
        with self.connect(write=True) as db:
            db.execute("PRAGMA journal_mode = WAL")

    def insert(self, count, in_scope_share=0.7):
        """Adds `count` new messages, as Messages would while the agent runs: copies of existing
        plain-text messages of one conversation each, with a new guid, text and date; about
        in_scope_share of them in conversations in scope. Returns how many it added."""
        handles, members, rows = self._load()
        with self.connect(write=True) as db:
            columns = [r[1] for r in db.execute("PRAGMA table_info(message)") if r[1] != "ROWID"]
            singles = {r[0] for r in db.execute(
                "SELECT message_id FROM chat_message_join GROUP BY message_id"
                " HAVING count(*) = 1")}
            templates = db.execute(
                "SELECT m.ROWID, j.chat_id FROM message m JOIN chat_message_join j"
                " ON j.message_id = m.ROWID WHERE m.item_type = 0 AND m.text IS NOT NULL"
                " AND m.associated_message_type = 0 ORDER BY m.ROWID DESC LIMIT 4000").fetchall()
            templates = [t for t in templates if t[0] in singles]
            by_scope = {True: [], False: []}
            for message, chat in templates:
                in_scope = bool(members.get(chat)) and bool(members[chat] & self.known)
                by_scope[in_scope].append((message, chat))
            chosen_columns = ", ".join(columns)
            added = 0
            for _ in range(count):
                pool = by_scope[self._rng.random() < in_scope_share] or by_scope[True]
                message, chat = self._rng.choice(pool)
                text = "Drill note %s about %s" % (uuid.uuid4().hex[:12], self._rng.choice(
                    ["the garden fence", "a late train", "lunch on Friday", "the blue bicycle"]))
                values = ", ".join(
                    {"guid": "?", "text": "?", "date": "?", "attributedBody": "NULL"}.get(c, c)
                    for c in columns)
                now = apple_now_ns()
                cursor = db.execute(
                    "INSERT INTO message (%s) SELECT %s FROM message WHERE ROWID = ?" %
                    (chosen_columns, values),
                    (str(uuid.uuid4()).upper(), text, now, message))
                db.execute("INSERT INTO chat_message_join (chat_id, message_id, message_date)"
                           " VALUES (?, ?, ?)", (chat, cursor.lastrowid, now))
                self.new_texts.append(text)
                added += 1
            db.commit()
        return added

    def needles(self, minimum_text=24):
        """Strings no log may hold: every handle and match key, and the longer message texts."""
        with self.connect() as db:
            found = set()
            for (handle,) in db.execute("SELECT id FROM handle"):
                if handle and len(handle) >= 7:
                    found.add(handle)
                key = match_key(handle)
                if key and len(key) >= 7:
                    found.add(key)
            for (text,) in db.execute("SELECT DISTINCT text FROM message WHERE length(text) >= ?",
                                      (minimum_text,)):
                found.add(text.strip())
        found.update(t for t in self.new_texts if len(t) >= minimum_text)
        return {n for n in found if n and "\n" not in n}


class World:
    """One drill's processes and files. Use as a context manager."""

    def __init__(self, name, build, keyring=True, id_token_lifetime=None, keep=False):
        self.name = name
        self.build = Path(build).resolve()
        self.agent_program = self.build / "VuvoVuvad" / "vuvovuvad"
        self.devserver_program = self.build / "devserver" / "vuvo-devserver"
        self.generator_program = self.build / "bench" / "vuvo-generate-messages"
        for program in (self.agent_program, self.devserver_program, self.generator_program):
            if not os.access(program, os.X_OK):
                raise DrillError("%s is missing; build the drills preset first" % program)
        self.port = build_hosts(self.build)
        self.emulator_port = self.port + 1
        self.keep = keep
        self.keyring = keyring
        self.id_token_lifetime = id_token_lifetime
        self.root = Path(tempfile.mkdtemp(prefix="vuvo-drill-%s." % name))
        self.root.chmod(0o700)
        self.dirs = {}
        for part in ("home", "config", "state", "data", "cache", "runtime", "tmp", "secrets"):
            path = self.root / part
            path.mkdir(mode=0o700)
            self.dirs[part] = path
        self.mark = "vuvo-drill-" + secrets.token_hex(8)
        self.control_token = secrets.token_hex(24)
        self.started = time.time()
        self.database = MessagesDatabase(self.dirs["home"] / "Library" / "Messages" / "chat.db")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.dirs["home"]),
            "XDG_CONFIG_HOME": str(self.dirs["config"]),
            "XDG_STATE_HOME": str(self.dirs["state"]),
            "XDG_DATA_HOME": str(self.dirs["data"]),
            "XDG_CACHE_HOME": str(self.dirs["cache"]),
            "XDG_RUNTIME_DIR": str(self.dirs["runtime"]),
            "TMPDIR": str(self.dirs["tmp"]),
            "QT_QPA_PLATFORM": "offscreen",
            "VUVO_DRILL_MARK": self.mark,
            "VUVO_DRILL_AGENT": str(self.agent_program),
            "VUVO_DRILL_BROWSER_LOG": str(self.root / "browser.log"),
            "BROWSER": "%s %s" % (shutil.which("python3") or "python3", HERE / "browser.py"),
        }
        self.devserver = None
        self.dbus = None
        self.agent = None
        self.agent_runs = 0
        self.kills = 0
        self.crashes = []  # descriptions of agent or backend exits nobody asked for
        self.scan_commands = []
        self._context = None

    # --- lifetime ---------------------------------------------------------------------------

    def __enter__(self):
        try:
            if self.keyring:
                self._start_keyring()
            self.start_devserver()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @staticmethod
    def session_of(pid):
        """The session of process `pid` (/proc/PID/stat, which everyone may read), or None."""
        try:
            with open("/proc/%d/stat" % pid, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            return None
        return int(fields[3]) if len(fields) > 3 else None

    def lock_holders(self):
        """The agents that hold a single-instance lock under this World's runtime folder: the
        pid each wrote into its lock file, while the lock is held."""
        holders = []
        for lock in (self.dirs["runtime"] / "vuvovuvad").glob("*.lock"):
            try:
                descriptor = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                # A shared lock is refused only while a running copy holds its exclusive one.
                fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                text = os.pread(descriptor, 32, 0).decode("ascii", "replace").strip()
                if text.isdigit():
                    holders.append(int(text))
            except OSError:
                pass
            finally:
                os.close(descriptor)
        return holders

    def marked_processes(self):
        """What this World started and is still running: the processes whose environment holds
        the mark (where it can be read), the agent that holds the World's lock, and every
        process in a session of one of them but this process's own."""
        found = set(self.lock_holders())
        needle = ("VUVO_DRILL_MARK=" + self.mark).encode()
        pids = [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]
        for pid in pids:
            try:
                with open("/proc/%d/environ" % pid, "rb") as environ:
                    if needle in environ.read().split(b"\0"):
                        found.add(pid)
            except OSError:
                continue
        own = os.getsid(0)
        sessions = {self.session_of(pid) for pid in found} - {None, 0, own}
        if sessions:
            found.update(pid for pid in pids if self.session_of(pid) in sessions)
        found.discard(os.getpid())
        return sorted(pid for pid in found if os.path.isdir("/proc/%d" % pid))

    def close(self):
        if self.agent and self.agent.poll() is None:
            try:
                self.command("--quit", timeout=15)
                self.agent.wait(timeout=20)
            except (subprocess.TimeoutExpired, DrillError):
                self.agent.kill()
                self.agent.wait()
        for command in self.scan_commands:
            if command.poll() is None:
                command.kill()
                command.wait()
        self.stop_devserver()
        for pid in self.marked_processes():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        if self.dbus and self.dbus.poll() is None:
            self.dbus.terminate()
            self.dbus.wait()
        deadline = time.monotonic() + 5
        while self.marked_processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in self.marked_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            say("kept the drill's home at %s" % self.root)

    def _start_keyring(self):
        address = "unix:path=%s/bus" % self.dirs["runtime"]
        self.dbus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
             "--print-address=1"], env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        printed = self.dbus.stdout.readline().decode().strip()
        if not printed:
            raise DrillError("the private D-Bus session did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = printed
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                       input=b"vuvo-drill-keyring", env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=30)

    # --- the reference backend -------------------------------------------------------------

    def control_token_file(self):
        # The token stays off the command line, which any local user can read.
        path = self.root / "control-token"
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as file:
            file.write(self.control_token + "\n")
        return path

    def start_devserver(self):
        data = self.root / "devserver"
        command = [str(self.devserver_program), "--port", str(self.port), "--emulator-port",
                   str(self.emulator_port), "--data", str(data), "--control-token-file",
                   str(self.control_token_file())]
        if self.id_token_lifetime:
            command += ["--id-token-lifetime", str(self.id_token_lifetime)]
        self.devserver = subprocess.Popen(
            command, env=self.env, stdout=open(self.root / "devserver.out", "ab"),
            stderr=open(self.root / "devserver.log", "ab"))
        self.ca_file = data / "ca.pem"

        def answering():
            if self.devserver.poll() is not None:
                raise DrillError("the reference backend stopped at start (port %d taken?)" %
                                 self.port)
            if not self.ca_file.exists():
                return False
            try:
                self._context = ssl.create_default_context(cafile=str(self.ca_file))
                self.control("GET", "/control/records")
                return True
            except (OSError, DrillError):
                return False

        wait_for("the reference backend's start", answering, 30, 0.1)
        self.env["SSL_CERT_FILE"] = str(self.ca_file)
        self.env["FIREBASE_AUTH_EMULATOR_HOST"] = "127.0.0.1:%d" % self.emulator_port

    def stop_devserver(self):
        if self.devserver and self.devserver.poll() is None:
            self.devserver.terminate()
            try:
                status = self.devserver.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.devserver.kill()
                status = self.devserver.wait()
            if status != 0:
                self.crashes.append("the reference backend ended with status %d" % status)
        elif self.devserver and self.devserver.returncode not in (0, None):
            self.crashes.append("the reference backend ended by itself with status %d" %
                                self.devserver.returncode)
        self.devserver = None

    def control(self, method, path, body=None, timeout=30):
        request = urllib.request.Request(
            "https://127.0.0.1:%d%s" % (self.port, path), method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + self.control_token,
                     "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, context=self._context, timeout=timeout) as answer:
                envelope = json.loads(answer.read())
        except urllib.error.HTTPError as error:
            raise DrillError("%s %s answered %d" % (method, path, error.code)) from None
        return envelope.get("data", {})

    def records(self):
        return self.control("GET", "/control/records", timeout=120)["records"]

    def received(self, path):
        return self.control("GET", "/control/received?path=" + path, timeout=120)["requests"]

    # --- the Messages database -------------------------------------------------------------

    def generate(self, messages, chats, in_scope):
        """Writes the database and tells the backend whom the account knows, so that about
        `in_scope` rows are in scope and the rest are not."""
        self.database.path.parent.mkdir(parents=True)
        subprocess.run([str(self.generator_program), "--out", str(self.database.path),
                        "--messages", str(messages), "--chats", str(chats), "--end-unix",
                        str(int(time.time()) - 3600)], env=self.env, stdout=subprocess.DEVNULL,
                       check=True, timeout=300)
        known = self.database.choose_known(in_scope)
        self.control("POST", "/control/known-handles", {"handles": known})
        # The profile is replaced as a whole: the uid must come along.
        self.control("POST", "/control/profile", {"uid": ACCOUNT_UID, "email": ACCOUNT_EMAIL})
        self.database.use_wal()
        inside, outside = self.database.expected()
        return len(inside), len(outside)

    # --- the agent -------------------------------------------------------------------------

    def start_agent(self):
        output = open(self.root / "agent.out", "ab")
        self.agent = subprocess.Popen([str(self.agent_program)], env=self.env, stdout=output,
                                      stderr=subprocess.STDOUT, cwd=self.root,
                                      start_new_session=True)
        self.agent_runs += 1
        self._expected_exit = False

        def answering():
            self.check_agent()
            if self.agent is None:
                raise DrillError("the agent stopped right after starting")
            return self.status()

        wait_for("the agent's first answer", answering, 30, 0.2)

    def check_agent(self):
        """Notes an agent that ended without being asked to (a crash) and forgets it."""
        if self.agent is not None and self.agent.poll() is not None:
            if not getattr(self, "_expected_exit", False):
                self.crashes.append("the agent ended by itself with status %d" %
                                    self.agent.returncode)
            self.agent = None
        return self.agent is not None

    def kill_agent(self):
        if self.agent is None:
            return
        self._expected_exit = True
        os.kill(self.agent.pid, signal.SIGKILL)
        self.agent.wait()
        self.agent = None
        self.kills += 1

    def quit_agent(self):
        if not self.check_agent():
            return
        self._expected_exit = True
        self.command("--quit", timeout=20)
        try:
            status = self.agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.crashes.append("the agent did not quit within 30 s of --quit")
            self.agent.kill()
            self.agent.wait()
            status = 0
        if status != 0:
            self.crashes.append("the agent quit with status %d" % status)
        self.agent = None

    def command(self, *arguments, timeout=60):
        try:
            return subprocess.run([str(self.agent_program), *arguments], env=self.env,
                                  capture_output=True, text=True, timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            raise DrillError("vuvovuvad %s did not answer within %d s" %
                             (" ".join(arguments), timeout)) from None

    def status(self):
        result = self.command("--status", timeout=20)
        if result.returncode != 0:
            return None
        try:
            return json.loads(result.stdout)
        except ValueError:
            return None

    def configure(self, mode, scope="knownContactsOnly"):
        for arguments in (("--mode", mode), ("--scope", scope)):
            result = self.command(*arguments)
            if result.returncode != 0:
                raise DrillError("vuvovuvad %s failed" % " ".join(arguments))

    def sign_in(self):
        result = self.command("--sign-in", timeout=120)
        if result.returncode != 0 or "Signed in." not in result.stdout:
            raise DrillError("the sign-in did not finish (exit %d)" % result.returncode)

    def scan_in_background(self):
        """Starts a scan through --scan-now without waiting for it (the command waits for the
        scan's end; a first scan with its pauses takes minutes)."""
        self.scan_commands = [c for c in self.scan_commands if c.poll() is None]
        self.scan_commands.append(subprocess.Popen(
            [str(self.agent_program), "--scan-now"], env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))

    def scan_now(self, timeout=1800):
        result = self.command("--scan-now", timeout=timeout)
        return result.returncode, result.stdout + result.stderr

    def finish_walk(self, timeout=1800):
        """Scans until the history walk is done and a scan found nothing more to do without an
        error (the forward phase has caught up with the database)."""
        deadline = time.monotonic() + timeout

        def idle_status():
            self.check_agent()
            if self.agent is None:
                self.start_agent()
            status = self.status()
            return status if status and not status["scanning"] else None

        while time.monotonic() < deadline:
            status = wait_for("the end of the running scan", idle_status,
                              max(10, deadline - time.monotonic()), 2)
            top = self.database.max_row()
            code, _ = self.scan_now(timeout=max(60, deadline - time.monotonic()))
            status = self.status() or {}
            summary = status.get("newestSummary") or {}
            cursors = status.get("cursors") or {}
            if (code == 0 and not summary.get("error") and cursors.get("backfillDone") and
                    cursors.get("watermark", 0) >= top):
                return status
            time.sleep(2)
        raise DrillError("the walk did not finish within %d s" % timeout)

    def log_files(self):
        found = [p for p in (self.dirs["state"]).rglob("*") if p.is_file()]
        found += [self.root / n for n in ("agent.out", "browser.log", "devserver.log",
                                          "devserver.out") if (self.root / n).exists()]
        return found

    # --- checks ----------------------------------------------------------------------------

    def check_store(self, mode):
        """The backend's store against the database: each in-scope row must be there, nothing
        out of scope, and in metadataOnly no text at all."""
        inside, outside = self.database.expected()
        records = self.records()
        stored = collections.Counter((r.get("guid"), r.get("chatGUID")) for r in records)
        counts = self.control("GET", "/control/ingest-counts")
        with_text = sum(1 for r in records if r.get("body"))
        return {
            "inScope": len(inside),
            "held": len(records),
            "lost": len(inside - set(stored)),
            "outOfScope": sum(n for key, n in stored.items() if key not in inside),
            "duplicates": counts["alreadyHeld"],
            "batches": counts["batches"],
            "withText": with_text,
            "textsInMetadataOnly": with_text if mode == "metadataOnly" else 0,
        }

    def copies_left(self):
        return sum(1 for p in self.root.rglob(COPY_PREFIX + "*"))

    def tokens(self):
        return self.control("GET", "/control/refresh-tokens")["refreshTokens"]

    def privacy_scan(self, files, extra_lines=()):
        """How many of `files` (and the extra lines, e.g. the diagnostics the backend received)
        hold a message text, handle, address or token; never prints what it found."""
        needles = self.database.needles()
        needles.update({ACCOUNT_EMAIL, self.control_token, "dev-id.", "dev-refresh."})
        needles.update(self.tokens())
        needle_file = self.dirs["secrets"] / "needles"
        needle_file.write_text("\n".join(sorted(needles)) + "\n", encoding="utf-8")
        targets = [str(f) for f in files if Path(f).is_file()]
        if extra_lines:
            extra = self.dirs["secrets"] / "uploaded-diagnostics"
            extra.write_text("\n".join(extra_lines) + "\n", encoding="utf-8")
            targets.append(str(extra))
        if not targets:
            return 0, []
        result = subprocess.run(["grep", "-l", "-i", "-a", "-F", "-f", str(needle_file), "--",
                                 *targets], capture_output=True, text=True, check=False)
        hits = [line for line in result.stdout.splitlines() if line]
        return len(hits), [os.path.relpath(h, self.root) for h in hits]

    def secrets_on_disk(self):
        """Files under the home, the XDG folders and the temporary folders (the drill's own and
        the system's, those changed since the drill began) that hold a refresh token."""
        tokens = self.tokens()
        if not tokens:
            raise DrillError("the backend handed out no refresh token")
        needle_file = self.dirs["secrets"] / "tokens"
        needle_file.write_text("\n".join(tokens) + "\n", encoding="utf-8")
        places = [str(self.dirs[p]) for p in ("home", "config", "state", "data", "cache",
                                              "runtime", "tmp")]
        result = subprocess.run(["grep", "-r", "-l", "-a", "-F", "-f", str(needle_file), "--",
                                 *places], capture_output=True, text=True, check=False)
        hits = [line for line in result.stdout.splitlines() if line]
        since = self.started - 1
        for top in ("/tmp", "/var/tmp", "/dev/shm"):
            for directory, subdirs, names in os.walk(top):
                if directory.startswith(str(self.root)):
                    subdirs[:] = []
                    continue
                for name in names:
                    path = os.path.join(directory, name)
                    try:
                        info = os.lstat(path)
                        if (info.st_mtime < since or info.st_size > 20 << 20 or
                                not os.path.isfile(path) or info.st_uid != os.getuid()):
                            continue
                        with open(path, "rb") as handle:
                            data = handle.read()
                    except OSError:
                        continue
                    if any(t.encode() in data for t in tokens):
                        hits.append(path)
        return hits, len(tokens)
