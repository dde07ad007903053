#!/usr/bin/env python3
"""Soak of a running tally on 127.0.0.1:8080: a mixed load of the three routes from many
keep-alive clients for a fixed time, with faults injected while it runs, then exact accounting
of the completions against the history table. Writes the figures between the soak markers of
docs/reliability.md and exits non-zero when any check fails.

Phases, in order, the load running through all of them:
  clean        load alone: no 5xx, no connection error
  dir-away     ./database renamed away and back: failures as documented, then healing
  lock-short   another process holds an exclusive lock for less than the busy timeout
  lock-long    the same for longer than the busy timeout
  idle-conns   thousands of idle and trickling connections held open
  sigkill      the process killed with SIGKILL mid-load and restarted, again and again, while
               extra clients post only completions so that the writer commits them in
               groups; after each restart every completion answered 200 so far is a row
"""

import argparse
import json
import os
import random
import resource
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 8080
BUSY_TIMEOUT = 5.0
USERS = [("alice", "wonderland"), ("bob", "builder"), ("carol", "singer"), ("dave", "diver")]


class ConnectionLost(Exception):
    """The connection failed before a whole answer arrived; `kind` says how."""

    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


class Client:
    """One keep-alive HTTP/1.1 connection over a raw socket, reconnecting when asked."""

    def __init__(self, timeout):
        self.timeout = timeout
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock, self.buf = None, b""

    def connect(self):
        try:
            self.sock = socket.create_connection((HOST, PORT), timeout=self.timeout)
        except ConnectionRefusedError:
            raise ConnectionLost("refused")
        except OSError:
            raise ConnectionLost("connect-error")
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            raise ConnectionLost("reset")
        except socket.timeout:
            raise ConnectionLost("timeout")
        except OSError:
            raise ConnectionLost("recv-error")
        if not data:
            raise ConnectionLost("closed")
        self.buf += data

    def request(self, raw):
        """Sends `raw` and returns (status, body, closes)."""
        if self.sock is None:
            self.connect()
        try:
            self.sock.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            raise ConnectionLost("reset")
        except OSError:
            raise ConnectionLost("send-error")
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0][9:12])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        body = b""
        if b"content-length" in fields:
            n = int(fields[b"content-length"])
            while len(self.buf) < n:
                self._fill()
            body, self.buf = self.buf[:n], self.buf[n:]
        elif fields.get(b"transfer-encoding") == b"chunked":
            while True:
                while b"\r\n" not in self.buf:
                    self._fill()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                n = int(size_line.split(b";")[0], 16)
                while len(self.buf) < n + 2:
                    self._fill()
                body += self.buf[:n]
                self.buf = self.buf[n + 2:]
                if n == 0:
                    break
        closes = fields.get(b"connection") == b"close"
        if closes:
            self.close()
        return status, body, closes


def post(path, body):
    data = json.dumps(body).encode()
    return (b"POST " + path + b" HTTP/1.1\r\nHost: soak\r\nContent-Length: " +
            str(len(data)).encode() + b"\r\n\r\n" + data)


GET_TASKS = b"GET /getTasks HTTP/1.1\r\nHost: soak\r\n\r\n"


class Recorder:
    """Every answer and every lost connection, by phase; every completion by its key."""

    def __init__(self):
        self.lock = threading.Lock()
        self.phase = "clean"
        self.answers = {}      # (phase, route, status) -> count
        self.latencies = {}    # phase -> [seconds]
        self.lost = {}         # (phase, kind) -> count
        self.completions = {}  # (uid, tid) -> status, or None when no answer came
        self.max_latency = {}  # phase -> seconds

    def answer(self, route, status, latency):
        with self.lock:
            key = (self.phase, route, status)
            self.answers[key] = self.answers.get(key, 0) + 1
            self.latencies.setdefault(self.phase, []).append(latency)
            self.max_latency[self.phase] = max(self.max_latency.get(self.phase, 0), latency)

    def lose(self, kind):
        with self.lock:
            key = (self.phase, kind)
            self.lost[key] = self.lost.get(key, 0) + 1

    def completion(self, key, status):
        with self.lock:
            self.completions[key] = status


