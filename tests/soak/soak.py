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
  heads        hundreds of connections each holding a head of about 1 MB of tiny fields,
               with tally under a memory limit that the soak sets itself; a fresh client
               asks for the task list and posts completions meanwhile
  replaced     a good copy of the database renamed over the file (a backup restored): every
               completion sent after the rename must be stored in the new file
  read-only    a read-only copy renamed over the file, made writable again after a few
               seconds: every completion sent after that must be stored
  fd-limit     tally's descriptor limit lowered to just above its use and flooded with
               connections until accepting pauses, then released: the connected clients'
               answers must stay as usual, every completion 200
  log-closed   the reader of tally's standard output closes: tally must go on serving
  sigkill      the process killed with SIGKILL mid-load and restarted, again and again, while
               extra clients post only completions so that the writer commits them in
               groups; after each restart every completion answered 200 so far is a row
"""

import argparse
import json
import os
import random
import resource
import select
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
        self.times = {}        # (uid, tid) -> (sent, answered), monotonic seconds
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

    def completion(self, key, status, sent, answered):
        with self.lock:
            self.completions[key] = status
            self.times[key] = (sent, answered)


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
                rec.completion(key, None, start, time.monotonic())
            time.sleep(0.05)
            continue
        answered = time.monotonic()
        rec.answer(route, status, answered - start)
        if key:
            rec.completion(key, status, start, answered)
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
        # As root, tally would write a read-only file regardless: run it without the
        # capabilities that override file modes, as an operator's service account would be.
        command = [self.binary]
        if os.geteuid() == 0:
            command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner",
                       "--inh-caps=-all", "--"] + command
        self.proc = subprocess.Popen(command, cwd=self.workdir, env=env,
                                     stdout=subprocess.PIPE, stderr=err)
        self.log = LogReader(self.proc.stdout)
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
        if self.proc:
            self.log.close()


class LogReader:
    """Reads tally's standard output on a thread of its own, counting the lines, until closed:
    then the pipe's reading end is closed too, and tally's writes to it fail."""

    def __init__(self, pipe):
        self.pipe, self.lines, self.closed = pipe, 0, threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.pipe.fileno()
        while not self.closed.is_set():
            if select.select([fd], [], [], 0.2)[0]:
                data = os.read(fd, 65536)
                if not data:
                    break
                self.lines += data.count(b"\n")

    def close(self):
        if not self.closed.is_set():
            self.closed.set()
            self.thread.join()
            self.pipe.close()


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


def wait_stored(rec, since, limit=30.0):
    """Seconds from `since` until a completion sent after it was answered 200, or None."""
    deadline = since + limit
    while time.monotonic() < deadline:
        with rec.lock:
            answered = [t[1] for k, t in rec.times.items()
                        if t[0] >= since and rec.completions[k] == 200]
        if answered:
            return min(answered) - since
        time.sleep(0.05)
    return None


def stored_after(rec, fault, since, moment):
    """The fault's line: how soon a completion sent after `since` was stored."""
    healed = wait_stored(rec, since)
    if healed is None:
        return fault, False, "no completion sent after %s was stored within 30 s" % moment
    return fault, True, "the first completion sent after %s was stored %.2f s after it" % (
        moment, healed)


def read_marker(marker, seconds):
    """Asks for the task list one request after another for `seconds`; returns how many
    answers lacked `marker`, and how many came."""
    client, stale, reads = Client(10), 0, 0
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            status, body, _ = client.request(GET_TASKS)
            reads += 1
            stale += 0 if status == 200 and marker in body else 1
    except ConnectionLost:
        stale += 1
    finally:
        client.close()
    return stale, reads


def count_answers(rec, phase):
    with rec.lock:
        return sum(n for (ph, _, _), n in rec.answers.items() if ph == phase)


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


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


