#!/usr/bin/env python3
# bench/report.py
# Turns the figures that bench/run.sh collected (results.txt, store.json, micro.json,
# machine.txt in one folder) into docs/benchmarks.md, its headline and its plot (gnuplot):
# throughput and latency against connections.
#
#   report.py <results folder> <markdown out> <png out>
#   report.py --from-doc <markdown> <png out>
#
# The second form takes the figures from the tables of a report written by the first, when the
# run's own files are gone, and rewrites only that report's headline and the plot.
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROUTES = {
    "getTasks": "GET /getTasks",
    "loginRight": "POST /login (right password)",
    "loginWrong": "POST /login (wrong password)",
    "completeTask": "POST /completeTask",
    "mix": "mix 70/25/5",
}
HEADLINE_CONNS = 64


# ---- Figures shared by the headline and the plot ---------------------------------------------
# figures = {
#   "tally": {kind: {conns: {"rps", "p50", "p99" (ms), "cpu" (CPU s / 1k req),
#                            "http", "db" (ceilings in req/s, or None)}}},
#   "nginx": {kind: {conns: {"rps", "cpu"}}},      kind: getTasks, loginRight
#   "db": {name: {threads: operations/s}},          name: sqlite/getTasks, sqlite/login, ...
# }


def headline(figures):
    """Three lines: each route's req/s at 64 connections and what bounds it."""
    tally, nginx = figures["tally"], figures["nginx"]
    out = [f"**At {HEADLINE_CONNS} connections**, in the run below:", ""]

    def readRoute(kind, label, same):
        r = tally.get(kind, {}).get(HEADLINE_CONNS)
        if not r:
            return
        n = nginx.get(kind, {}).get(HEADLINE_CONNS)
        line = f"- `{label}`: **{r['rps']:,.0f} req/s**, "
        if r.get("db") and r["rps"] >= 0.8 * r["db"]:
            line += f"bound by SQLite ({r['rps'] / r['db']:.2f}x of its rate alone)."
        elif r.get("http") and r["rps"] >= 0.8 * r["http"]:
            line += f"bound by HTTP work ({r['rps'] / r['http']:.2f}x of nginx serving the same bytes)."
        else:
            line += ("bound the same way" if same else "bound by tally's CPU per request") + (
                f": {r['cpu']:.3f} CPU s per 1,000 requests")
            if n:
                line += f" against nginx's {n['cpu']:.3f}"
            if r.get("http"):
                line += f", {r['rps'] / r['http']:.2f}x of nginx's rate"
            line += "."
        out.append(line)

    readRoute("getTasks", "GET /getTasks", False)
    readRoute("loginRight", "POST /login", True)
    r = tally.get("completeTask", {}).get(HEADLINE_CONNS)
    if r:
        line = f"- `POST /completeTask`: **{r['rps']:,.0f} req/s**, "
        if r.get("db"):
            line += (f"bound by SQLite's commits, one at a time: {r['rps'] / r['db']:.2f}x of the "
                     f"raw commit rate measured beside the run ({r['db']:,.0f} a second).")
        else:
            line += "bound by SQLite's commits, one at a time."
        out.append(line)
    return out


