#!/usr/bin/env python3
"""Clients without the key that hold every place they can on the web side at 127.0.0.1.

    hostile_clients.py PORT COUNT RENEW_SECONDS

Half of them connect and send nothing; the other half send a request without the key. Each
connection is renewed every RENEW_SECONDS, and after 200 ms when the server closes it.
Prints "ready" once every one has connected once; ends when its standard input closes, printing
the number of connections it made.
"""
import errno
import resource
import selectors
import socket
import sys
import time

port, count, renew = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
REQUEST = b"GET /api/halls HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

sel = selectors.DefaultSelector()
sel.register(sys.stdin, selectors.EVENT_READ, None)
made = 0
due = []  # (when, index) to connect


def connect(i):
    global made
    s = socket.socket()
    s.setblocking(False)
    err = s.connect_ex(("127.0.0.1", port))
    if err not in (0, errno.EINPROGRESS):
        s.close()
        due.append((time.monotonic() + 0.2, i))
        return
    made += 1
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [i, time.monotonic(), False])


for i in range(count):
    connect(i)
print("ready", flush=True)
while True:
    now = time.monotonic()
    for when, i in [d for d in due if d[0] <= now]:
        due.remove((when, i))
        connect(i)
    for key, mask in sel.select(timeout=0.02):
        if key.data is None:
            if not sys.stdin.readline():
                print(made, flush=True)
                sys.exit(0)
            continue
        s, (i, since, sent) = key.fileobj, key.data
        closed = False
        if mask & selectors.EVENT_WRITE and not sent:
            key.data[2] = True
            try:
                if i % 2:
                    s.send(REQUEST)
            except OSError:
                closed = True
            sel.modify(s, selectors.EVENT_READ, key.data)
        if mask & selectors.EVENT_READ:
            try:
                closed = not s.recv(65536) or closed
            except BlockingIOError:
                pass
            except OSError:
                closed = True
        if closed:
            sel.unregister(s)
            s.close()
            due.append((now + 0.2, i))
    for key in list(sel.get_map().values()):
        if key.data is not None and now - key.data[1] > renew:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            connect(key.data[0])
