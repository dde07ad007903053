#!/usr/bin/env python3
"""Resident memory of tally while many connections hold large heads of tiny fields: starts
the binary in a scratch directory with the demo database, reads its resident set (VmRSS),
then opens CONNECTIONS connections that each send a head of FIELDS fields of 11 bytes
("x00001: y\\r\\n", about 1 MB for 90,000), and reads the resident set again once it has
stopped growing, then the memory tally counts for connections is beside it.

  held_heads.py BINARY [BINARY ...] [--connections 100] [--fields 90000]
                [--kind complete|unfinished] [--env NAME=VALUE ...]

--kind complete sends a whole head of POST /completeTask with "Content-Length: 10" and no
body, which tally holds while it waits for the body; unfinished sends the head without its
last empty line, which tally holds while it waits for its end. Several binaries are measured
one after another in the same run. Port 8080 must be free (run it in a private network
namespace, as tests/docs/run-in-netns.sh does).
"""

import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 8080


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def head(fields, complete):
    lines = [b"POST /completeTask HTTP/1.1\r\nHost: held\r\nContent-Length: 10\r\n"]
    lines += [b"x%05d: y\r\n" % (i % 100000) for i in range(fields)]
    if complete:
        lines.append(b"\r\n")
    return b"".join(lines)


def wait_listening(proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("tally ended at start")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("tally did not start")


def settle(pid, seconds=1.0, limit=30.0):
    """Waits until the resident set has not grown for `seconds`; returns it."""
    last, since, end = rss_kb(pid), time.monotonic(), time.monotonic() + limit
    while time.monotonic() < end:
        time.sleep(0.1)
        now = rss_kb(pid)
        if now > last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            break
    return last


def measure(binary, args):
    work = tempfile.mkdtemp(prefix="tally-held-")
    env = dict(os.environ, TALLY_MODE="release")
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    proc, socks = None, []
    try:
        subprocess.run([os.path.join(ROOT, "scripts", "make-demo-db.sh"),
                        os.path.join(work, "database", "data.db")], check=True,
                       stdout=subprocess.DEVNULL)
        proc = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL)
        wait_listening(proc)
        before = settle(proc.pid)
        data = head(args.fields, args.kind == "complete")
        for _ in range(args.connections):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            s.setblocking(False)
            socks.append([s, memoryview(data)])
        # Sends every head as far as tally reads it, round the connections, for a while.
        end = time.monotonic() + args.send_seconds
        while time.monotonic() < end and any(len(rest) for _, rest in socks):
            for pair in socks:
                s, rest = pair
                if not rest:
                    continue
                try:
                    pair[1] = rest[s.send(rest[:65536]):]
                except BlockingIOError:
                    pass
            time.sleep(0.001)
        unsent = sum(len(rest) for _, rest in socks)
        held = settle(proc.pid)
        alive = proc.poll() is None
        per = (held - before) / max(1, args.connections)
        print("%s: %d connections x %d bytes of head (%d fields, %s): rss %d kB before, %d kB "
              "held, %.0f kB a connection (%.1fx its head); %d bytes unsent; %s" % (
                  binary, args.connections, len(data), args.fields, args.kind, before, held,
                  per, per * 1024 / len(data), unsent, "alive" if alive else "ENDED"),
              flush=True)
    finally:
        for s, _ in socks:
            s.close()
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--fields", type=int, default=90000)
    parser.add_argument("--kind", choices=("complete", "unfinished"), default="complete")
    parser.add_argument("--send-seconds", type=float, default=20.0)
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for binary in args.binaries:
        measure(binary, args)


if __name__ == "__main__":
    main()
