#!/usr/bin/env python3
"""Resident memory of tally around request floods: starts the binary in a scratch directory
with the demo database, warms it with a few hundred requests of each kind on a few
connections (so that the code of every route has been paged in), then reads its resident set
(VmRSS, and the anonymous part of it, RssAnon) before, at the peak of (VmHWM, reset before
each flood) and a few seconds after each flood of REQUESTS requests spread over CONNECTIONS
concurrent keep-alive connections, which all close at the end of the flood.

  flood_memory.py BINARY [--floods 6] [--requests 10000] [--connections 1000]
                  [--settle 3] [--label NAME] [--env NAME=VALUE ...]

--env adds to tally's environment (LD_PRELOAD of an allocator, MALLOC_ARENA_MAX, ...).
Prints one line per flood and a summary line; port 8080 must be free (run it in a private
network namespace, as tests/docs/run-in-netns.sh does, to be sure).
"""

import argparse
import asyncio
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 8080


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the current resident set.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def requests():
    body = json.dumps({"uid": "flood", "tid": "1", "time": "2024-01-01T00:00:00Z",
                       "pointsGained": 1}).encode()
    login = json.dumps({"name": "alice", "password": "wonderland"}).encode()
    return [
        b"GET /getTasks HTTP/1.1\r\nHost: flood\r\n\r\n",
        b"POST /login HTTP/1.1\r\nHost: flood\r\nContent-Length: %d\r\n\r\n%s" % (
            len(login), login),
        b"POST /completeTask HTTP/1.1\r\nHost: flood\r\nContent-Length: %d\r\n\r\n%s" % (
            len(body), body),
    ]


async def one_connection(budget, kinds, failures):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    except OSError:
        failures.append("connect")
        return
    try:
        while budget[0] > 0:
            budget[0] -= 1
            writer.write(kinds[budget[0] % len(kinds)])
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await reader.readexactly(length)
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        failures.append("lost")
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except OSError:
            pass


async def flood(count, connections):
    budget, failures, kinds = [count], [], requests()
    await asyncio.gather(*(one_connection(budget, kinds, failures)
                           for _ in range(connections)))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--floods", type=int, default=6)
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--label", default="")
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="tally-flood-")
    env = dict(os.environ, TALLY_MODE="release")
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    proc = None
    try:
        subprocess.run([os.path.join(ROOT, "scripts", "make-demo-db.sh"),
                        os.path.join(work, "database", "data.db")], check=True,
                       stdout=subprocess.DEVNULL)
        proc = subprocess.Popen([args.binary], cwd=work, env=env, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        # A flood counts its failures instead of raising them: tally is up once one request
        # has been answered, and the warm-up must be answered whole, or "before" would be read
        # from a process that has served nothing yet.
        while asyncio.run(flood(1, 1)):
            if time.monotonic() > deadline or proc.poll() is not None:
                sys.exit("tally did not start")
            time.sleep(0.05)
        warm = asyncio.run(flood(300, 8))
        if warm:
            sys.exit("the warm-up failed: %d connections %s" % (len(warm), ", ".join(set(warm))))
        time.sleep(args.settle)
        before = status_kb(proc.pid, "VmRSS")
        before_anon = status_kb(proc.pid, "RssAnon")
        rows = []
        for i in range(args.floods):
            reset_peak(proc.pid)
            start = time.monotonic()
            failures = asyncio.run(flood(args.requests, args.connections))
            took = time.monotonic() - start
            peak = status_kb(proc.pid, "VmHWM")
            time.sleep(args.settle)
            after = status_kb(proc.pid, "VmRSS")
            after_anon = status_kb(proc.pid, "RssAnon")
            rows.append((peak, after, after_anon))
            print("%s flood %d: %d requests on %d connections in %.1f s, %d failed; rss before "
                  "%d kB, peak %d kB, %.0f s after %d kB (%.0f%% of before; anonymous %d -> "
                  "%d kB)" % (
                      args.label, i + 1, args.requests, args.connections, took, len(failures),
                      before, peak, args.settle, after, 100.0 * after / before, before_anon,
                      after_anon), flush=True)
        print("%s summary: before %d kB, highest peak %d kB, after the last flood %d kB "
              "(%.0f%% of before), highest after %d kB; anonymous before %d kB, after the last "
              "%d kB" % (
                  args.label, before, max(r[0] for r in rows), rows[-1][1],
                  100.0 * rows[-1][1] / before, max(r[1] for r in rows), before_anon,
                  rows[-1][2]), flush=True)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
