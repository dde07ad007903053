#!/usr/bin/env python3
"""Idle connections against the open-file limit: starts tally with an open-file limit of
LIMIT (soft and hard) in a scratch directory with the demo database, connects CLIENTS
keep-alive clients that post completions (and a task list after every fourth) all along, then
opens FLOOD idle connections, holds them HOLD seconds and closes them, and at the end connects
FRESH new clients that post one completion each. It reports the answers by phase, how many
idle connections tally accepted and how many waited in the listen backlog or were never
answered, and checks every completion against the history table: each one answered 200 must
be exactly one row, none answered otherwise may be stored.

  descriptor_flood.py BINARY [--limit 5000] [--flood 10000] [--clients 8] [--hold 10]
                      [--fresh 100]

Port 8080 must be free: run it in a network namespace of its own, as
tests/docs/run-in-netns.sh does. Exits non-zero when a check fails.
"""

import argparse
import asyncio
import json
import os
import resource
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST, PORT = "127.0.0.1", 8080


def completion(uid, tid):
    body = json.dumps({"uid": uid, "tid": tid, "time": "2026-12-21T08:00:00Z",
                       "pointsGained": 1}).encode()
    return b"POST /completeTask HTTP/1.1\r\nHost: flood\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


GET_TASKS = b"GET /getTasks HTTP/1.1\r\nHost: flood\r\n\r\n"


async def answer_status(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    await reader.readexactly(length)
    return status


class Run:
    def __init__(self):
        self.phase = "before"
        self.answers = []  # (phase, route, key or None, status)
        self.lost = 0
        self.stop = False


async def poster(run, index):
    reader, writer = await asyncio.open_connection(HOST, PORT)
    seq = 0
    try:
        while not run.stop:
            seq += 1
            key = ("flood-client-%d" % index, str(seq))
            writer.write(completion(*key))
            run.answers.append((run.phase, "completeTask", key, await answer_status(reader)))
            if seq % 4 == 0:
                writer.write(GET_TASKS)
                run.answers.append((run.phase, "getTasks", None, await answer_status(reader)))
    except (OSError, asyncio.IncompleteReadError):
        run.lost += 1
    finally:
        writer.close()


async def open_idle(count, timeout):
    """Opens `count` idle connections, 500 at a time; returns (writers, connects that failed
    or were not answered within `timeout`)."""
    writers, failed = [], [0]

    async def one():
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), timeout)
            writers.append(writer)
        except (OSError, asyncio.TimeoutError):
            failed[0] += 1

    for start in range(0, count, 500):
        await asyncio.gather(*(one() for _ in range(min(500, count - start))))
    return writers, failed[0]


def sockets_held(pid):
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return held


async def fresh_client(run, index):
    try:
        reader, writer = await asyncio.open_connection(HOST, PORT)
        key = ("flood-fresh-%d" % index, "1")
        writer.write(completion(*key))
        run.answers.append(("after", "completeTask", key, await answer_status(reader)))
        writer.close()
    except (OSError, asyncio.IncompleteReadError):
        run.lost += 1


async def drive(args, proc, err_path):
    run = Run()
    posters = [asyncio.ensure_future(poster(run, i)) for i in range(args.clients)]
    await asyncio.sleep(1)
    base = sockets_held(proc.pid)  # The listener and the posters' connections.

    run.phase = "flood"
    began = time.monotonic()
    writers, unanswered = await open_idle(args.flood, 3.0)
    opened = time.monotonic() - began
    await asyncio.sleep(args.hold)
    accepted = sockets_held(proc.pid) - base
    with open(err_path) as f:
        pauses = sum("too many open files" in line for line in f)

    run.phase = "after"
    closed_at = time.monotonic()
    for writer in writers:
        writer.close()
    recovered = None
    while recovered is None and time.monotonic() - closed_at < 30:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), 2)
            writer.write(GET_TASKS)
            if await asyncio.wait_for(answer_status(reader), 2) == 200:
                recovered = time.monotonic() - closed_at
            writer.close()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            await asyncio.sleep(0.05)
    await asyncio.gather(*(fresh_client(run, i) for i in range(args.fresh)))
    run.stop = True
    await asyncio.gather(*posters)
    return run, {"opened": len(writers), "unanswered": unanswered, "accepted": accepted,
                 "open_seconds": opened, "pauses": pauses, "recovered": recovered}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--limit", type=int, default=5000)
    parser.add_argument("--flood", type=int, default=10000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--hold", type=float, default=10)
    parser.add_argument("--fresh", type=int, default=100)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="tally-fdflood.")
    db = os.path.join(work, "database", "data.db")
    subprocess.run([os.path.join(ROOT, "scripts", "make-demo-db.sh"), db], check=True,
                   stdout=subprocess.DEVNULL)
    err_path = os.path.join(work, "tally.err")
    limit = args.limit

    def lower_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    with open(err_path, "w") as err:
        proc = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err,
                                env=dict(os.environ, TALLY_MODE="release"),
                                preexec_fn=lower_limit)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((HOST, PORT), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    sys.exit("tally did not start listening")
                time.sleep(0.05)
        run, figures = asyncio.run(drive(args, proc, err_path))
    finally:
        proc.kill()
        proc.wait()

    conn = sqlite3.connect(db)
    rows = {(uid, tid): n for uid, tid, n in conn.execute(
        "SELECT uid, taskid, count(*) FROM history WHERE uid LIKE 'flood-%' GROUP BY uid, taskid")}
    conn.close()
    shutil.rmtree(work)

    by_phase = {}
    for phase, route, _, status in run.answers:
        by_phase.setdefault((phase, route), {}).setdefault(status, 0)
        by_phase[(phase, route)][status] += 1
    acknowledged = [key for _, route, key, status in run.answers
                    if route == "completeTask" and status == 200]
    refused = [key for _, route, key, status in run.answers
               if route == "completeTask" and status != 200]
    missing = sum(rows.get(key, 0) != 1 for key in acknowledged)
    stored_refused = sum(rows.get(key, 0) != 0 for key in refused)

    print("limit %d, %d idle connections attempted: %d connected in %.1f s, %d not answered "
          "within 3 s; tally accepted %d, %d waited in the backlog" % (
              limit, args.flood, figures["opened"], figures["open_seconds"],
              figures["unanswered"], figures["accepted"],
              figures["opened"] - figures["accepted"]))
    print("pause lines on standard error: %d" % figures["pauses"])
    for (phase, route), statuses in sorted(by_phase.items()):
        print("%-6s %-12s %s" % (phase, route, ", ".join(
            "%d: %d" % item for item in sorted(statuses.items()))))
    print("completions 200: %d, of them not exactly one row: %d; answered otherwise: %d, "
          "of them stored: %d; connections lost: %d" % (
              len(acknowledged), missing, len(refused), stored_refused, run.lost))
    recovered = figures["recovered"]
    print("after the flood closed: a new client served %s" % (
        "%.2f s later" % recovered if recovered is not None else "never (30 s)"))
    failed = missing or stored_refused or refused or run.lost or recovered is None
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