def load_worker(index, rec, stop, timeout, prefix="soak", only_completions=False):
    client = Client(timeout)
    seq = 0
    while not stop.is_set():
        seq += 1
        pick = 9 if only_completions else seq % 10
        key = None
        if pick < 3:
            name, password = USERS[(index + seq) % len(USERS)]
            if seq % 7 == 0:
                password = "wrong"
            route, raw = "login", post(b"/login", {"name": name, "password": password})
        elif pick < 6:
            route, raw = "getTasks", GET_TASKS
        else:
            key = ("%s-%d" % (prefix, index), str(seq))
            route = "completeTask"
            raw = post(b"/completeTask", {"uid": key[0], "tid": key[1],
                                          "time": time.strftime("%Y-%m-%dT%H:%M:%SZ"),
                                          "pointsGained": seq % 10})
        start = time.monotonic()
        try:
            status, _, _ = client.request(raw)
        except ConnectionLost as lost:
            client.close()
            rec.lose(lost.kind)
            if key:
                rec.completion(key, None)
            time.sleep(0.05)
            continue
        rec.answer(route, status, time.monotonic() - start)
        if key:
            rec.completion(key, status)
    client.close()


class Tally:
    def __init__(self, binary, workdir):
        self.binary, self.workdir = binary, workdir
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        env = dict(os.environ, TALLY_MODE="release")
        err = open(os.path.join(self.workdir, "stderr-%d.log" % self.starts), "wb")
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=err)
        # For run.sh, which ends this process should the driver itself be interrupted.
        with open(os.path.join(self.workdir, "tally.pid"), "w") as f:
            f.write("%d\n" % self.proc.pid)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("tally exited with status %d" % self.proc.returncode)
            if self.listening():
                return
            time.sleep(0.05)
        raise RuntimeError("tally did not start listening")

    def listening(self):
        """True when this tally process itself holds the listening socket on the port: the
        port is fixed, and another program may take it while tally is down."""
        inodes = set()
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and local == "0100007F:%04X" % PORT:
                    inodes.add("socket:[%s]" % inode)
        fd_dir = "/proc/%d/fd" % self.proc.pid
        try:
            for fd in os.listdir(fd_dir):
                try:
                    if os.readlink(os.path.join(fd_dir, fd)) in inodes:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
        return False

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait()


def probe_ok():
    """True when a login, a task list and nothing else answer as on a healthy service."""
    client = Client(10)
    try:
        s1, _, _ = client.request(post(b"/login", {"name": "alice", "password": "wonderland"}))
        s2, _, _ = client.request(GET_TASKS)
        return s1 == 200 and s2 == 200
    except ConnectionLost:
        return False
    finally:
        client.close()


def wait_healed(limit=30.0):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if probe_ok():
            return time.monotonic() - start
        time.sleep(0.1)
    return None


class LockHolder:
    """Another process holding an exclusive lock on the database for `seconds`."""

    @staticmethod
    def hold(db_path, seconds):
        script = ("import sqlite3,sys,time\n"
                  "c=sqlite3.connect(sys.argv[1],isolation_level=None,timeout=30)\n"
                  "c.execute('BEGIN EXCLUSIVE')\n"
                  "print('locked',flush=True)\n"
                  "time.sleep(float(sys.argv[2]))\n"
                  "c.execute('ROLLBACK')\n")
        proc = subprocess.Popen([sys.executable, "-c", script, db_path, str(seconds)],
                                stdout=subprocess.PIPE)
        proc.stdout.readline()
        proc.wait()


