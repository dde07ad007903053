#!/usr/bin/env python3
"""The load, the faults and the oracle of scripts/cluster-check.sh, run on its client host.

The cluster is up when this starts (etcd and Patroni on the database hosts; the script has
written every host's configuration). This waits for a leader, makes the database, starts the
tally hosts and the front nginx, and measures the single-client commit rate with pgbench.
Then many clients, each from an address of its own, send completions whose `time` is a key
unique to the request, task lists and logins, through the front nginx; meanwhile the faults
come one after another, each healed before the next. After each, the oracle compares every
answer with `history` on the primary: a completion answered 200 must be there exactly once,
one answered 304 must be absent, one whose outcome the client cannot know (500, 502, 504, a
broken connection) may be there at most once, and no row may carry a key no client sent.

In --mode sql (a tally without the PostgreSQL store), each client writes through its own psql
straight to the primary instead, with the same keys and the same oracle; the tally hosts and
the front are not started and the tally-host fault is left out.
"""

import argparse
import collections
import datetime
import json
import multiprocessing
import os
import random
import re
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

DB_HOSTS = ["db1", "db2", "db3"]
APP_HOSTS = ["app1", "app2"]
USERS = [("alice", "wonderland", "1"), ("bob", "builder", "2"), ("carol", "singer", "3"),
         ("dave", "diver", "4")]
PG_BIN = "/usr/lib/postgresql/15/bin"
CLIENT_TIMEOUT = 40.0  # above the front's proxy_read_timeout: nginx answers first
READY_TIMEOUT = 120.0  # for the cluster to elect a leader or take a host back


class Failed(Exception):
    """A step of the run that did not come about in time; the run stops there."""


