#!/usr/bin/env python3
"""One client of bench/flood.sh that takes what it can of the server, from local addresses.

  client_abuse.py slow-bodies HOST PORT SECONDS FROM [CONNS]   (default 140 connections)
      each connection declares a 1 MiB body on POST /login and sends one byte every 4 s.
  client_abuse.py idle HOST PORT SECONDS FROM [CONNS]          (default 10200 connections)
      opens connections as fast as it can and sends nothing.
FROM is one address or several, comma-separated (the connections are spread over them in turn).
Connections the server closes are opened again, at up to 1,000 a second.

Prints HELD (connections open at the end), OPENED (connections made) and CLOSED (closed by the
server)."""
import resource
import selectors
import socket
import sys
import time


def connect(host, port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.setblocking(False)
    s.connect_ex((host, port))
    return s


def main():
    mode, host, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    sources = sys.argv[5].split(",")
    conns = int(sys.argv[6]) if len(sys.argv) > 6 else (140 if mode == "slow-bodies" else 10200)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    header = b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" \
             b"Content-Length: 1048576\r\n\r\n"
    sel = selectors.DefaultSelector()
    opened = closed = 0
    live = {}  # socket -> whether its header went out

    def open_one():
        nonlocal opened
        try:
            s = connect(host, port, sources[opened % len(sources)])
        except OSError:
            return False
        opened += 1
        live[s] = False
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        return True

    def drop(s):
        nonlocal closed
        closed += 1
        sel.unregister(s)
        del live[s]
        s.close()

    start = time.monotonic()
    end = start + seconds
    next_byte = start + 4
    while time.monotonic() < end:
        allowed = conns + 1000 * (time.monotonic() - start)  # then 1,000 new connections a second
        while len(live) < conns and opened < allowed and open_one():
            pass
        for key, ev in sel.select(timeout=0.05):
            s = key.fileobj
            if ev & selectors.EVENT_READ:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    drop(s)
                    continue
            if ev & selectors.EVENT_WRITE and not live[s]:
                live[s] = True
                sel.modify(s, selectors.EVENT_READ)
                if mode == "slow-bodies":
                    try:
                        s.send(header + b"u")
                    except OSError:
                        drop(s)
        if mode == "slow-bodies" and time.monotonic() >= next_byte:
            next_byte += 4
            for s in [s for s, sent in live.items() if sent]:
                try:
                    s.send(b"u")
                except OSError:
                    drop(s)
    print(f"HELD {len(live)}\nOPENED {opened}\nCLOSED {closed}")


if __name__ == "__main__":
    main()