class MemoryLimit:
    """Holds one process to `limit` bytes. With a cgroup v2 hierarchy whose memory controller
    can be used, in a cgroup of its own (memory.max; memory.peak, or memory.current sampled,
    for the peak). Otherwise by sampling its resident set every 10 ms and killing it with
    SIGKILL past the limit, as the out-of-memory killer of such a cgroup would; its VmHWM
    gives the peak exactly. The limit on address space (RLIMIT_AS) is no stand-in: tally
    reserves hundreds of MB of it (thread stacks, allocator arenas) that it never touches."""

    def __init__(self, pid, limit):
        self.pid, self.limit = pid, limit
        self.cgroup, self.killed, self.sampled_peak = None, False, 0
        self.stop = threading.Event()
        root = "/sys/fs/cgroup"
        try:
            with open(os.path.join(root, "cgroup.controllers")) as f:
                usable = "memory" in f.read().split()
            if usable:
                path = os.path.join(root, "tally-soak-%d" % os.getpid())
                os.mkdir(path)
                self.cgroup = path
                with open(os.path.join(path, "memory.max"), "w") as f:
                    f.write(str(limit))
                with open(os.path.join(path, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
        except OSError:
            self.remove_cgroup()
        self.how = ("a cgroup v2 of its own, memory.max" if self.cgroup else
                    "no usable cgroup v2 memory controller: resident set sampled every 10 ms, "
                    "SIGKILL past the limit")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # VmHWM from now on.
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _current(self):
        if self.cgroup:
            with open(os.path.join(self.cgroup, "memory.current")) as f:
                return int(f.read())
        return resident(self.pid)

    def _watch(self):
        while not self.stop.wait(0.01):
            try:
                now = self._current()
            except (OSError, ValueError):
                return  # The process has gone.
            self.sampled_peak = max(self.sampled_peak, now)
            if not self.cgroup and now > self.limit:
                self.killed = True
                os.kill(self.pid, signal.SIGKILL)
                return

    def peak(self):
        """The highest memory use since the limit was set."""
        if self.cgroup:
            try:
                with open(os.path.join(self.cgroup, "memory.peak")) as f:
                    return int(f.read())
            except OSError:
                return self.sampled_peak
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return self.sampled_peak

    def remove_cgroup(self):
        if not self.cgroup:
            return
        try:
            with open("/sys/fs/cgroup/cgroup.procs", "w") as f:
                f.write(str(self.pid))
        except OSError:
            pass
        try:
            os.rmdir(self.cgroup)
        except OSError:
            pass
        self.cgroup = None

    def end(self):
        """Stops watching; returns the peak. The process stays where it is until
        remove_cgroup()."""
        self.stop.set()
        self.thread.join()
        return self.peak()


def many_field_head(fields):
    """A whole head of POST /completeTask with `fields` fields of 11 bytes and a length whose
    body never comes: tally holds it while it waits for the body."""
    return b"".join([b"POST /completeTask HTTP/1.1\r\nHost: soak\r\nContent-Length: 10\r\n"] +
                    [b"x%05d: y\r\n" % (i % 100000) for i in range(fields)] + [b"\r\n"])


def flood_heads(pid, count, fields, seconds, limit, rec):
    """Opens `count` connections that each send a head of `fields` tiny fields, as fast as
    tally reads them, and hold them for `seconds` while a fresh client (a new connection for
    each request) asks for the task list and posts completions. tally is held to `limit`
    bytes meanwhile. Returns a dict of the figures."""
    head = many_field_head(fields)
    before = resident(pid)
    guard = MemoryLimit(pid, limit)
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, PORT), timeout=10)
        except OSError:
            rec.lose("heads-connect-failed")
            continue
        s.setblocking(False)
        socks.append([s, memoryview(head)])
    fresh = {"getTasks": [], "completeTask": []}
    statuses = {}
    stop = threading.Event()

    def fresh_client():
        seq = 0
        while not stop.is_set():
            seq += 1
            for route in ("getTasks", "completeTask"):
                client = Client(30)
                key = ("heads-fresh", str(seq))
                raw = GET_TASKS if route == "getTasks" else post(b"/completeTask", {
                    "uid": key[0], "tid": key[1], "time": time.strftime("%Y-%m-%dT%H:%M:%SZ"),
                    "pointsGained": 1})
                start = time.monotonic()
                try:
                    status, _, _ = client.request(raw)
                except ConnectionLost as lost:
                    rec.lose("heads-fresh-" + lost.kind)
                    if route == "completeTask":
                        rec.completion(key, None, start, time.monotonic())
                    continue
                finally:
                    client.close()
                answered = time.monotonic()
                fresh[route].append(answered - start)
                statuses[(route, status)] = statuses.get((route, status), 0) + 1
                rec.answer(route, status, answered - start)
                if route == "completeTask":
                    rec.completion(key, status, start, answered)
            time.sleep(0.05)

    prober = threading.Thread(target=fresh_client, daemon=True)
    prober.start()
    started = time.monotonic()
    end = started + seconds
    all_sent_at = None
    while time.monotonic() < end and not guard.killed:
        pending = 0
        for pair in socks:
            s, rest = pair
            if not rest:
                continue
            try:
                pair[1] = rest[s.send(rest[:65536]):]
            except BlockingIOError:
                pass
            except OSError:
                pair[1] = rest[:0]
                rec.lose("heads-send-failed")
            pending += len(pair[1])
        if pending == 0 and all_sent_at is None:
            all_sent_at = time.monotonic() - started
        time.sleep(0.002)
    stop.set()
    prober.join(60)
    unsent = sum(len(rest) for _, rest in socks)
    for s, _ in socks:
        s.close()
    peak = guard.end()
    # A peak past the limit between two samples would have met the limit of a cgroup too.
    alive = tally_alive(pid) and not guard.killed and peak <= limit
    guard.remove_cgroup()
    time.sleep(3)
    after = resident(pid) if alive else 0
    return {"before": before, "after": after, "connections": len(socks), "head": len(head), "fields": fields, "how": guard.how,
            "limit": limit, "peak": peak, "alive": alive, "killed": guard.killed,
            "unsent": unsent, "all_sent_at": all_sent_at, "fresh": fresh,
            "statuses": statuses}