class Check:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.layout = self._read_layout()
        self.addr = {h: f"{args.subnet}.{n}" for h, n in
                     [("db1", 11), ("db2", 12), ("db3", 13), ("app1", 21), ("app2", 22),
                      ("front", 31), ("client", 41)]}
        self.started = time.time()
        self.marks = []  # (step, seconds from the start), for the table
        self.log_lines = []
        self.failures = []

    def _read_layout(self):
        layout = {}
        with open(os.path.join(self.work, "layout.sh")) as f:
            for line in f:
                name, _, value = line.strip().partition("=")
                layout[name] = value.strip("'")
        return layout

    def mark(self, step):
        self.marks.append((step, time.time() - self.started))

    def say(self, text):
        line = f"cluster-check: {text} ({time.time() - self.started:.0f} s)"
        print(line, flush=True)

    def act(self, action, host):
        subprocess.run([self.args.self, "--act", self.work, action, host], check=True)

    # ---- The database cluster, as Patroni and the servers tell it -----------------------------

    def members(self):
        """Patroni's view of the cluster from the first member that answers, or []."""
        for host in DB_HOSTS:
            try:
                with urllib.request.urlopen(f"http://{self.addr[host]}:8008/cluster",
                                            timeout=1) as r:
                    return json.load(r).get("members", [])
            except (OSError, ValueError):
                continue
        return []

    def leader(self):
        for m in self.members():
            if m.get("role") == "leader" and m.get("state") == "running":
                return m["name"]
        return None

    def healthy(self):
        """One leader, a synchronous standby, and every member running or streaming."""
        ms = self.members()
        roles = collections.Counter(m.get("role") for m in ms)
        return (len(ms) == 3 and roles["leader"] == 1 and roles["sync_standby"] >= 1 and
                all(m.get("state") in ("running", "streaming") for m in ms))

    def steadily_healthy(self):
        """Healthy at three looks a second apart: Patroni's view lags a member's change."""
        for _ in range(3):
            if not self.healthy():
                return False
            time.sleep(1)
        return True

    def primary_rows(self, sql):
        """The rows of `sql` on the current primary, retried while a leader settles."""
        deadline = time.time() + READY_TIMEOUT
        while True:
            leader = self.leader()
            try:
                if leader:
                    # A standby's rows may lag: only the primary's count.
                    rows = self.psql(leader, f"SELECT pg_is_in_recovery()::text; {sql}")
                    if rows and rows[0] == ["false"]:
                        return leader, rows[1:]
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                if time.time() > deadline:
                    raise
                self.say(f"retrying the query: {e}")
            time.sleep(1)

    def wait(self, what, predicate, timeout=READY_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.5)
        self.failures.append(f"{what}: not within {timeout:.0f} s")
        self.say(f"FAILED: {what} not within {timeout:.0f} s; members: {self.members()}")
        raise Failed(what)

    def psql(self, host, sql, database="tally"):
        """Runs `sql` as the superuser on `host`'s server over its socket; returns its rows."""
        r = subprocess.run(
            ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
             f"{PG_BIN}/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
             "-h", os.path.join(self.work, host), "-U", "postgres", "-d", database],
            input=sql, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"psql on {host}: {r.stderr.strip()}")
        return [line.split("|") for line in r.stdout.splitlines() if line]

    def make_database(self):
        leader = self.leader()
        self.psql(leader, "CREATE DATABASE tally", database="postgres")
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        with open(os.path.join(root, "docs/schema-postgres.sql")) as f:
            self.psql(leader, f.read())
        with open(os.path.join(root, "docs/demo-data.sql")) as f:
            self.psql(leader, f.read())
        with open(os.path.join(self.work, "secrets/tally")) as f:
            password = f.read().strip()
        # The password goes on standard input, never on a command line.
        self.psql(leader, f"ALTER ROLE tally PASSWORD '{password}'")
        self.say(f"database made on {leader}: schema, demo rows, the tally role's password")

    # ---- The tally hosts and the front -------------------------------------------------------

    def front_answers(self):
        try:
            status, _ = HttpClient(self, self.addr["client"]).request("GET", "/api/getTasks")
            return status == 200
        except ConnectionLost:
            return False

    def start_front(self):
        for host in APP_HOSTS:
            self.act("start-app", host)
        self.act("start-front", "front")
        self.wait("GET /api/getTasks through the front answers 200", self.front_answers)

    # ---- The single-client commit rate ------------------------------------------------------

    def pgbench_rate(self, seconds=10):
        script = os.path.join(self.work, "pgbench.sql")
        with open(script, "w") as f:
            f.write("\\set r random(1, 1000000000)\n"
                    "INSERT INTO history (uid, taskid, time, pointsGained) "
                    "VALUES ('1', '2', 'pgbench-' || :client_id || '-' || :r, 10);\n")
        env = dict(os.environ, PGPASSFILE=os.path.join(self.work, "app1/pgpass"))
        r = subprocess.run([f"{PG_BIN}/pgbench", "-n", "-c", "1", "-T", str(seconds), "-f",
                            script, self.layout["conninfo"]], capture_output=True, text=True,
                           env=env, timeout=seconds + 60)
        m = re.search(r"tps = ([0-9.]+)", r.stdout)
        if r.returncode != 0 or not m:
            raise RuntimeError(f"pgbench: {r.stdout} {r.stderr}")
        return float(m.group(1))


class ConnectionLost(Exception):
    """No whole answer arrived; `kind` says how."""

    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