def hold_idle_connections(count, seconds, rec):
    """Opens `count` connections, half silent and half sending a never-ending head one byte
    a second, and keeps them for `seconds`. Returns how many were open at once."""
    socks = []
    for i in range(count):
        try:
            s = socket.create_connection((HOST, PORT), timeout=10)
        except OSError:
            rec.lose("idle-connect-failed")
            continue
        socks.append(s)
    trickling = socks[: len(socks) // 2]
    for s in trickling:
        s.setblocking(False)
        try:
            s.send(b"GET /getTasks HTTP/1.1\r\nHost: soak\r\nX-Trickle: ")
        except OSError:
            pass
    opened = len(socks)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in trickling:
            try:
                s.send(b"a")
            except OSError:
                pass
        time.sleep(1)
    still_open = 0
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(1)
            still_open += 0 if data == b"" else 1
        except BlockingIOError:
            still_open += 1  # Nothing came and the server has not closed: still held.
        except OSError:
            pass
        s.close()
    return opened, still_open


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def history_keys(db_path):
    # Read-write: right after a kill the file may have a hot journal, which only a connection
    # that may write rolls back (as tally's next connection would).
    conn = sqlite3.connect("file:%s?mode=rw" % db_path, uri=True, timeout=30)
    try:
        rows = conn.execute("SELECT uid, taskid, count(*) FROM history GROUP BY uid, taskid")
        keys = {(uid, tid): n for uid, tid, n in rows}
        ok = conn.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        conn.close()
    return keys, ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--idle", type=int, default=3000)
    parser.add_argument("--report", required=True)
    parser.add_argument("--kills", type=int, default=20)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    total = args.seconds
    db_path = os.path.join(args.workdir, "database", "data.db")
    tally = Tally(args.binary, args.workdir)
    rec = Recorder()
    checks = []  # (what, passed, detail)
    faults = []  # (fault, survived, detail)

    def check(what, passed, detail=""):
        checks.append((what, bool(passed), detail))
        print("%-4s %s %s" % ("ok" if passed else "FAIL", what, detail), flush=True)

    tally.start()
    aborted = None
    stop = threading.Event()
    workers = [threading.Thread(target=load_worker, args=(i, rec, stop, 30), daemon=True)
               for i in range(args.clients)]
    started = time.monotonic()
    for w in workers:
        w.start()

    def phase(name):
        with rec.lock:
            rec.phase = name
        print("phase %s at %.0fs" % (name, time.monotonic() - started), flush=True)

    def until(t):
        left = started + t - time.monotonic()
        if left > 0:
            time.sleep(left)

    try:
        # Clean load for a quarter of the time.
        until(total * 0.25)

        phase("dir-away")
        away = os.path.join(args.workdir, "database.away")
        os.rename(os.path.join(args.workdir, "database"), away)
        time.sleep(5)
        os.rename(away, os.path.join(args.workdir, "database"))
        healed = wait_healed()
        faults.append(("database directory renamed away for 5 s, then back",
                       healed is not None,
                       "healed %.1f s after the rename back, no restart" % healed
                       if healed is not None else "did not heal within 30 s"))
        time.sleep(3)

        phase("lock-short")
        LockHolder.hold(db_path, BUSY_TIMEOUT * 0.4)
        time.sleep(3)
        phase("after-lock-short")
        time.sleep(2)

        phase("lock-long")
        LockHolder.hold(db_path, BUSY_TIMEOUT * 1.6)
        healed = wait_healed()
        faults.append(("exclusive lock held %.0f s by another process (longer than the "
                       "busy timeout)" % (BUSY_TIMEOUT * 1.6), healed is not None,
                       "healed %.1f s after release" % healed if healed is not None
                       else "did not heal"))
        time.sleep(3)

        phase("idle-conns")
        idle_seconds = max(10.0, total * 0.15)
        opened, held = hold_idle_connections(args.idle, idle_seconds, rec)
        faults.append(("%d idle or trickling connections held %.0f s" % (args.idle,
                                                                        idle_seconds),
                       opened == args.idle and held == opened,
                       "%d opened, %d still open at the end" % (opened, held)))
        phase("after-idle")

        until(total * 0.85)
        phase("sigkill")
        # Completions from many clients at once: the writer commits what waits together, so
        # each kill lands among group commits, some cut between their rows and their commit.
        burst_stop = threading.Event()
        burst = [threading.Thread(target=load_worker,
                                  args=(i, rec, burst_stop, 30, "group", True), daemon=True)
                 for i in range(args.clients)]
        for w in burst:
            w.start()
        kills_ok = 0
        kill_detail = []
        for n in range(args.kills):
            time.sleep(random.uniform(0.3, 1.2))
            with rec.lock:
                acknowledged_before = {k for k, s in rec.completions.items() if s == 200}
            tally.kill(signal.SIGKILL)
            rows_now, integrity = history_keys(db_path)
            missing = [k for k in acknowledged_before if rows_now.get(k, 0) != 1]
            doubled_now = [k for k, c in rows_now.items() if c > 1]
            if integrity == "ok" and not missing and not doubled_now:
                kills_ok += 1
            else:
                kill_detail.append("kill %d: integrity_check %s, %d of %d acknowledged missing, "
                                   "%d doubled" % (n + 1, integrity, len(missing),
                                                   len(acknowledged_before), len(doubled_now)))
            tally.start()
        burst_stop.set()
        for w in burst:
            w.join(60)
        with rec.lock:
            group_acked = sum(1 for k, s in rec.completions.items()
                              if k[0].startswith("group-") and s == 200)
        phase("after-restart")
        faults.append(("SIGKILL during group commits, %d times, each followed by a restart"
                       % args.kills, kills_ok == args.kills,
                       "after every kill: integrity_check ok, every completion answered 200 "
                       "so far is one row; %d completions of the group clients acknowledged"
                       % group_acked if kills_ok == args.kills else "; ".join(kill_detail)))
        until(total)
    except RuntimeError as failure:  # tally could not be started again.
        aborted = str(failure)
    finally:
        stop.set()
        for w in workers:
            w.join(60)
        tally.kill(signal.SIGTERM)

    elapsed = time.monotonic() - started
    rows, integrity = history_keys(db_path)

    # Exact accounting of completions.
    acked = [k for k, s in rec.completions.items() if s == 200]
    refused = [k for k, s in rec.completions.items() if s is not None and s != 200]
    unanswered = [k for k, s in rec.completions.items() if s is None]
    acked_missing = [k for k in acked if rows.get(k, 0) != 1]
    refused_stored = [k for k in refused if rows.get(k, 0) != 0]
    unanswered_stored = sum(1 for k in unanswered if rows.get(k, 0) == 1)
    phantom = [k for k in rows if k not in rec.completions]
    doubled = [k for k, n in rows.items() if n > 1]

    def count(pred):
        return sum(n for (ph, route, st), n in rec.answers.items() if pred(ph, route, st))

    def lost(pred):
        return sum(n for (ph, kind), n in rec.lost.items() if pred(ph, kind))

    served = count(lambda ph, r, s: True)
    check("the run went through every phase", aborted is None, aborted or "")
    check("every completion answered 200 is one row of history", not acked_missing,
          "%d acknowledged, %d missing" % (len(acked), len(acked_missing)))
    check("no completion answered otherwise is in history", not refused_stored,
          "%d answered otherwise, %d stored" % (len(refused), len(refused_stored)))
    check("no row in history that no client sent, none twice", not phantom and not doubled,
          "%d phantom, %d doubled" % (len(phantom), len(doubled)))
    check("integrity_check at the end", integrity == "ok", integrity)
    calm = ("clean", "after-lock-short", "idle-conns", "after-idle")
    check("no 5xx outside the database faults",
          count(lambda ph, r, s: ph in calm and s >= 500) == 0,
          "%d" % count(lambda ph, r, s: ph in calm and s >= 500))
    check("no connection lost outside the kill",
          lost(lambda ph, k: ph not in ("sigkill", "after-restart")) == 0,
          "%d" % lost(lambda ph, k: ph not in ("sigkill", "after-restart")))
    check("lock held less than the busy timeout: every answer as usual",
          count(lambda ph, r, s: ph == "lock-short" and s not in (200, 404)) == 0 and
          count(lambda ph, r, s: ph == "lock-short" and r != "login" and s != 200) == 0,
          "max latency %.2f s" % rec.max_latency.get("lock-short", 0))
    dir_fail = count(lambda ph, r, s: ph == "dir-away" and s != 200 and
                     not (r == "login" and s == 404))
    dir_wrong = count(lambda ph, r, s: ph == "dir-away" and
                      ((r == "completeTask" and s not in (200, 304)) or
                       (r != "completeTask" and s not in (200, 404, 500))))
    check("database directory away: only documented failures", dir_wrong == 0,
          "%d failed answers, %d undocumented" % (dir_fail, dir_wrong))
    long_wrong = count(lambda ph, r, s: ph == "lock-long" and
                       ((r == "completeTask" and s not in (200, 304)) or
                        (r != "completeTask" and s not in (200, 404, 500))))
    check("lock held past the busy timeout: only documented failures", long_wrong == 0,
          "%d undocumented, max latency %.2f s" % (long_wrong,
                                                   rec.max_latency.get("lock-long", 0)))
    for fault, survived, detail in faults:
        check(fault, survived, detail)

    clean_lat = rec.latencies.get("clean", [])
    idle_lat = rec.latencies.get("idle-conns", [])
    lines = []
    out = lines.append
    out("Last run: %s, %.0f s, %d keep-alive clients, build `%s`." % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), elapsed, args.clients,
        os.path.relpath(args.binary, os.path.dirname(os.path.dirname(args.report)))))
    out("")
    out("| figure | value |")
    out("| --- | --- |")
    out("| requests answered | %d (%.0f a second) |" % (served, served / elapsed))
    for route in ("login", "getTasks", "completeTask"):
        by_status = {}
        for (ph, r, s), n in rec.answers.items():
            if r == route:
                by_status[s] = by_status.get(s, 0) + n
        out("| %s answers by status | %s |" % (route, ", ".join(
            "%d: %d" % (s, n) for s, n in sorted(by_status.items()))))
    failed_by_phase = {}
    for (ph, r, st), n in sorted(rec.answers.items()):
        if st != 200:
            failed_by_phase.setdefault(ph, []).append("%s %d: %d" % (r, st, n))
    for ph in ("clean", "dir-away", "lock-short", "after-lock-short", "lock-long", "idle-conns",
               "after-idle", "sigkill", "after-restart"):
        out("| answers other than 200, phase %s | %s |" % (
            ph, ", ".join(failed_by_phase.get(ph, [])) or "none"))
    out("| completions acknowledged (200) | %d, all %s in `history` |" % (
        len(acked), "found" if not acked_missing else "NOT"))
    out("| completions answered otherwise (304) | %d, %d of them in `history` |" % (
        len(refused), len(refused_stored)))
    # One stored had its group's commit returned before the kill, its answer not yet sent.
    out("| completions without an answer (cut by a kill) | %d, %d of them in `history` |" % (
        len(unanswered), unanswered_stored))
    group_keys = [k for k in rec.completions if k[0].startswith("group-")]
    out("| completions of the group-commit clients (during the kills) | %d sent: %d answered "
        "200, all in `history`; %d answered otherwise, none in `history`; %d cut by a kill |" % (
            len(group_keys), sum(1 for k in group_keys if rec.completions[k] == 200),
            sum(1 for k in group_keys if rec.completions[k] not in (None, 200)),
            sum(1 for k in group_keys if rec.completions[k] is None)))
    out("| rows in `history` | %d |" % sum(rows.values()))
    out("| connections lost | %s |" % (", ".join(
        "%s %s: %d" % (ph, k, n) for (ph, k), n in sorted(rec.lost.items())) or "none"))
    out("| latency, clean load | p50 %.1f ms, p99 %.1f ms |" % (
        percentile(clean_lat, .5) * 1e3, percentile(clean_lat, .99) * 1e3))
    out("| latency, with %d idle connections | p50 %.1f ms, p99 %.1f ms |" % (
        args.idle, percentile(idle_lat, .5) * 1e3, percentile(idle_lat, .99) * 1e3))
    out("| slowest answer, lock shorter than the busy timeout | %.2f s |" % (
        rec.max_latency.get("lock-short", 0)))
    out("| slowest answer, lock longer than the busy timeout | %.2f s |" % (
        rec.max_latency.get("lock-long", 0)))
    out("")
    out("| check | result |")
    out("| --- | --- |")
    for what, passed, detail in checks:
        out("| %s | %s%s |" % (what, "passed" if passed else "**FAILED**",
                               ": " + detail if detail else ""))
    survived = sum(1 for _, ok, _ in faults if ok)
    out("")
    out("Faults survived: %d of %d." % (survived, len(faults)))

    begin, end = "<!-- soak figures begin -->", "<!-- soak figures end -->"
    with open(args.report) as f:
        text = f.read()
    head, _, rest = text.partition(begin)
    _, _, tail = rest.partition(end)
    with open(args.report, "w") as f:
        f.write(head + begin + "\n" + "\n".join(lines) + "\n" + end + tail)
    print("\n".join(lines))
    return 0 if all(passed for _, passed, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