# One colour per series, the same route in the same colour in both panels.
COLOURS = ["#1f77b4", "#d62728", "#ff7f0e", "#2ca02c", "#9467bd",
           "#17becf", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22"]


def plot(figures, pngPath):
    """Two panels against connections: throughput (tally solid, its ceilings dashed) and
    tally's latency (p50 solid, p99 dashed)."""
    tally, nginx, db = figures["tally"], figures["nginx"], figures["db"]
    conns = sorted({c for per in tally.values() for c in per})
    shortNames = {"getTasks": "GET /getTasks", "loginRight": "POST /login",
                  "loginWrong": "POST /login, wrong password", "completeTask": "POST /completeTask",
                  "mix": "mix 70/25/5"}
    kinds = [k for k in shortNames if k in tally]
    throughput = [(f"tally {shortNames[k]}", {c: r["rps"] for c, r in tally[k].items()}, False)
                  for k in kinds]
    throughput += [(f"nginx {shortNames[k]}", {c: r["rps"] for c, r in nginx.get(k, {}).items()},
                    True) for k in ("getTasks", "loginRight") if nginx.get(k)]
    for name, title in (("sqlite/getTasks", "SQLite task list"), ("sqlite/login", "SQLite lookup")):
        if db.get(name):
            throughput.append((title, {c: v for c, v in db[name].items() if c in conns}, True))
    commit = db.get("sqlite/commit", {}).get(1)
    if commit:
        throughput.append(("SQLite raw commit, 1 connection", {c: commit for c in conns}, True))

    work = tempfile.mkdtemp(prefix="tally-plot-")
    lines = []

    def series(name, values, column):
        path = os.path.join(work, f"{name}.dat")
        with open(path, "w") as f:
            for c in conns:
                v = values.get(c)
                f.write(f"{c} {column(v) if v is not None else 'NaN'}\n")
        return path

    def curve(path, title, colour, dashed, hollow=False):
        return (f"'{path}' using 1:2 with linespoints title '{title}' lc rgb '{colour}' "
                f"dt {2 if dashed else 1} lw {1.5 if dashed else 2.5} pt {6 if hollow else 7} ps 0.8")

    def panel(title, ylabel, values, yFormat, curves):
        # The value axis spans the figures and a little more, without an empty stretch.
        values = [v for v in values if v and v > 0]
        return [f'set title "{title}"', f"set ylabel '{ylabel} (log scale)'",
                f"set yrange [{min(values) / 1.6:.4g}:{max(values) * 1.6:.4g}]",
                f"set format y '{yFormat}'", "plot " + ", ".join(curves)]

    curves, rates = [], []
    for i, (title, values, dashed) in enumerate(throughput):
        curves.append(curve(series(f"t{i}", values, lambda v: f"{v:.1f}"), title, COLOURS[i], dashed))
        rates += values.values()
    lines += ["set multiplot layout 2,1"]
    lines += panel("Throughput: requests (operations) per second; ceilings dashed", "per second",
                   rates, "%.0s%c", curves)
    curves, latencies = [], []
    for i, k in enumerate(kinds):
        for name, dashed in (("p50", False), ("p99", True)):
            values = {c: r[name] for c, r in tally[k].items()}
            path = series(f"{name}-{k}", values, lambda v: f"{v:.3f}")
            curves.append(curve(path, f"{shortNames[k]} {name}", COLOURS[i], dashed, hollow=dashed))
            latencies += values.values()
    lines += panel("tally's latency: p50 solid, p99 dashed", "milliseconds", latencies, "%g", curves)
    lines += ["unset multiplot"]
    tics = ", ".join(str(c) for c in sorted(set(conns) | {4, 16}) if conns[0] <= c <= conns[-1])
    script = "\n".join([
        "set terminal pngcairo size 1200,1100 font 'sans,10'",
        f"set output '{pngPath}'",
        "set logscale xy 2",
        "set logscale y 10",
        # A little room on both sides of the first and last connection counts, no more.
        f"set xrange [{conns[0] / 1.15}:{conns[-1] * 1.15}]",
        f"set xtics ({tics})",
        "set xlabel 'connections (log scale)'",
        "set key outside right top",
        "set grid",
        "set lmargin 10",
        "set rmargin 36",
    ] + lines) + "\n"
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    shutil.rmtree(work)


# ---- Figures read back from a written report -------------------------------------------------


def tableRows(md, firstHeader):
    """The rows of the Markdown table whose header starts with `firstHeader`, as cell lists."""
    rows, inside = [], False
    for line in md.splitlines():
        if line.startswith(f"| {firstHeader} |"):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                break
            if line.startswith("|---"):
                continue
            rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def figure(text):
    """A number of the report, such as 60,180 or 0.186; None for a dash."""
    match = re.match(r"[-0-9.,]+", text)
    return float(match.group(0).replace(",", "")) if match and text[0] != "—" else None


def ceilingOf(text):
    """The ceiling of a "0.28x of 216,456" cell."""
    match = re.search(r"of ([0-9.,]+)", text)
    return float(match.group(1).replace(",", "")) if match else None


def figuresFromDoc(md):
    kindOf = {label: kind for kind, label in ROUTES.items()}
    figures = {"tally": {}, "nginx": {}, "db": {}}
    for cells in tableRows(md, "route"):
        kind = kindOf.get(cells[0])
        if kind:
            figures["tally"].setdefault(kind, {})[int(cells[1])] = {
                "rps": figure(cells[2]), "http": ceilingOf(cells[4]), "db": ceilingOf(cells[5]),
                "p50": figure(cells[6]), "p99": figure(cells[7]), "cpu": figure(cells[11])}
    for cells in tableRows(md, "nginx"):
        kind = {"GET /getTasks": "getTasks", "POST /login": "loginRight"}.get(cells[0])
        if kind:
            figures["nginx"].setdefault(kind, {})[int(cells[1])] = {
                "rps": figure(cells[2]), "cpu": figure(cells[6])}
    for cells in tableRows(md, "database (Google Benchmark, bench/store_bench.cc)"):
        figures["db"].setdefault(cells[0], {})[int(cells[1])] = figure(cells[2])
    if not figures["tally"]:
        sys.exit("report.py: no table of tally's runs in that report")
    return figures


def replaceHeadline(md, lines):
    """The report with `lines` between its title and the paragraph that starts "Written by"."""
    start = md.index("\n") + 1
    end = md.index("Written by")
    return md[:start] + "\n" + "\n".join(lines) + "\n\n" + md[end:]


if sys.argv[1] == "--from-doc":
    mdPath, pngPath = sys.argv[2:4]
    md = open(mdPath).read()
    figures = figuresFromDoc(md)
    open(mdPath, "w").write(replaceHeadline(md, headline(figures)))
    plot(figures, pngPath)
    sys.exit(0)

# report.py --postgres <results folder> <markdown>: the PostgreSQL section alone, written into
# that report in the place of its own (`make bench-postgres`).
postgresOnly = sys.argv[1] == "--postgres"
if postgresOnly:
    folder, mdPath = sys.argv[2:4]
else:
    folder, mdPath, pngPath = sys.argv[1:4]


def parseLine(line):
    fields = {}
    for word in line.split():
        if "=" in word:
            k, v = word.split("=", 1)
            fields[k] = v
    return fields


runs, extras = [], {}
for line in open(os.path.join(folder, "results.txt")):
    f = parseLine(line)
    if "server" in f:
        runs.append(f)
    else:
        extras.update(f)

# Figures summed over a run's rounds; latencies are the median of the rounds', peaks the largest.
SUMMED = {"requests", "duration_us", "seconds", "wrk_user", "wrk_sys", "server_cpu_s", "opens",
          "history_added", "commits", "pg_cpu_s", "pg_wakeups", "server_wakeups"}
PEAKS = {"rss_kb", "threads_after", "max_us", "clock_step_s", "pg_connections"}
MEDIANS = {"mean_us", "p50_us", "p99_us", "p999_us"}
MEANS = {"commit_before", "commit_after"}


def mergeRounds(runs):
    """One run for each route, server and connection count taken in rounds, in the place of
    its first round."""
    merged, groups = [], {}
    for r in runs:
        if "round" not in r:
            merged.append(r)
            continue
        key = tuple(sorted((k, v) for k, v in r.items()
                           if k in ("server", "kind", "conns", "beside", "limit", "limit_cpus")))
        if key not in groups:
            groups[key] = []
            merged.append(groups[key])
        groups[key].append(r)
    out = []
    for r in merged:
        if isinstance(r, dict):
            out.append(r)
            continue
        m = {k: v for k, v in r[0].items() if k != "round"}
        for k in m:
            values = [float(x[k]) for x in r if k in x and x[k].replace(".", "", 1).isdigit()]
            if len(values) != len(r):
                continue
            if k in SUMMED or k.startswith(("errors_", "s2", "s3", "s4", "s5", "sother", "log_")):
                m[k] = f"{sum(values):g}"
            elif k in PEAKS:
                m[k] = f"{max(values):g}"
            elif k in MEDIANS:
                m[k] = f"{statistics.median(values):g}"
            elif k in MEANS:
                m[k] = f"{statistics.mean(values):.1f}"
        m["rps"] = f"{float(m['requests']) * 1e6 / float(m['duration_us']):.1f}"
        m["rounds"] = str(len(r))
        out.append(m)
    return out


roundRuns = runs
runs = mergeRounds(runs)

machine = {}
for line in open(os.path.join(folder, "machine.txt")):
    section, rest = line.split(" ", 1)
    for k, v in parseLine(rest).items():
        machine[f"{section}.{k}"] = v

if postgresOnly:
    store, micro = {"benchmarks": []}, {"benchmarks": []}
else:
    store = json.load(open(os.path.join(folder, "store.json")))
    micro = json.load(open(os.path.join(folder, "micro.json")))
ceil = {b["name"]: b for b in store["benchmarks"] if b.get("run_type", "iteration") == "iteration"}


def num(f, k, default=0.0):
    if f is None:
        return default
    try:
        return float(f.get(k, default))
    except ValueError:
        return default


def find(server, kind, conns, **match):
    for r in runs:
        if r["server"] == server and r["kind"] == kind and int(r["conns"]) == conns and all(
            r.get(k) == v for k, v in match.items()
        ):
            if not match and ("idle" in r or "idle_alone" in r or "soak" in r or "beside" in r
                              or "limit" in r):
                continue
            return r
    return None


def dbRate(name, threads):
    b = ceil.get(f"{name}/real_time/threads:{threads}")
    return b["items_per_second"] if b else None


def dbCounter(name, threads, counter):
    b = ceil.get(f"{name}/real_time/threads:{threads}")
    return b.get(counter) if b else None


commitRate = dbRate("sqlite/commit", 1)


def commitNear(r):
    """The raw commit rate measured just before and after run r (their mean), else the early
    ceiling: the disk's pace moves too much within a run of this script to compare a
    completion run with a rate taken minutes apart."""
    if r and r.get("commit_before") and r.get("commit_after"):
        return (num(r, "commit_before") + num(r, "commit_after")) / 2
    return commitRate


def commitSpan(r):
    if r and r.get("commit_before") and r.get("commit_after"):
        return (f" (raw rate {num(r, 'commit_before'):,.0f} just before the run, "
                f"{num(r, 'commit_after'):,.0f} just after)")
    return ""
conns = sorted({int(r["conns"]) for r in runs if r["server"] == "tally"} & {1, 64, 256})


def fmtRate(x):
    return "—" if x is None else f"{x:,.0f}"


def baselineName(name):
    """The baseline as the report names it: a path relative to the repository, never one of
    the machine that ran the benchmark."""
    if not name.startswith("/"):
        return name
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    relative = os.path.relpath(name, root)
    if relative.startswith(".."):
        return f"a given binary ({os.path.basename(name)})"
    return relative


def fmtRatio(a, b):
    return "—" if a is None or not b else f"{a / b:.2f}x"


def ms(us):
    return f"{float(us) / 1000:.2f}"


def wrkCpu(r):
    used = num(r, "wrk_user") + num(r, "wrk_sys")
    return 100.0 * used / (num(r, "seconds") * num(r, "threads"))


def perThousand(r, value):
    served = num(r, "log_total") or num(r, "requests")
    return 1000.0 * value / served if served else 0.0


def nginxRun(kind, c):
    """nginx's run taken beside tally's, a few seconds from it; else the ceiling's own."""
    return find("nginx", kind, c, beside="1") or find("nginx", kind, c)


def nginxRate(kind, c):
    r = nginxRun(kind, c)
    return num(r, "rps") if r else None


def harmonic(parts):
    if any(rate is None or rate == 0 for _, rate in parts):
        return None
    return 1.0 / sum(share / rate for share, rate in parts)


def ceilings(kind, c):
    """(HTTP ceiling, DB ceiling) in requests per second for a route at c connections."""
    ngGet, ngLogin = nginxRate("getTasks", c), nginxRate("loginRight", c)
    if kind == "getTasks":
        return ngGet, dbRate("sqlite/getTasks", c)
    if kind in ("loginRight", "loginWrong"):
        return ngLogin, dbRate("sqlite/login", c)
    if kind == "completeTask":
        return None, commitRate
    if kind == "mix":
        http = harmonic([(0.7, ngGet), (0.3, ngLogin)])
        db = harmonic([(0.7, dbRate("sqlite/getTasks", c)), (0.25, dbRate("sqlite/login", c)),
                       (0.05, commitRate)])
        return http, db
    return None, None


def cpuPer1k(kind, c, server="tally"):
    r = nginxRun(kind, c) if server == "nginx" else find(server, kind, c)
    return perThousand(r, num(r, "server_cpu_s")) if r else 0.0


# ---- On PostgreSQL ---------------------------------------------------------------------------
# A section of its own, with its checks and targets, so that `make bench-postgres` can write it
# into the report of an earlier full run.
PG_SERVERS = ("tally-pg", "node", "pgbench")
PG_KINDS = (("getTasks", "GET /getTasks"), ("loginRight", "POST /login"),
            ("completeTask", "POST /completeTask"))


def pgFind(server, kind, c):
    return next((r for r in runs if r["server"] == server and r["kind"] == kind
                 and int(r["conns"]) == c), None)


def postgresSection():
    if not any(r["server"] in PG_SERVERS for r in runs):
        return []
    out = []
    w = out.append

    def latency(r):
        return f"{ms(r['p50_us'])} / {ms(r['p99_us'])}" if r and "p50_us" in r else "—"

    def cpu1k(r, key):
        return f"{perThousand(r, num(r, key)):.3f}" if r and key in r else "—"

    def rate(r):
        return num(r, "rps") if r else None

    def clientCpu(r):
        """pgbench's client CPU as a share of its threads' capacity, in per cent."""
        return 100.0 * (num(r, "client_user") + num(r, "client_sys")) / (
            num(r, "seconds") * num(r, "threads"))

    def pgbenchClientNote():
        shares = [clientCpu(r) for r in runs if r["server"] == "pgbench"]
        if not shares:
            return ""
        if max(shares) < 50:
            return (f" In this run its client used at most {max(shares):.0f} % of its threads: "
                    "pgbench was not what ran out here.")
        return (f" In this run its client used up to {max(shares):.0f} % of its threads: where "
                "that nears 100 %, pgbench's rate is its own limit, not the server's.")

    def perRequest(r, key):
        return f"{perThousand(r, num(r, key)) / 1000:.2f}" if r and key in r else "—"

    w("## On PostgreSQL")
    w("")
    if postgresOnly:
        w(f"Written by `make bench-postgres` into the report of the full run above, on "
          f"{machine.get('machine.cores')} cores with a load average of "
          f"{machine.get('machine.load_start')} when it started and "
          f"{machine.get('machine.load_end')} when it ended: compare its figures with each "
          "other, not with the SQLite runs'.")
        w("")
    w(f"tally with `TALLY_DATABASE` on a private PostgreSQL {extras.get('pg_version', '?')} server "
      "started for the run (its own cluster in a scratch directory, on 127.0.0.1 of the bench's "
      "private network namespace), beside a Node.js cluster on the same server "
      f"(bench/node-pg/server.js, Node.js {extras.get('node_version', '?')}): "
      f"{extras.get('node_workers', '?')} processes with node:cluster and node:http, keep-alive, "
      f"and in each a node-postgres Pool of {extras.get('node_pool', '?')} connections, "
      "running tally's statements. Both serve the SQLite fixture's rows; each start meets an "
      "empty history, a checkpoint just taken for the completions, and 2 s of the measured "
      "route at 64 connections as warm-up. The two alternate as tally and the baseline do, in "
      f"{machine.get('settings.rounds')} round(s) of {machine.get('settings.round_seconds')} s, "
      "the figures summed over them. tally writes its request log to a file; the Node.js "
      "server writes none.")
    w("")
    w("The server is tuned as for a benchmark box: "
      f"`max_connections={extras.get('max_connections', '?')}` (pgbench's 256 clients and every "
      "pool), `shared_buffers=1GB`, `max_wal_size=16GB` and `checkpoint_timeout=1h` (no "
      "checkpoint during a run), `jit=off`; `fsync` and `synchronous_commit` stay on, so "
      "that an answer 200 still means a row on the disk. Its data sits on the same disk as "
      "the SQLite runs'.")
    w("")
    if extras.get("postgres_answers") == "identical":
        w("Before the runs, tally on SQLite, tally on PostgreSQL and the Node.js server were asked "
          "the same cases (bench/answers.py: task list, logins right, wrong and unknown, bodies "
          "that do not decode, a completion, a path no route serves): their statuses, content "
          "types and bodies are byte for byte the same.")
        w("")
    def sideBySide(header, cells):
        """A table of the routes at 64 and 256 connections, cells(tally's run, Node.js's)."""
        w("| route | conns | " + " | ".join(header) + " |")
        w("|---|---:|" + "---:|" * len(header))
        for kind, label in PG_KINDS:
            for c in (64, 256):
                t, n = pgFind("tally-pg", kind, c), pgFind("node", kind, c)
                if t or n:
                    w(f"| {label} | {c} | " + " | ".join(cells(t, n)) + " |")
        w("")

    sideBySide(["tally req/s", "Node.js req/s", "tally / Node.js", "p50 / p99 ms tally",
                "p50 / p99 ms Node.js", "non-2xx tally", "Node.js"],
               lambda t, n: [fmtRate(rate(t)), fmtRate(rate(n)), fmtRatio(rate(t), rate(n)),
                             latency(t), latency(n),
                             str(int(num(t, "log_total") - num(t, "log_200"))) if t else "—",
                             str(int(num(n, "errors_status"))) if n else "—"])
    if any("round" in r for r in roundRuns if r["server"] == "tally-pg"):
        w("The ratio in each round, with the machine's load average (1 min) when tally's run "
          "ended: on a shared machine, rounds at a high load are the loud ones.")
        w("")

        def rounds(t, n):
            pairs = []
            for x in roundRuns:
                if x["server"] != "tally-pg" or "round" not in x or not t:
                    continue
                if (x["kind"], x["conns"]) != (t["kind"], t["conns"]):
                    continue
                y = next((y for y in roundRuns if y["server"] == "node" and y["kind"] == x["kind"]
                          and y["conns"] == x["conns"] and y.get("round") == x["round"]), None)
                if y:
                    pairs.append(f"{num(x, 'rps') / num(y, 'rps'):.2f}x [{x.get('load1', '?')}]")
            return [" ".join(pairs) or "—"]

        sideBySide(["tally / Node.js in each round [load]"], rounds)
    w("What each request cost: CPU seconds per 1,000 requests of the server's processes and of "
      "PostgreSQL's, and their context switches per request (each one a wake-up after a wait: "
      "fewer round trips to the database show here first); and the connections each server "
      "had open to PostgreSQL at the end of its run (the most of its rounds), each one a "
      "backend process that runs one statement at a time.")
    w("")
    sideBySide(["CPU tally", "CPU Node.js", "PostgreSQL's CPU beside tally", "beside Node.js",
                "wake-ups tally", "Node.js", "PostgreSQL's beside tally", "beside Node.js",
                "connections tally", "Node.js"],
               lambda t, n: [cpu1k(t, "server_cpu_s"), cpu1k(n, "server_cpu_s"),
                             cpu1k(t, "pg_cpu_s"), cpu1k(n, "pg_cpu_s"),
                             perRequest(t, "server_wakeups"), perRequest(n, "server_wakeups"),
                             perRequest(t, "pg_wakeups"), perRequest(n, "pg_wakeups"),
                             t.get("pg_connections", "—") if t else "—",
                             n.get("pg_connections", "—") if n else "—"])
    w(f"pgbench's rates for the same statements (`pgbench -n -M {extras.get('pgbench_mode', '?')}`"
      "; extended: unnamed statements parsed with each execution, as tally runs them): one "
      "script of one statement, the login's name and the completion's uid, tid and time given "
      "with `-D`, its points drawn per transaction; as many clients as connections above and as "
      "many threads as wrk has. They are a reference, not a ceiling: each pgbench thread is one "
      "client loop, and on some machines pgbench's own client is what runs out first, which its "
      "client CPU column shows." + pgbenchClientNote())
    w("")
    w("| statement | clients | transactions/s | mean latency ms | failed | pgbench client CPU "
      "| PostgreSQL's CPU s / 1k |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for kind, label in PG_KINDS:
        for c in (64, 256):
            r = pgFind("pgbench", kind, c)
            if r:
                w(f"| {label} | {c} | {num(r, 'rps'):,.0f} | {num(r, 'mean_us') / 1000:.2f} "
                  f"| {r.get('failed', '?')} | {clientCpu(r):.0f} % | {cpu1k(r, 'pg_cpu_s')} |")
    w("")

    w("Rows counted after each completion run, against the answers: tally's from its request "
      "log; the Node.js server writes none, so its 200s are those wrk counted, which stops "
      "counting at its deadline while up to one request per connection is still answered.")
    w("")
    for server, kind in (("tally-pg", "completeTask"), ("node", "completeTask"),
                         ("pgbench", "completeTask")):
        for c in (64, 256):
            r = pgFind(server, kind, c)
            if not r:
                continue
            added = int(num(r, "history_added"))
            if server == "tally-pg":
                ok = int(num(r, "log_200"))
                w(f"- tally at {c}: {added} rows added, {ok} answers 200 logged "
                  f"({'equal' if added == ok else 'DIFFER'}), {int(num(r, 'log_304'))} answers "
                  f"304, {int(num(r, 'log_total') - num(r, 'log_200') - num(r, 'log_304'))} "
                  "others.")
            elif server == "node":
                w(f"- Node.js at {c}: {added} rows added, {int(num(r, 's200'))} answers 200 "
                  f"counted by wrk, {int(num(r, 's304'))} answers 304, "
                  f"{int(num(r, 's5xx') + num(r, 'sother') + num(r, 's404') + num(r, 's406'))} "
                  "others.")
            else:
                w(f"- pgbench at {c}: {added} rows added, {int(num(r, 'requests'))} "
                  f"transactions, {r.get('failed', '?')} failed.")
    if "tally_pg_stderr_lines" in extras:
        w(f"- Failure reports on tally's standard error during these runs: "
          f"{extras['tally_pg_stderr_lines']} lines.")
    w("")

    goals = []
    for kind, label in PG_KINDS:
        for c in (64, 256):
            t, n = pgFind("tally-pg", kind, c), pgFind("node", kind, c)
            if t and n:
                q = rate(t) / rate(n)
                goals.append((f"{label} at {c} connections: at least 1.5x the Node.js cluster",
                              f"{q:.2f}x ({rate(t):,.0f} against {rate(n):,.0f} req/s)", q >= 1.5))
    t = pgFind("tally-pg", "completeTask", 256)
    if t:
        added, ok = int(num(t, "history_added")), int(num(t, "log_200"))
        n304 = int(num(t, "log_304"))
        goals.append(("256 concurrent completions: 0 answers 304 and rows equal to answers 200",
                      f"{n304} answers 304, {added} rows for {ok} answers 200",
                      n304 == 0 and added == ok))
    if goals:
        w("| target on PostgreSQL | measured | |")
        w("|---|---|---|")
        for text, value, ok in goals:
            w(f"| {text} | {value} | {'met' if ok else 'missed'} |")
        w("")
    return out


def splicePostgres(md, section):
    """The report with `section` in the place of its PostgreSQL section, or before its checks."""
    start = md.find("\n## On PostgreSQL\n")
    if start >= 0:
        end = md.find("\n## ", start + 1)
        return md[:start + 1] + section + md[end + 1:]
    at = md.index("\n## Checks\n")
    return md[:at + 1] + section + md[at + 1:]


if postgresOnly:
    section = postgresSection()
    if not section:
        sys.exit("report.py: no PostgreSQL runs in that folder")
    spliced = splicePostgres(open(mdPath).read(), "\n".join(section) + "\n")
    open(mdPath, "w").write(spliced)
    sys.exit(0)


names = ROUTES
expected = {"getTasks": "200", "loginRight": "200", "loginWrong": "404", "completeTask": "200",
            "mix": "200"}

md = []
w = md.append
w("# Benchmarks")
w("")
w("Written by `make bench` (bench/run.sh); every figure below comes from one run of it on the")
w("machine described here. Loopback only; every load run is bounded by wrk's `-d`.")
w("")
w("## Machine and settings")
w("")
w(f"- {machine.get('machine.cores')} cores ({machine.get('machine.cpu', '').replace('_', ' ')}), "
  f"{int(machine.get('machine.memory_kb', 0)) // 1024 // 1024} GiB, Linux "
  f"{machine.get('machine.kernel')}")
ctx = store.get("context", {})
w(f"- SQLite {ctx.get('sqlite_version', '?')} (thread-safe mode {ctx.get('sqlite_threadsafe', '?')}), "
  f"wrk {machine.get('machine.wrk')}, nginx {machine.get('machine.nginx')}")
w(f"- Fixture: {machine.get('settings.users')} users (unique index on name), "
  f"{machine.get('settings.activities')} activities; the /getTasks answer is "
  f"{machine.get('tally.getTasks_bytes')} bytes, the /login answer "
  f"{machine.get('tally.login_bytes')} bytes.")
w(f"- tally: Release build, `TALLY_MODE=release`, standard output (the request log) to a file. "
  f"Baseline: {baselineName(machine.get('baseline.name', '?').replace('_', ' '))}, the same settings; each "
  "figure of the two is taken back to back, on fresh starts, the one going first alternating, "
  "each start on a fresh copy of the fixture and with a fresh request log.")
w(f"- wrk: {machine.get('settings.wrk_threads')} threads (fewer when there are fewer connections), "
  f"{machine.get('settings.duration')} s a run, `--timeout 10s`, Lua scripts in bench/wrk/. "
  "The same settings drive nginx and tally." + (
      " The task list, the right login and the completions are taken in "
      f"{machine.get('settings.rounds')} rounds of {machine.get('settings.round_seconds')} s, "
      "the order of the servers turned round every round; their figures are summed over the "
      "rounds (latencies: the median of the rounds', peaks: the largest)."
      if int(machine.get("settings.rounds", "1")) > 1 else ""))
if "settings.cpus" in machine:
    w(f"- tally's threads on this machine: {machine['settings.cpus']} CPUs it may use, "
      f"{machine.get('settings.loops')} event loops, {machine.get('settings.readers')} database "
      f"readers and up to {machine.get('settings.spares')} spare readers beside the writer; "
      f"watching for work before sleeping {'on' if machine.get('settings.spin') == '1' else 'off'}.")
w(f"- Completion soak: 256 clients for {machine.get('settings.soak')} s. Idle run: "
  f"{extras.get('idle', machine.get('settings.idle'))} idle keep-alive connections held.")
if "machine.load_start" in machine:
    w(f"- Load average (1 min) when the run started: {machine['machine.load_start']}, when it "
      f"ended: {machine.get('machine.load_end')}. On a shared machine other work moves every "
      "figure; compare ratios taken close together rather than figures of different runs.")
w(f"- Total time of this run: {machine.get('timing.total_s')} s, of which building "
  f"{machine.get('timing.build_s')} s.")
w("")
w("How each figure is taken: requests per second and latency percentiles from wrk's own")
w("histogram (`done()` hook); statuses from tally's request-log lines of that run (exact, and")
w("free for wrk), and for the completion runs also counted in wrk's `response()` hook;")
w("peak resident memory is tally's VmHWM, reset before each run through /proc/PID/clear_refs;")
w("CPU seconds are the utime + stime delta of the server's processes in /proc; SQLite")
w("connections opened are counted by a preloaded shim (bench/open_counter.cc) that adds one")
w("to a shared counter on every `sqlite3_open_v2` call and changes nothing else. The wrk CPU")
w("column is wrk's user + system time as a share of its threads' capacity: near 100 % would")
w("mean the load generator, not the server, set the pace. Against nginx it comes close to")
w("that even with half the cores given to wrk (more threads only take cores from nginx), so")
w("nginx's figures are a lower bound on what HTTP costs here, and the ratios to them favour")
w("tally, never the other way round.")
w("")
w("## tally beside its ceilings")
w("")
w("HTTP ceiling: nginx returning tally's exact answer bytes with the same wrk settings, in the")
w("run taken beside tally's (see the ceilings below; for /completeTask, nginx's /login answer")
w("stands in: the HTTP work of a small POST). Database")
w("ceiling: tally's statement with tally's pragmas straight on SQLite, as many threads as")
w("connections, each thread on a connection of its own, prepared anew per operation; for")
w("/completeTask the raw single-connection commit rate, measured again just before and just")
w("after each completion run, whose ratio is taken against the mean of those two. The mix's")
w("ceilings are the weighted harmonic means of the routes' ceilings.")
w("")
w("| route | conns | req/s | vs baseline | vs HTTP ceiling | vs DB ceiling | p50 ms | p99 ms "
  "| p99.9 ms | non-2xx | peak RSS MB | CPU s / 1k req (vs baseline) | SQLite opens / 1k req "
  "| threads | wrk CPU |")
w("|---|---:|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for kind in names:
    for c in conns:
        r = find("tally", kind, c)
        if not r:
            continue
        rps = num(r, "rps")
        http, db = ceilings(kind, c)
        if kind == "completeTask":
            db = commitNear(r)
        non2xx = int(num(r, "log_total") - num(r, "log_200"))
        note = " (all 404, as asked)" if kind == "loginWrong" and int(num(r, "log_404")) == int(
            num(r, "log_total")) else ""
        b = find("baseline", kind, c)
        cpu = perThousand(r, num(r, "server_cpu_s"))
        w(f"| {names[kind]} | {c} | {rps:,.0f} | {fmtRatio(rps, num(b, 'rps'))} "
          f"| {fmtRatio(rps, http)} of {fmtRate(http)} "
          f"| {fmtRatio(rps, db)} of {fmtRate(db)} | {ms(r['p50_us'])} | {ms(r['p99_us'])} "
          f"| {ms(r['p999_us'])} | {non2xx}{note} | {num(r, 'rss_kb') / 1024:.1f} "
          f"| {cpu:.3f} ({fmtRatio(cpu, cpuPer1k(kind, c, 'baseline'))}) "
          f"| {perThousand(r, num(r, 'opens')):.1f} | {r.get('threads_after', '?')} "
          f"| {wrkCpu(r):.0f} % |")
idleRun = find("tally", "getTasks", 64, idle=extras.get("idle", "")) if "idle" in extras else None
for r in runs:
    if r["server"] == "tally" and "idle" in r:
        idleRun = r


def aloneBesideIdle(server):
    """The 64 clients without the idle connections, taken back to back with the run beside
    them; for an older results file, the reads' run of the same script."""
    alone = find(server, "getTasks", 64, idle_alone="1")
    return alone if alone else find(server, "getTasks", 64)


if idleRun:
    base = aloneBesideIdle("tally")
    rps = num(idleRun, "rps")
    w(f"| GET /getTasks, {idleRun['idle']} idle held | 64 | {rps:,.0f} | — "
      f"| {fmtRatio(rps, num(base, 'rps'))} of {num(base, 'rps'):,.0f} without them | — "
      f"| {ms(idleRun['p50_us'])} | {ms(idleRun['p99_us'])} | {ms(idleRun['p999_us'])} "
      f"| {int(num(idleRun, 'log_total') - num(idleRun, 'log_200'))} "
      f"| {max(num(idleRun, 'rss_kb'), num(idleRun, 'idle_setup_rss_kb')) / 1024:.1f} "
      f"| {perThousand(idleRun, num(idleRun, 'server_cpu_s')):.3f} "
      f"| {perThousand(idleRun, num(idleRun, 'opens')):.1f} | {idleRun.get('threads_after', '?')} "
      f"| {wrkCpu(idleRun):.0f} % |")
soakRun = next((r for r in runs if r.get("soak") == "1" and r["server"] == "tally"), None)
baseSoak = next((r for r in runs if r.get("soak") == "1" and r["server"] == "baseline"), None)
if soakRun:
    rps = num(soakRun, "rps")
    w(f"| POST /completeTask, {soakRun['seconds']} s soak | 256 | {rps:,.0f} "
      f"| {fmtRatio(rps, num(baseSoak, 'rps'))} | — "
      f"| {fmtRatio(rps, commitNear(soakRun))} of {fmtRate(commitNear(soakRun))} "
      f"| {ms(soakRun['p50_us'])} "
      f"| {ms(soakRun['p99_us'])} | {ms(soakRun['p999_us'])} "
      f"| {int(num(soakRun, 'log_total') - num(soakRun, 'log_200'))} "
      f"| {num(soakRun, 'rss_kb') / 1024:.1f} "
      f"| {perThousand(soakRun, num(soakRun, 'server_cpu_s')):.3f} "
      f"| {perThousand(soakRun, num(soakRun, 'opens')):.1f} | {soakRun.get('threads_after', '?')} "
      f"| {wrkCpu(soakRun):.0f} % |")
w("")
w(f"![Throughput and latency against connections]({os.path.basename(pngPath)})")
w("")

w("## The baseline")
w("")
w("| baseline | conns | req/s | p50 ms | p99 ms | p99.9 ms | non-2xx | peak RSS MB "
  "| CPU s / 1k req | SQLite opens / 1k req | threads | wrk CPU |")
w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for kind in names:
    for c in conns:
        r = find("baseline", kind, c)
        if not r:
            continue
        w(f"| {names[kind]} | {c} | {num(r, 'rps'):,.0f} | {ms(r['p50_us'])} | {ms(r['p99_us'])} "
          f"| {ms(r['p999_us'])} | {int(num(r, 'log_total') - num(r, 'log_200'))} "
          f"| {num(r, 'rss_kb') / 1024:.1f} | {perThousand(r, num(r, 'server_cpu_s')):.3f} "
          f"| {perThousand(r, num(r, 'opens')):.1f} | {r.get('threads_after', '?')} "
          f"| {wrkCpu(r):.0f} % |")
for r in runs:
    if r["server"] == "baseline" and ("idle" in r or "soak" in r):
        label = (f"GET /getTasks, {r['idle']} idle held" if "idle" in r
                 else f"POST /completeTask, {r['seconds']} s soak")
        w(f"| {label} | {r['conns']} | {num(r, 'rps'):,.0f} | {ms(r['p50_us'])} "
          f"| {ms(r['p99_us'])} | {ms(r['p999_us'])} "
          f"| {int(num(r, 'log_total') - num(r, 'log_200'))} | {num(r, 'rss_kb') / 1024:.1f} "
          f"| {perThousand(r, num(r, 'server_cpu_s')):.3f} | {perThousand(r, num(r, 'opens')):.1f} "
          f"| {r.get('threads_after', '?')} | {wrkCpu(r):.0f} % |")
w("")


def idleMemory(server):
    """(KiB per held connection while held, after / before, threads while held) or None."""
    before = num(extras, f"idle_rss_before_{server}")
    held = num(extras, f"idle_rss_held_{server}")
    after = num(extras, f"idle_rss_after_{server}")
    r = next((x for x in runs if x["server"] == server and "idle" in x), None)
    if not before or not r or not num(r, "idle"):
        return None
    warm = num(extras, f"idle_rss_warm_{server}")
    return ((held - before) / num(r, "idle"), after / before,
            int(num(extras, f"idle_threads_{server}")), before, held, after,
            after / warm if warm else None)


w("| idle connections held | resident memory before, held, after (MB) | KiB per held connection "
  "| after / before | after / after the short warm-up | threads while held |")
w("|---|---|---:|---:|---:|---:|")
for server in ("tally", "baseline"):
    m = idleMemory(server)
    if m:
        w(f"| {server} | {m[3] / 1024:.1f}, {m[4] / 1024:.1f}, {m[5] / 1024:.1f} | {m[0]:.2f} "
          f"| {m[1]:.2f} | {'—' if m[6] is None else f'{m[6]:.2f}'} | {m[2]} |")
w("")

w("## The ceilings")
w("")
w("| nginx | conns | req/s | p50 ms | p99 ms | p99.9 ms | CPU s / 1k req | wrk CPU "
  "| req/s beside tally | CPU s / 1k req | wrk CPU |")
w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for kind in ("getTasks", "loginRight"):
    for c in conns:
        r, near = find("nginx", kind, c), find("nginx", kind, c, beside="1")
        if r:
            besideCells = (f"| {num(near, 'rps'):,.0f} "
                           f"| {perThousand(near, num(near, 'server_cpu_s')):.3f} "
                           f"| {wrkCpu(near):.0f} % |") if near else "| — | — | — |"
            w(f"| {'GET /getTasks' if kind == 'getTasks' else 'POST /login'} | {c} "
              f"| {num(r, 'rps'):,.0f} | {ms(r['p50_us'])} | {ms(r['p99_us'])} "
              f"| {ms(r['p999_us'])} | {perThousand(r, num(r, 'server_cpu_s')):.3f} "
              f"| {wrkCpu(r):.0f} % {besideCells}")
w("")
w("The runs beside tally are taken in the reads, between tally's runs of the same route and")
w("connections and the baseline's; tally's ratios to nginx are taken of them.")
w("")
w("| database (Google Benchmark, bench/store_bench.cc) | threads | operations/s | failed "
  "| SQLite opens / 1k ops |")
w("|---|---:|---:|---:|---:|")
for name, b in ceil.items():
    base, _, threads = name.partition("/real_time/threads:")
    failed = b.get("failed")
    opens = b.get("opens_per_1k")
    w(f"| {base} | {threads} | {b.get('items_per_second', 0):,.0f} "
      f"| {'—' if failed is None else int(failed)} | {'—' if opens is None else f'{opens:.1f}'} |")
w("")
w("`sqlite/*`: raw SQLite, one connection per thread opened once. `store/*`: the same")
w("operations through tally's store::Handle and its pool (at most 2 idle connections), which")
w("is what the handlers call; its opens column is the pool's own count.")
w("")

md += postgresSection()

# Correctness and targets.
w("## Checks")
w("")
for r in runs:
    if r["server"] in PG_SERVERS or r["server"] == "nginx" or "history_added" not in r:
        continue
    added, logged = int(num(r, "history_added")), int(num(r, "log_200"))
    label = (f"{r['server']}: {names[r['kind']]} at {r['conns']}" +
             (" (soak)" if r.get("soak") else ""))
    wrk200 = f", wrk counted {int(num(r, 's200'))} answers 200" if r["kind"] == "completeTask" else ""
    # The mix's log also holds the 200s of task lists and logins; count completions only.
    if r["kind"] == "mix":
        w(f"- {label}: {added} history rows added; {int(num(r, 'log_304'))} answers 304.")
        continue
    verdict = "equal" if added == logged else "DIFFER"
    w(f"- {label}: {added} history rows added, {logged} answers 200 logged ({verdict}){wrk200}; "
      f"{int(num(r, 'log_304'))} answers 304.")
stepped = [r for r in runs if num(r, "clock_step_s") > 0.5]
if stepped:
    w("- **The wall clock was set during " +
      ", ".join(f"{r['server']} {names.get(r['kind'], r['kind'])} at {r['conns']}" for r in stepped) +
      "**: wrk times by it, so those runs' rates and latencies are not to be trusted.")
else:
    w("- The wall clock moved by at most 0.5 s against the monotonic clock in every wrk run "
      "(wrk times by it).")
if "crashed_during" in extras:
    w(f"- **tally ended by itself during {extras['crashed_during']}** (its standard error is "
      "kept in the build tree as bench-results/tally.stderr.txt); the runs after it are missing.")
w(f"- Failure reports on tally's standard error during the whole run: "
  f"{machine.get('tally.stderr_lines', '?')} lines.")
if idleRun:
    w(f"- Idle connections: {idleRun.get('idle')} opened, {idleRun.get('idle_answered')} answered, "
      f"{extras.get('idle_kept_tally', '?')} still open when released.")
pairs = []
for server in ("tally", "baseline"):
    held = next((x for x in runs if x["server"] == server and "idle" in x), None)
    alone = find(server, "getTasks", 64, idle_alone="1")
    if held and alone:
        pairs.append(f"{server} {fmtRatio(num(held, 'rps'), num(alone, 'rps'))} "
                     f"({num(held, 'rps'):,.0f} of {num(alone, 'rps'):,.0f} req/s)")
if pairs:
    w("- 64 clients beside the idle connections, against the same clients without them on a "
      f"fresh start taken back to back: {', '.join(pairs)}.")
w("")

targets = []


def target(text, value, ok):
    targets.append((text, value, "met" if ok else "missed"))


r64, ng64 = find("tally", "getTasks", 64), nginxRun("getTasks", 64)
l64, nl64 = find("tally", "loginRight", 64), nginxRun("loginRight", 64)
for kind, route in (("getTasks", "GET /getTasks"), ("loginRight", "POST /login")):
    for c in (64, 256):
        r, b, ng = find("tally", kind, c), find("baseline", kind, c), nginxRun(kind, c)
        if r and b:
            q = num(r, "rps") / num(b, "rps")
            target(f"{route} at {c} connections: at least 2x the baseline", f"{q:.2f}x", q >= 2)
        if r and ng:
            q = num(r, "rps") / num(ng, "rps")
            target(f"{route} at {c} connections: at least 0.4x nginx",
                   f"{q:.2f}x (wrk CPU {wrkCpu(ng):.0f} % against nginx)", q >= 0.4)
if r64:
    o = perThousand(r64, num(r64, "opens"))
    target("SQLite opens per 1,000 requests at 64 connections (GET /getTasks): under 5",
           f"{o:.1f}", o < 5)
for kind, route in (("getTasks", "GET /getTasks"), ("loginRight", "POST /login")):
    a, b = cpuPer1k(kind, 64), cpuPer1k(kind, 64, "baseline")
    if a and b:
        target(f"CPU per request at 64 connections ({route}): at most half the baseline's",
               f"{a:.3f} vs {b:.3f} CPU s / 1k = {a / b:.2f}x", a / b <= 0.5)
idleRun = next((x for x in runs if x["server"] == "tally" and "idle" in x), None)
m = idleMemory("tally")
if m:
    target(f"{idleRun['idle']} idle connections held: resident memory grows by at most 6 KiB "
           "each", f"{m[0]:.2f} KiB", m[0] <= 6)
    target("no thread per connection while they are held", f"{m[2]} threads", m[2] < 64)
    target("after they close, resident memory within 10 % of the start", f"{m[1]:.2f}x",
           m[1] <= 1.1)
if idleRun and aloneBesideIdle("tally"):
    q = num(idleRun, "rps") / num(aloneBesideIdle("tally"), "rps")
    target("with the idle connections held, 64 clients keep at least 0.8x their req/s",
           f"{q:.2f}x", q >= 0.8)
for kind, route in (("getTasks", "GET /getTasks"), ("loginRight", "POST /login")):
    r, b = find("tally", kind, 1), find("baseline", kind, 1)
    if r and b:
        target(f"{route} at 1 connection: p50 no worse than the baseline's",
               f"{ms(r['p50_us'])} ms vs {ms(b['p50_us'])} ms", num(r, "p50_us") <= num(b, "p50_us"))
if machine.get("settings.activities") == "1000":
    r, b = find("tally", "getTasks", 64), find("baseline", "getTasks", 64)
    if r and b:
        q = num(r, "rps") / num(b, "rps")
        target("the 1,000-activity list at 64 connections: at least 1.0x the baseline",
               f"{q:.2f}x", q >= 1.0)
for c in conns:
    r, b = find("tally", "completeTask", c), find("baseline", "completeTask", c)
    if r and b:
        q = num(r, "rps") / num(b, "rps")
        n304 = int(num(r, "log_304"))
        target(f"POST /completeTask at {c}: no worse than the baseline (0.95x allowed for noise), "
               "0 answers 304",
               f"{q:.2f}x, {n304} answers 304", q >= 0.95 and n304 == 0)
if soakRun:
    n304 = int(num(soakRun, "log_304"))
    target(f"no 304 among 256 concurrent completions over {soakRun['seconds']} s", f"{n304} answers 304",
           n304 == 0)
# Under a CPU limit: the same build held to q CPUs by a CFS quota and by affinity.
limited = [r for r in runs if "limit" in r]
if limited or any(k.startswith("quota_skipped_") for k in extras):
    w("## Under a CPU limit")
    w("")
    w("POST /login at 64 connections with tally in a cgroup of its own whose CFS quota allows q "
      "CPUs (a period of 100 ms), and the same build, started afresh just before or after, held "
      "to q cores by affinity (taskset); wrk itself runs on every core either way. The threads "
      "are those tally counts under each limit.")
    w("")
    w("| build | CPUs | limit | req/s | p50 ms | p99 ms | threads (loops, readers, spares, spin) "
      "| CPU s / 1k req |")
    w("|---|---:|---|---:|---:|---:|---|---:|")
    for r in limited:
        # The counts are this build's rules under the limit; the baseline has its own.
        counts = (f"{r.get('counted_loops', '?')}, {r.get('counted_readers', '?')}, "
                  f"{r.get('counted_spares', '?')}, {'on' if r.get('counted_spin') == '1' else 'off'}"
                  f" (of {r.get('counted_cpus', '?')} CPUs)" if r["server"] == "tally"
                  else f"its own ({r.get('threads_after', '?')} threads)")
        w(f"| {r['server']} | {r['limit_cpus']} | {'CFS quota' if r['limit'] == 'quota' else 'affinity'} "
          f"| {num(r, 'rps'):,.0f} | {ms(r['p50_us'])} | {ms(r['p99_us'])} | {counts} "
          f"| {perThousand(r, num(r, 'server_cpu_s')):.3f} |")
    for k, v in sorted(extras.items()):
        if k.startswith("quota_skipped_"):
            w(f"| | {k.rsplit('_', 1)[1]} | skipped: {v.replace('_', ' ')} | | | | | |")
    w("")
    for q in sorted({r["limit_cpus"] for r in limited}):
        a = find("tally", "loginRight", 64, limit="quota", limit_cpus=q)
        b = find("tally", "loginRight", 64, limit="affinity", limit_cpus=q)
        if a and b:
            rate = num(a, "rps") / num(b, "rps")
            tail = num(a, "p99_us") / num(b, "p99_us")
            target(f"POST /login at 64 connections under a CFS quota of {q} CPUs: at least 0.9x "
                   f"the req/s and at most 2x the p99 of {q} cores by affinity",
                   f"{rate:.2f}x, p99 {tail:.2f}x", rate >= 0.9 and tail <= 2)

w("## Targets")
w("")
w("| target | measured | |")
w("|---|---|---|")
for text, value, verdict in targets:
    w(f"| {text} | {value} | {verdict} |")
w("")

# What bounds each route, from the figures above.
w("## What bounds each route")
w("")


g64 = find("tally", "getTasks", 64)
if g64 and ng64:
    w(f"- **GET /getTasks**: at 64 connections tally spends {cpuPer1k('getTasks', 64):.3f} CPU s "
      f"per 1,000 requests (the baseline {cpuPer1k('getTasks', 64, 'baseline'):.3f}, nginx "
      f"{cpuPer1k('getTasks', 64, 'nginx'):.3f}) and opens "
      f"{perThousand(g64, num(g64, 'opens')):.1f} SQLite connections per 1,000 requests. The "
      "connections sit on a few event loops; each task list runs on one of 2-3 database "
      "readers, which take the waiting requests as a batch of up to 16 inside one read "
      "transaction, so that the file's locks and journal checks are paid once per batch, and "
      "hand the answers back to each loop with one wake-up per batch. What is left per request "
      "is compiling the query, copying the rows, rendering the JSON and the log line on the "
      "reader, and framing and writing the answer on the loop; the readers are what runs out "
      "first.")
if l64 and nl64:
    w(f"- **POST /login** takes the same path: {cpuPer1k('loginRight', 64):.3f} CPU s per 1,000 "
      f"requests (the baseline {cpuPer1k('loginRight', 64, 'baseline'):.3f}, nginx "
      f"{cpuPer1k('loginRight', 64, 'nginx'):.3f}); the body is framed on the loop as far as the "
      "decoder reads, and the lookup is prepared, bound, stepped once and finalized per request "
      "on the reader's connection. A wrong password takes the same path and the same "
      "comparison time.")
c64 = find("tally", "completeTask", 64)
if c64 and commitNear(c64):
    w(f"- **POST /completeTask** is bound by SQLite's commits: one writer at a time on the "
      f"rollback journal, each commit waiting for the disk; the raw rate from one connection is "
      f"{fmtRate(commitRate)} a second, while 64 threads each on its own connection reach only "
      f"{fmtRate(dbRate('sqlite/completeTask', 64))} (the busy handler's sleep-and-retry). "
      f"tally reaches {num(c64, 'rps') / commitNear(c64):.2f}x of the raw rate measured next to "
      "its run at 64 clients: its completions queue for its one writer, which takes RESERVED "
      "first and holds off tally's readers only while it commits. The disk's pace "
      "moves by up to twofold between minutes here, which is why each completion run is "
      "compared with a rate taken just before and after it.")
w("- **The mix** is bound by its completions: while one commits, the task lists and logins "
  "of other connections wait at the readers' gate for that commit alone. After each commit "
  "the reads under way have their turn, for up to twice as long as the commit held them off, "
  "before the writer takes the completions that came meanwhile as its next batch; they read "
  "beside the writer's RESERVED lock while it inserts.")
w("")

w("## Micro-benchmarks")
w("")
w("bench/*_bench.cc, `--benchmark_min_time=0.2`; CPU time per operation.")
w("")
w("| benchmark | ns / op | throughput |")
w("|---|---:|---:|")
for b in micro["benchmarks"]:
    rate = ""
    if "bytes_per_second" in b:
        rate = f"{b['bytes_per_second'] / 1e6:,.0f} MB/s"
    unit = {"ns": 1, "us": 1e3, "ms": 1e6}.get(b.get("time_unit", "ns"), 1)
    w(f"| {b['name']} | {b['cpu_time'] * unit:,.0f} | {rate} |")
w("")

# The figures of the headline and the plot, as the tables above give them.
figures = {"tally": {}, "nginx": {}, "db": {}}
for kind in names:
    for c in conns:
        r = find("tally", kind, c)
        if r:
            http, db = ceilings(kind, c)
            figures["tally"].setdefault(kind, {})[c] = {
                "rps": num(r, "rps"), "http": http,
                "db": commitNear(r) if kind == "completeTask" else db,
                "p50": num(r, "p50_us") / 1000, "p99": num(r, "p99_us") / 1000,
                "cpu": perThousand(r, num(r, "server_cpu_s"))}
for kind in ("getTasks", "loginRight"):
    for c in conns:
        r = nginxRun(kind, c)
        if r:
            figures["nginx"].setdefault(kind, {})[c] = {
                "rps": num(r, "rps"), "cpu": perThousand(r, num(r, "server_cpu_s"))}
for name, b in ceil.items():
    base, _, threads = name.partition("/real_time/threads:")
    figures["db"].setdefault(base, {})[int(threads)] = b.get("items_per_second", 0)

md[2:2] = headline(figures) + [""]
open(mdPath, "w").write("\n".join(md))
plot(figures, pngPath)