class HttpClient:
    """One keep-alive HTTPS connection to the front nginx from one source address."""

    def __init__(self, check, source):
        self.check, self.source = check, source
        self.context = ssl.create_default_context(cafile=os.path.join(check.work, "tls/ca.pem"))
        self.sock, self.buf = None, b""

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock, self.buf = None, b""

    def _connect(self):
        try:
            raw = socket.create_connection((self.check.addr["front"], 443), timeout=5,
                                           source_address=(self.source, 0))
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock = self.context.wrap_socket(raw, server_hostname="tally.test")
            self.sock.settimeout(CLIENT_TIMEOUT)
        except ConnectionRefusedError:
            raise ConnectionLost("refused")
        except (OSError, ssl.SSLError) as e:
            raise ConnectionLost(f"connect: {type(e).__name__}")

    def request(self, method, path, body=b""):
        """Returns (status, body) or raises ConnectionLost; reconnects on the next call."""
        if self.sock is None:
            self._connect()
        head = (f"{method} {path} HTTP/1.1\r\nHost: tally.test\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        try:
            self.sock.sendall(head + body)
            while b"\r\n\r\n" not in self.buf:
                self._fill()
            head, _, rest = self.buf.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            length, close, chunked = 0, False, False
            for line in lines[1:]:
                name, _, value = line.partition(":")
                name, value = name.strip().lower(), value.strip().lower()
                if name == "content-length":
                    length = int(value)
                elif name == "transfer-encoding" and "chunked" in value:
                    chunked = True
                elif name == "connection" and "close" in value:
                    close = True
            self.buf = rest
            body = self._chunked() if chunked else self._take(length)
            if close:
                self.close()
            return status, body
        except ConnectionLost:
            self.close()
            raise
        except socket.timeout:
            self.close()
            raise ConnectionLost("timeout")
        except (OSError, ssl.SSLError, ValueError, IndexError) as e:
            self.close()
            raise ConnectionLost(f"broken: {type(e).__name__}")

    def _take(self, length):
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return body

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def _chunked(self):
        body = b""
        while True:
            size = int(self._line().split(b";")[0], 16)
            if size == 0:
                while self._line():  # trailer fields, up to the empty line
                    pass
                return body
            body += self._take(size)
            self._line()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionLost("closed")
        self.buf += data


class PsqlClient:
    """One psql process on the cluster's read-write conninfo, fed a statement at a time."""

    def __init__(self, check):
        self.check, self.proc = check, None
        self.env = dict(os.environ, PGPASSFILE=os.path.join(check.work, "app1/pgpass"),
                        PGCONNECT_TIMEOUT="2")

    def close(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def run(self, sql, tag):
        """Sends `sql`; True once psql echoed `tag` after it, else raises ConnectionLost."""
        if self.proc is None:
            self.proc = subprocess.Popen(
                [f"{PG_BIN}/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
                 self.check.layout["conninfo"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, env=self.env, bufsize=0)
        try:
            self.proc.stdin.write(f"{sql}\n\\echo {tag}\n".encode())
        except OSError:
            self.close()
            raise ConnectionLost("psql ended")
        out = b""
        deadline = time.time() + CLIENT_TIMEOUT
        while not out.endswith(f"{tag}\n".encode()):
            left = deadline - time.time()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            data = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not data:
                self.close()
                raise ConnectionLost("timeout" if not ready else "psql ended")
            out += data
        return True


class Load:
    """The clients and what each answer was. The clients run as threads in a few processes
    (one interpreter could not keep the cluster busy), which report every key before they
    send it and every answer after, as lines on a pipe that a thread here reads."""

    def __init__(self, check, clients, mode, processes):
        self.check, self.mode, self.clients = check, mode, clients
        self.run_id = f"r{os.getpid()}"
        self.stop = multiprocessing.Event()
        self.burst = multiprocessing.Event()  # while set, most clients send only completions
        self.records = []  # (op, key, start, end, outcome), in the order they arrived
        self.sent = set()
        self.processes = []
        self.readers = []
        for p in range(processes):
            read_end, write_end = os.pipe()
            proc = multiprocessing.Process(target=self._process, daemon=True,
                                           args=(range(p, clients, processes), write_end))
            self.processes.append((proc, read_end, write_end))

    def start(self):
        for proc, read_end, write_end in self.processes:
            proc.start()
            os.close(write_end)
            reader = threading.Thread(target=self._read, args=(read_end,), daemon=True)
            reader.start()
            self.readers.append(reader)

    def finish(self):
        self.stop.set()
        for proc, _, _ in self.processes:
            proc.join(CLIENT_TIMEOUT + 5)
            if proc.is_alive():
                proc.kill()
        for reader in self.readers:
            reader.join(5)

    def snapshot(self, since=0):
        return self.records[since:len(self.records)]

    def keys_sent(self):
        return set(self.sent)

    def _read(self, fd):
        with os.fdopen(fd, "r") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if fields[0] == "S":
                    self.sent.add(fields[1])
                    continue
                op, key, start, end, outcome = fields
                self.records.append((op, None if key == "-" else key, float(start), float(end),
                                     int(outcome) if outcome.isdigit() else outcome))

    def _process(self, indices, fd):
        """In a child: the clients `indices`, and a thread that writes their lines out."""
        out = os.fdopen(fd, "w")
        lines, lock = [], threading.Lock()

        def emit(line):
            with lock:
                lines.append(line)

        threads = [threading.Thread(target=self._client, args=(i, emit)) for i in indices]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads) or lines:
            time.sleep(0.05)
            with lock:
                batch, lines[:] = "".join(lines), []
            if batch:
                out.write(batch)
                out.flush()
        out.close()
        os._exit(0)

    def _client(self, i, emit):
        rnd = random.Random(i)
        source = f"{self.check.args.subnet}.{100 + i}"
        conn = HttpClient(self.check, source) if self.mode == "tally" else PsqlClient(self.check)
        seq, last_login = 0, 0.0
        while not self.stop.is_set():
            # In a burst, every client but one in eight sends completions alone; those keep
            # reading, so that the phase still measures reads.
            roll = 0.0 if self.burst.is_set() and i % 8 else rnd.random()
            op = "completeTask" if roll < 0.75 else ("getTasks" if roll < 0.95 else "login")
            # A client logs in once a second at most, as a user would: the hosts' nginx allows
            # an address 5 a second, and one host takes them all while the other is down.
            if op == "login" and time.time() - last_login < 1:
                op = "getTasks"
            elif op == "login":
                last_login = time.time()
            key = None
            start = time.time()
            try:
                if op == "completeTask":
                    seq += 1
                    key = f"{self.run_id}-{i}-{seq}"
                    emit(f"S\t{key}\n")
                    name, _, uid = USERS[seq % len(USERS)]
                    outcome = self._complete(conn, uid, str(1 + seq % 10), key)
                elif op == "getTasks":
                    outcome = self._tasks(conn)
                else:
                    outcome = self._login(conn, USERS[seq % len(USERS)])
            except ConnectionLost as e:
                outcome = f"conn {e.kind}"
                time.sleep(0.05)
            except ValueError:  # an answer whose body is no JSON of the expected kind
                outcome = "200 with another body"
            emit(f"{op}\t{key or '-'}\t{start:.6f}\t{time.time():.6f}\t{outcome}\n")
        conn.close()

    def _complete(self, conn, uid, tid, key):
        if self.mode == "tally":
            body = json.dumps({"uid": uid, "tid": tid, "time": key, "pointsGained": 7}).encode()
            status, answer = conn.request("POST", "/api/completeTask", body)
            if status == 200 and json.loads(answer).get("time") != key:
                return "200 with another body"
            return status
        conn.run("INSERT INTO history (uid, taskid, time, pointsGained) "
                 f"VALUES ('{uid}', '{tid}', '{key}', 7);", f"ack {key}")
        return 200

    def _tasks(self, conn):
        if self.mode == "tally":
            status, answer = conn.request("GET", "/api/getTasks")
            if status == 200 and len(json.loads(answer).get("tasks") or []) != 10:
                return "200 with another body"
            return status
        conn.run("SELECT count(*) FROM activities;", "ack tasks")
        return 200

    def _login(self, conn, user):
        name, password, uid = user
        if self.mode == "tally":
            body = json.dumps({"name": name, "password": password}).encode()
            status, answer = conn.request("POST", "/api/login", body)
            if status == 200 and json.loads(answer).get("uid") != uid:
                return "200 with another body"
            return status
        conn.run(f"SELECT uid FROM users WHERE name = '{name}';", "ack login")
        return 200


def is_read(op):
    return op in ("getTasks", "login")


class Run:
    """The phases: a fault, its recovery, its healing, then the oracle."""

    def __init__(self, check, load):
        self.check, self.load = check, load
        self.phases = []  # dicts: name, start, end, figures
        self.oracle_rows = []

    def first_ok_after(self, t0, reads, since=0):
        """Seconds from t0 to the first answer 200 of a request sent after t0, or None."""
        best = None
        for op, key, start, end, outcome in self.load.snapshot(since):
            if start >= t0 and outcome == 200 and is_read(op) == reads:
                best = end if best is None else min(best, end)
        return None if best is None else best - t0

    def recovered(self, t0, since):
        return (self.first_ok_after(t0, False, since) is not None and
                self.first_ok_after(t0, True, since) is not None)

    def phase(self, name, fault, heal, hold):
        c = self.check
        since = len(self.load.records)
        c.say(f"phase {name}: fault")
        detail = fault()
        # From the moment the fault is in place: a request already under way may still
        # have been answered by the host just lost.
        t0 = time.time()
        c.wait(f"{name}: a completion and a read answered 200 after the fault",
               lambda: self.recovered(t0, since))
        time.sleep(hold)
        if heal:
            c.say(f"phase {name}: healing")
            heal(detail)
        c.wait(f"{name}: the cluster whole again", c.steadily_healthy)
        if c.args.mode == "tally":
            c.wait(f"{name}: both tally hosts answer again", self.both_hosts_answer)
        time.sleep(2)
        end = time.time()
        figures = self.figures(t0, end, since)
        figures["detail"] = detail or ""
        self.phases.append(dict(name=name, start=t0, end=end, **figures))
        self.oracle(name)

    def both_hosts_answer(self):
        for host in APP_HOSTS:
            try:
                with open(os.path.join(self.check.work, host, "nginx.pid")) as f:
                    os.kill(int(f.read()), 0)
            except (OSError, ValueError):
                return False
        return True

    def figures(self, t0, end, since=0):
        failed = collections.Counter()
        answered = collections.Counter()
        for op, key, start, stop, outcome in self.load.snapshot(since):
            if t0 <= stop < end:
                answered[op] += 1
                if outcome != 200:
                    failed[f"{op} {outcome}"] += 1
        write, read = self.first_ok_after(t0, False, since), self.first_ok_after(t0, True, since)
        return dict(write=write, read=read, failed=failed, answered=answered)

    def oracle(self, name):
        c = self.check
        query_start = time.time()
        answers = [r for r in self.load.snapshot() if r[0] == "completeTask" and r[3] < query_start]
        leader, rows = c.primary_rows("SELECT time, count(*) FROM history GROUP BY time")
        time.sleep(0.5)  # the keys of requests sent before the query have reached us
        sent = self.load.keys_sent()
        stored = {k: int(n) for k, n in rows}
        lost = doubled = phantom = false_absent = 0
        acked = unknown_stored = unknown_absent = not_stored = 0
        shown = 0

        def show(text):
            nonlocal shown
            shown += 1
            if shown <= 10:
                c.say(text)

        for op, key, start, end, outcome in answers:
            n = stored.get(key, 0)
            if outcome == 200:
                acked += 1
                if n == 0:
                    lost += 1
                    show(f"LOST: {key} answered 200 at {end:.3f} is not in history")
            elif outcome == 304:
                not_stored += 1
                if n:
                    false_absent += 1
                    show(f"STORED AFTER 304: {key}")
            elif n:
                unknown_stored += 1
            else:
                unknown_absent += 1
        for key, n in stored.items():
            if key.startswith("pgbench-"):
                continue
            if n > 1:  # answered or not yet: a key is sent once, so it is stored once at most
                doubled += 1
                show(f"DOUBLED: {n} rows with time {key!r}")
            if key not in sent:
                phantom += 1
                show(f"PHANTOM: a row with time {key!r} that no client sent")
        result = dict(name=name, leader=leader, rows=len(rows), acked=acked,
                      not_stored=not_stored, unknown_stored=unknown_stored,
                      unknown_absent=unknown_absent, lost=lost, doubled=doubled,
                      phantom=phantom, stored_after_304=false_absent)
        self.oracle_rows.append(result)
        c.say(f"oracle after {name} on {leader}: {acked} answered 200, {lost} lost, "
              f"{doubled} doubled, {phantom} phantom, {false_absent} stored after 304")
        if lost or doubled or phantom or false_absent:
            c.failures.append(f"oracle after {name}: {result}")


def failure_reasons(check):
    """The failure reports' texts on the tally hosts, counted; outcome-unknown ones apart."""
    reasons = collections.Counter()
    for host in APP_HOSTS:
        try:
            with open(os.path.join(check.work, host, "tally.err"), errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for i, line in enumerate(lines):
            if "panic recovered:" in line and i + 1 < len(lines):
                text = re.sub(r"\d+", "N", lines[i + 1].strip())
                if "outcome of the commit is unknown" in text:
                    text = "completion, outcome unknown"
                reasons[text[:60]] += 1
    return reasons


def fmt_seconds(s):
    return "none" if s is None else f"{s:.1f}"


def fmt_counter(c):
    return ", ".join(f"{k}: {v}" for k, v in sorted(c.items())) or "none"


def report(check, run, load, rate_pgbench, rate_healthy, reasons, seconds):
    records = load.snapshot()
    by = collections.Counter((r[0], r[4]) for r in records)
    standby_reads = check.args.mode == "tally" and check.args.reads == "standbys"
    lines = [f"Last run: {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, {seconds:.0f} s, "
             f"{check.args.clients} clients, load through "
             f"{'the front nginx and tally' if check.args.mode == 'tally' else 'psql'}"
             f"{', reads on the standbys' if standby_reads else ''}"
             f", CPUs allowed: {len(os.sched_getaffinity(0))}.", "",
             "| phase | its length (s) | first write 200 after (s) | first read 200 after (s) | "
             "answers | failed answers meanwhile |", "| --- | --- | --- | --- | --- | --- |"]
    for p in run.phases:
        lines.append(f"| {p['name']}{' (' + p['detail'] + ')' if p['detail'] else ''} | "
                     f"{p['end'] - p['start']:.0f} | "
                     f"{fmt_seconds(p['write'])} | {fmt_seconds(p['read'])} | "
                     f"{sum(p['answered'].values())} | {fmt_counter(p['failed'])} |")
    lines += ["", "| oracle after | primary | answered 200 | 200 lost | doubled | phantom | "
              "stored after 304 | unknown, stored | unknown, not stored |",
              "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for o in run.oracle_rows:
        lines.append(f"| {o['name']} | {o['leader']} | {o['acked']} | {o['lost']} | "
                     f"{o['doubled']} | {o['phantom']} | {o['stored_after_304']} | "
                     f"{o['unknown_stored']} | {o['unknown_absent']} |")
    ratio = rate_healthy / rate_pgbench if rate_pgbench else 0
    lines += ["", "| figure | value |", "| --- | --- |",
              f"| answers by route and status | "
              f"{', '.join(f'{op} {st}: {n}' for (op, st), n in sorted(by.items(), key=str))} |",
              f"| completions a second, healthy cluster | {rate_healthy:.0f} |",
              f"| single-client commit rate (pgbench, same insert) | {rate_pgbench:.0f} |",
              f"| ratio | {ratio:.1f}x |",
              f"| failure reports on the tally hosts | {fmt_counter(reasons)} |",
              f"| steps, seconds from the start | "
              f"{', '.join(f'{step}: {t:.0f}' for step, t in check.marks)} |"]
    return "\n".join(lines)


def write_report(path, table):
    begin, end = "<!-- cluster figures begin -->", "<!-- cluster figures end -->"
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        _, tail = rest.split(end, 1)
        text = f"{head}{begin}\n{table}\n{end}{tail}"
    else:
        text = f"{text.rstrip()}\n\n## The last cluster check\n\n{begin}\n{table}\n{end}\n"
    with open(path, "w") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--self", required=True)
    p.add_argument("--mode", choices=["tally", "sql"], required=True)
    p.add_argument("--subnet", required=True)
    p.add_argument("--clients", type=int, default=48)
    p.add_argument("--processes", type=int, default=4, help="the clients' processes")
    p.add_argument("--seconds", type=float, default=20, help="each phase's hold and the "
                   "healthy phase's length")
    p.add_argument("--reads", choices=["standbys", "primary"], default="primary",
                   help="where tally's task lists and logins read (TALLY_DATABASE_READ)")
    p.add_argument("--report")
    args = p.parse_args()
    check = Check(args)
    try:
        check.wait("a leader elected", check.healthy)
        check.mark("cluster up")
        check.say(f"cluster up: leader {check.leader()}")
        check.make_database()
        if args.mode == "tally":
            check.start_front()
            check.mark("tally hosts and front up")
    except Failed:
        return 1
    rate_pgbench = check.pgbench_rate()
    check.mark("pgbench done, load starts")
    check.say(f"single-client commit rate: {rate_pgbench:.0f} a second")

    load = Load(check, args.clients, args.mode, args.processes)
    run = Run(check, load)
    load.start()
    t0 = time.time()
    time.sleep(args.seconds)
    healthy = [r for r in load.snapshot() if r[0] == "completeTask" and r[4] == 200 and
               t0 + 2 <= r[3] < t0 + args.seconds]
    rate_healthy = len(healthy) / (args.seconds - 2)
    check.say(f"healthy: {rate_healthy:.0f} completions a second")
    run.phases.append(dict(name="healthy", start=t0, end=time.time(),
                           **run.figures(t0, time.time()), detail=""))
    run.oracle("healthy")
    hold = min(args.seconds / 2, 10)

    def kill_postgres():
        leader = check.leader()
        check.act("kill-postgres", leader)
        return f"{leader}'s postmaster"

    def cut():
        leader = check.leader()
        check.act("cut", leader)
        return leader

    def join(host):
        check.act("join", host)

    def kill_app():
        check.act("kill-app", "app1")
        return "app1"

    def start_app(host):
        time.sleep(5)
        check.act("start-app", host)

    def kill_etcd():
        # The member on a standby's host, so that the fault is etcd's alone.
        leader = check.leader()
        host = next(h for h in DB_HOSTS if h != leader)
        check.act("kill-etcd", host)
        return host

    def start_etcd(host):
        check.act("start-etcd", host)

    def kill_primary_in_burst():
        # Clients send completions alone (but one in eight, which go on reading as well) from
        # 2 s before the kill to 3 s after it.
        load.burst.set()
        time.sleep(2)
        leader = check.leader()
        check.act("kill-db", leader)
        threading.Timer(3, load.burst.clear).start()
        return leader

    def restart_db(host):
        check.act("start-db", host)

    try:
        run.phase("postgres-killed", kill_postgres, None, hold)
        run.phase("primary-cut-off", cut, join, hold)
        if args.mode == "tally":
            run.phase("tally-host-killed", kill_app, start_app, hold)
        run.phase("etcd-member-killed", kill_etcd, start_etcd, hold)
        run.phase("new-primary-killed-in-burst", kill_primary_in_burst, restart_db, hold)
    except Failed:
        pass  # counted in check.failures; what was answered so far is still checked
    load.finish()
    check.mark("load ends")
    try:
        run.oracle("end")
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        check.failures.append(f"the last oracle: {e}")
    reasons = failure_reasons(check)
    table = report(check, run, load, rate_pgbench, rate_healthy, reasons,
                   time.time() - check.started)
    print(table, flush=True)
    if args.report and not check.failures:
        write_report(args.report, table)
    for f in check.failures:
        print(f"cluster-check: FAILED: {f}", flush=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