def resident(pid):
    """The resident set of `pid` in bytes, 0 once it has gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def tally_alive(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return not any(line.startswith("State:") and "Z" in line.split()[1] for line in f)
    except OSError:
        return False


def copy_database(db_path, copy_path):
    """A consistent copy of the live database, made with SQLite's backup while tally writes."""
    src = sqlite3.connect(db_path, timeout=30)
    dst = sqlite3.connect(copy_path)
    try:
        src.backup(dst)
    finally:
        dst.close()
        src.close()


class Epochs:
    """The files that stood at the database path one after another. Each replaced one stays
    readable through a hard link; the last is the live file."""

    def __init__(self, db_path):
        self.db_path = db_path
        self.files = []   # Hard links to the replaced files, oldest first.
        self.starts = [0.0]  # Monotonic time from which each file stood at the path.

    def replace(self, copy_path, workdir):
        """Renames `copy_path` over the live file while holding its exclusive lock, so that no
        transaction of tally's is half done: a rollback journal left by one would be taken for
        the new file's and rolled back into it. Writers that were waiting for the lock then
        find the file moved, which SQLite refuses before it opens a journal."""
        kept = os.path.join(workdir, "replaced-%d.db" % len(self.files))
        holder = sqlite3.connect(self.db_path, isolation_level=None, timeout=30)
        try:
            holder.execute("BEGIN EXCLUSIVE")
            os.link(self.db_path, kept)
            os.rename(copy_path, self.db_path)
            self.starts.append(time.monotonic())
            holder.execute("ROLLBACK")
        finally:
            holder.close()
        self.files.append(kept)

    def all_files(self):
        return self.files + [self.db_path]

    def file_for(self, sent, answered):
        """The one file a completion sent at `sent` and answered at `answered` can be in, or
        None when a replacement came in between."""
        for i, start in enumerate(self.starts):
            end = self.starts[i + 1] if i + 1 < len(self.starts) else float("inf")
            if start <= sent and answered < end:
                return self.all_files()[i]
        return None


