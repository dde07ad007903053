#!/usr/bin/env python3
# bench/answers.py
# Asks a server on 127.0.0.1 the routes' cases of the benchmark and writes each answer to a
# folder, one file a case: the status, the headers a client reads (the content type, whether a
# date was sent) and the body bytes; not the framing, a length or chunks. A second form compares two such folders and
# fails, naming every case that differs, unless they hold the same bytes.
#
#   answers.py ask <port> <folder>
#   answers.py compare <folder A> <name A> <folder B> <name B>
import http.client
import os
import sys

# (file, method, path, body): the fixture's first user, its password wrong, bodies that do not
# decode, a completion and a path no route serves.
CASES = [
    ("getTasks", "GET", "/getTasks", None),
    ("loginRight", "POST", "/login", b'{"name":"user0000","password":"pw-0000"}'),
    ("loginMember", "POST", "/login", b'{"name":"user0001","password":"pw-0001"}'),
    ("loginWrong", "POST", "/login", b'{"name":"user0000","password":"pw+0000"}'),
    ("loginUnknown", "POST", "/login", b'{"name":"nobody <&>","password":"x\\ty"}'),
    ("loginNotJson", "POST", "/login", b'{"name":'),
    ("loginWrongType", "POST", "/login", b'{"name":5,"password":"pw-0000"}'),
    ("completeTask", "POST", "/completeTask",
     b'{"uid":"u0000","tid":"t0","time":"2024-05-01T10:00:00Z","pointsGained":5}'),
    ("completeNull", "POST", "/completeTask", b'null'),
    ("completeWrongType", "POST", "/completeTask", b'{"uid":"u0000","pointsGained":"5"}'),
    ("notFound", "GET", "/nope", None),
]


def ask(port, folder):
    os.makedirs(folder, exist_ok=True)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for name, method, path, body in CASES:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        head = [f"status {r.status}",
                f"content-type {r.getheader('Content-Type', '(none)')}",
                f"date {'sent' if r.getheader('Date') else 'none'}"]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(("\n".join(head) + "\n\n").encode() + data)


def compare(a, nameA, b, nameB):
    differ = []
    for name, *_ in CASES:
        x = open(os.path.join(a, name), "rb").read()
        y = open(os.path.join(b, name), "rb").read()
        if x != y:
            differ.append(name)
            sys.stderr.write(f"--- {nameA} {name}\n{x.decode(errors='replace')}\n"
                             f"+++ {nameB} {name}\n{y.decode(errors='replace')}\n")
    if differ:
        sys.exit(f"{nameA} and {nameB} answer differently: {', '.join(differ)}")


if sys.argv[1] == "ask":
    ask(int(sys.argv[2]), sys.argv[3])
elif sys.argv[1] == "compare":
    compare(*sys.argv[2:6])
else:
    sys.exit("usage: answers.py ask <port> <folder> | compare <a> <name a> <b> <name b>")
