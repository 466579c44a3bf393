#!/usr/bin/env python3
"""A crowd on the web side over TLS, from many loopback addresses (127.0.0.2 and up are all the
loopback interface on Linux), connecting to the server at 127.0.0.1.

    crowd_clients.py PORT KEY ADDRESSES HALF IDLE WRONG STREAMS [PAUSE [HANDSHAKES WRONGSTREAMS [BACK]]]

From each of ADDRESSES source addresses: HALF connections that send half a head and wait, IDLE
connections that say nothing (not even their TLS handshake), WRONG clients that ask with a wrong
key over and over on a new connection each time (PAUSE seconds apart, 0 by default), STREAMS live
streams with the right key (as a page does: back 2 s after the server closes one), HANDSHAKES
connections that send half their TLS hello and wait, and WRONGSTREAMS that ask for the live
stream with a wrong key over and over. Each held connection comes back BACK seconds (0.2 by
default) after the server closes it. Prints "ready" once every one has connected once; ends when its standard input
closes, printing the number of connections it made and the wrong-key answers it got.
"""
import asyncio
import os
import resource
import ssl
import sys

port, key = int(sys.argv[1]), sys.argv[2]
addresses, half, idle, wrong, streams = (int(a) for a in sys.argv[3:8])
pause = float(sys.argv[8]) if len(sys.argv) > 8 else 0.0
handshakes = int(sys.argv[9]) if len(sys.argv) > 9 else 0
wrong_streams = int(sys.argv[10]) if len(sys.argv) > 10 else 0
back = float(sys.argv[11]) if len(sys.argv) > 11 else 0.2
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
made = 0
refused = 0
started = 0
total = addresses * (half + idle + wrong + streams + handshakes + wrong_streams)


def client_hello():
    """The first flight of a TLS client, as a real one sends it."""
    bio_in, bio_out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(bio_in, bio_out)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return bio_out.read()


half_hello = client_hello()
half_hello = half_hello[:len(half_hello) // 2]


def source(i):
    return "127.0.0.%d" % (2 + i % addresses)


async def opened(i, tls):
    global made, started
    try:
        r, w = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, ssl=context if tls else None,
                                    local_addr=(source(i), 0)), 30)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        return None, None
    made += 1
    return r, w


async def until_closed(r):
    try:
        while await r.read(65536):
            pass
    except (OSError, ssl.SSLError, asyncio.TimeoutError):
        pass


def close(w):
    try:
        w.close()
    except (OSError, ssl.SSLError):
        pass


async def holder(i, tls, say, pause):
    global started
    once = False
    while True:
        r, w = await opened(i, tls)
        if not once:
            once = True
            started += 1
        if w is not None:
            try:
                if say:
                    w.write(say)
                    await w.drain()
            except (OSError, ssl.SSLError):
                pass
            await until_closed(r)
            close(w)
        await asyncio.sleep(pause)


async def asker(i, path=b"/api/halls", pause=pause):
    global started, refused
    once = False
    # Spread over one pause.
    await asyncio.sleep(pause * (i % 997) / 997)
    while True:
        r, w = await opened(i, True)
        if not once:
            once = True
            started += 1
        if w is None:
            await asyncio.sleep(0.2)
            continue
        try:
            w.write(b"GET " + path + b"?key=wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            await w.drain()
            got = await asyncio.wait_for(r.read(65536), 30)
            refused += got.startswith(b"HTTP/1.1 401")
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
        close(w)
        await asyncio.sleep(pause)


async def main():
    loop = asyncio.get_running_loop()
    tasks = []
    n = 0
    for _ in range(half):
        for a in range(addresses):
            tasks.append(asyncio.create_task(holder(n, True, b"GET /api/halls HTTP/1.1\r\nHost: 127", back)))
            n += 1
    for _ in range(idle):
        for a in range(addresses):
            tasks.append(asyncio.create_task(holder(n, False, b"", back)))
            n += 1
    for _ in range(handshakes):
        for a in range(addresses):
            tasks.append(asyncio.create_task(holder(n, False, half_hello, back)))
            n += 1
    for _ in range(wrong_streams):
        for a in range(addresses):
            tasks.append(asyncio.create_task(asker(n, b"/events", back)))
            n += 1
    for _ in range(streams):
        for a in range(addresses):
            say = ("GET /events?key=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % key).encode()
            tasks.append(asyncio.create_task(holder(n, True, say, 2.0)))
            n += 1
    for _ in range(wrong):
        for a in range(addresses):
            tasks.append(asyncio.create_task(asker(n)))
            n += 1
    while started < total:
        await asyncio.sleep(0.05)
    print("ready", flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    print(made, refused, flush=True)
    os._exit(0)   # without closing every connection politely


asyncio.run(main())