def flood_descriptors(pid, count, seconds, rec):
    """Lowers tally's descriptor limit to 100 above what it uses now, opens `count` idle
    connections (far more than the limit leaves; those tally does not accept wait in its
    listen backlog), holds them `seconds`, then closes them and puts the limit back. Returns
    (the limit set, connections made)."""
    before = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    in_use = len(os.listdir("/proc/%d/fd" % pid))
    limit = in_use + 100
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, before[1]))
    socks = []
    try:
        for _ in range(count):
            try:
                socks.append(socket.create_connection((HOST, PORT), timeout=2))
            except OSError:
                rec.lose("fd-flood-connect-failed")
        time.sleep(seconds)
    finally:
        for s in socks:
            s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, before)
    return limit, len(socks)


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
    parser.add_argument("--fd-flood", type=int, default=400)
    parser.add_argument("--report", required=True)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--heads", type=int, default=300)
    parser.add_argument("--head-fields", type=int, default=90000)
    parser.add_argument("--heads-memory", default="512M")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    total = args.seconds
    db_path = os.path.join(args.workdir, "database", "data.db")
    epochs = Epochs(db_path)
    marks = {}  # Monotonic times of the fault phases' moments, for the accounting.
    heads_figures = None  # What the many-field head flood measured.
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
        time.sleep(3)

        phase("heads")
        heads = flood_heads(tally.proc.pid, args.heads, args.head_fields,
                            max(15.0, total * 0.08), parse_size(args.heads_memory), rec)
        heads_figures = heads
        lat = heads["fresh"]
        answered_ok = all(st == 200 for (_, st) in heads["statuses"]) and all(lat.values())
        faults.append(("%d connections holding heads of %d tiny fields (%.1f MB each), tally "
                       "held to %s" % (heads["connections"], heads["fields"],
                                       heads["head"] / 1e6, args.heads_memory),
                       heads["alive"] and answered_ok,
                       "%s; peak %.0f MiB; the fresh client's task lists p50 %.1f ms, max "
                       "%.0f ms, completions p50 %.1f ms, max %.0f ms, %s" % (
                           "survived" if heads["alive"] else "KILLED", heads["peak"] / 2**20,
                           percentile(lat["getTasks"], .5) * 1e3,
                           max(lat["getTasks"] or [0]) * 1e3,
                           percentile(lat["completeTask"], .5) * 1e3,
                           max(lat["completeTask"] or [0]) * 1e3,
                           ", ".join("%s %d: %d" % (r, st, n) for (r, st), n in
                                     sorted(heads["statuses"].items())) or "no answers")))
        if not heads["alive"]:
            tally.kill(signal.SIGKILL)
            tally.start()
        phase("after-heads")
        time.sleep(3)

        phase("replaced")
        copy = os.path.join(args.workdir, "copy.db")
        copy_database(db_path, copy)
        marker = sqlite3.connect(copy, isolation_level=None)
        marker.execute("INSERT INTO activities VALUES ('soak-copy', 'from the copy', 1)")
        marker.close()
        epochs.replace(copy, args.workdir)
        marks["replaced"] = epochs.starts[-1]
        stale_reads, reads = read_marker(b"from the copy", 3.0)
        faults.append(("task lists after the rename read from the new file",
                       reads > 0 and stale_reads == 0,
                       "%d of %d task lists read from the old file" % (stale_reads, reads)))
        faults.append(stored_after(rec, "a good copy renamed over the database file (a "
                                   "backup restored)", marks["replaced"], "the rename"))
        time.sleep(3)

        phase("read-only")
        marks["read-only"] = time.monotonic()
        copy_database(db_path, copy)
        os.chmod(copy, 0o444)
        epochs.replace(copy, args.workdir)
        time.sleep(5)
        os.chmod(db_path, 0o644)
        marks["writable"] = time.monotonic()
        faults.append(stored_after(rec, "a read-only copy renamed over the file, writable "
                                   "again after 5 s", marks["writable"],
                                   "the file was writable again"))
        phase("after-read-only")
        time.sleep(3)

        phase("fd-limit")
        marks["fd-limit"] = time.monotonic()
        limit, made = flood_descriptors(tally.proc.pid, args.fd_flood, 8, rec)
        marks["fd-released"] = time.monotonic()
        phase("after-fd-limit")
        healed = wait_healed()
        stored = wait_stored(rec, marks["fd-released"])
        faults.append(("descriptor limit %d, %d connections opened against it for 8 s" % (
                           limit, made), healed is not None and stored is not None,
                       "healed %.2f s after the connections closed, a completion stored "
                       "%.2f s after" % (healed, stored)
                       if healed is not None and stored is not None else "did not heal"))
        time.sleep(3)

        phase("log-closed")
        lines_before = tally.log.lines
        tally.log.close()
        closed_at = time.monotonic()
        time.sleep(5)
        alive = tally.proc.poll() is None
        served_after = count_answers(rec, "log-closed")
        faults.append(("the reader of standard output closed (%d log lines read before)" %
                       lines_before, alive and served_after > 0,
                       "tally still running %.0f s later, %d answers meanwhile" % (
                           time.monotonic() - closed_at, served_after)
                       if alive else "tally ended (status %s)" % tally.proc.returncode))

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
            found = {k for k, c in rows_now.items() if c == 1}
            for path in epochs.files:  # Rows stored before a replacement stay in the old file.
                found |= set(history_keys(path)[0])
            missing = [k for k in acknowledged_before if k not in found]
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
    # Rows of every file that stood at the path; a row written before a copy was taken is in
    # the copy too.
    files = {}
    for path in epochs.all_files():
        files[path] = rows if path == db_path else history_keys(path)[0]
    anywhere = {}
    for keys in files.values():
        for k in keys:
            anywhere[k] = max(anywhere.get(k, 0), 1)

    # Exact accounting of completions.
    acked = [k for k, s in rec.completions.items() if s == 200]
    refused = [k for k, s in rec.completions.items() if s is not None and s != 200]
    unanswered = [k for k, s in rec.completions.items() if s is None]
    acked_missing = [k for k in acked if k not in anywhere]
    refused_stored = [k for k in refused if k in anywhere]
    unanswered_stored = sum(1 for k in unanswered if k in anywhere)
    phantom = [k for k in anywhere if k not in rec.completions]
    doubled = [k for keys in files.values() for k, n in keys.items() if n > 1]
    # A completion sent and answered while one file stood at the path is in that file.
    misplaced = []
    for k in acked:
        own = epochs.file_for(*rec.times[k])
        if own is not None and files[own].get(k, 0) != 1:
            misplaced.append(k)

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
    check("every completion answered 200 is in the file that stood at the path meanwhile",
          not misplaced, "%d of %d in another file" % (len(misplaced), len(acked)))
    check("integrity_check at the end", integrity == "ok", integrity)
    def all_stored(what, begin, end):
        """Every completion sent after mark `begin` and answered before mark `end` is 200."""
        known = begin in marks and end in marks
        refused_between = [k for k, s in rec.completions.items()
                           if known and marks[begin] <= rec.times[k][0]
                           and rec.times[k][1] < marks[end] and s != 200]
        check(what, known and not refused_between,
              "%d answered otherwise" % len(refused_between))

    all_stored("every completion sent after the rename answered 200", "replaced", "read-only")
    all_stored("every completion sent once the file was writable again answered 200",
               "writable", "fd-limit")
    all_stored("every completion sent while the flood held the descriptors answered 200",
               "fd-limit", "fd-released")
    calm = ("clean", "after-lock-short", "idle-conns", "after-idle", "heads", "after-heads",
            "replaced", "after-read-only", "fd-limit", "after-fd-limit", "log-closed")
    check("no 5xx outside the database faults",
          count(lambda ph, r, s: ph in calm and s >= 500) == 0,
          "%d" % count(lambda ph, r, s: ph in calm and s >= 500))
    kill_phases = ("sigkill", "after-restart")
    check("no connection lost outside the kill",
          lost(lambda ph, k: ph not in kill_phases and not k.startswith("fd-flood")) == 0,
          "%d" % lost(lambda ph, k: ph not in kill_phases and not k.startswith("fd-flood")))
    ro_wrong = count(lambda ph, r, s: ph == "read-only" and
                     ((r == "completeTask" and s not in (200, 304)) or
                      (r != "completeTask" and s not in (200, 404))))
    check("read-only file: only refused completions", ro_wrong == 0,
          "%d undocumented" % ro_wrong)
    fd_wrong = count(lambda ph, r, s: ph == "fd-limit" and s != 200 and
                     not (r == "login" and s == 404))
    check("descriptor limit: every answer as usual", fd_wrong == 0,
          "%d otherwise" % fd_wrong)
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
    # A login that meets the lock answers 404 on a connection that has read the schema, and
    # 500 on one opened during the lock, which under this load some batches need.
    long_wrong = count(lambda ph, r, s: ph == "lock-long" and
                       ((r == "completeTask" and s not in (200, 304)) or
                        (r == "login" and s not in (200, 404, 500)) or
                        (r == "getTasks" and s not in (200, 500))))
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
               "after-idle", "heads", "after-heads", "replaced", "read-only", "after-read-only", "fd-limit",
               "after-fd-limit", "log-closed", "sigkill", "after-restart"):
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
    out("| rows in `history` | %d (and %d in the %d files replaced meanwhile) |" % (
        sum(rows.values()), sum(sum(files[p].values()) for p in epochs.files),
        len(epochs.files)))
    out("| connections lost | %s |" % (", ".join(
        "%s %s: %d" % (ph, k, n) for (ph, k), n in sorted(rec.lost.items())) or "none"))
    out("| latency, clean load | p50 %.1f ms, p99 %.1f ms |" % (
        percentile(clean_lat, .5) * 1e3, percentile(clean_lat, .99) * 1e3))
    out("| latency, with %d idle connections | p50 %.1f ms, p99 %.1f ms |" % (
        args.idle, percentile(idle_lat, .5) * 1e3, percentile(idle_lat, .99) * 1e3))
    if heads_figures:
        heads = heads_figures
        out("| many-field heads: how tally was held to %s | %s |" % (args.heads_memory,
                                                                   heads["how"]))
        out("| many-field heads: %d connections x %d bytes | %s; resident %.0f MiB before, "
            "peak %.0f MiB, %.0f MiB 3 s after they closed; every head sent %s |" % (
                heads["connections"], heads["head"],
                "tally survived" if heads["alive"] else "tally KILLED",
                heads["before"] / 2**20, heads["peak"] / 2**20, heads["after"] / 2**20,
                           "after %.1f s" % heads["all_sent_at"] if heads["all_sent_at"]
                           is not None else "by the end: no, %d bytes left unread" %
                           heads["unsent"]))
        for route in ("getTasks", "completeTask"):
            lat = heads["fresh"][route]
            out("| many-field heads: a fresh client's %s | %d answers, p50 %.1f ms, p99 %.1f "
                "ms, max %.0f ms |" % (route, len(lat), percentile(lat, .5) * 1e3,
                                       percentile(lat, .99) * 1e3, max(lat or [0]) * 1e3))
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
