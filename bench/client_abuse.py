#!/usr/bin/env python3
"""One client of bench/flood.sh that takes what it can of the server, from local addresses.

  client_abuse.py slow-bodies HOST PORT SECONDS FROM [CONNS]    (default 140 connections)
      each connection declares a 1 MiB body on POST /login and sends one byte every 4 s.
  client_abuse.py idle HOST PORT SECONDS FROM [CONNS]           (default 10200 connections)
      opens connections as fast as it can and sends nothing.
  client_abuse.py trickle-heads HOST PORT SECONDS FROM [CONNS]  (default 620 per address)
      each connection sends a request line and then one header byte every 2 s.
  client_abuse.py pipeline HOST PORT SECONDS FROM [CONNS]       (default 600 per address)
      each connection pipelines 200 GET /login and never reads an answer.
  client_abuse.py big-heads HOST PORT SECONDS FROM [CONNS]      (default 256 connections)
      each connection sends a head of up to 1 MiB that never ends, as fast as it can.
FROM is one address or several, comma-separated (the connections are spread over them in turn;
the three last modes count CONNS per address when not given). Connections the server closes are
opened again, at up to 1,000 a second.

Prints HELD (connections open at the end), OPENED (connections made) and CLOSED (closed by the
server)."""
import resource
import selectors
import socket
import sys
import time

PER_ADDRESS = {"trickle-heads": 620, "pipeline": 600}
BIG_HEAD = 1 << 20


def connect(host, port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.setblocking(False)
    s.connect_ex((host, port))
    return s


def first_bytes(mode):
    """What a connection sends once it is open, and what it sends on each beat after that."""
    if mode == "slow-bodies":
        return (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: 1048576\r\n\r\nu"), b"u"
    if mode == "trickle-heads":
        return b"GET /login HTTP/1.1\r\nHost: x\r\nX-Trickle: ", b"t"
    if mode == "pipeline":
        return b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n" * 200, b""
    if mode == "big-heads":
        return b"GET /login HTTP/1.1\r\nHost: x\r\nX-Big: " + b"h" * (BIG_HEAD - 64), b""
    return b"", b""


def main():
    mode, host, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    sources = sys.argv[5].split(",")
    if len(sys.argv) > 6:
        conns = int(sys.argv[6])
    elif mode in PER_ADDRESS:
        conns = PER_ADDRESS[mode] * len(sources)
    else:
        conns = {"slow-bodies": 140, "big-heads": 256}.get(mode, 10200)
    beat = {"slow-bodies": 4, "trickle-heads": 2}.get(mode)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    first, each_beat = first_bytes(mode)
    sel = selectors.DefaultSelector()
    opened = closed = 0
    live = {}  # socket -> what of its first bytes is still to go (None: not connected yet)
    quiet = set()  # pipeline: sockets whose requests are all out, no longer watched (never read)

    def open_one():
        nonlocal opened
        try:
            s = connect(host, port, sources[opened % len(sources)])
        except OSError:
            return False
        opened += 1
        live[s] = None
        sel.register(s, selectors.EVENT_WRITE if mode == "pipeline" else selectors.EVENT_READ | selectors.EVENT_WRITE)
        return True

    def drop(s):
        nonlocal closed
        closed += 1
        if s in quiet:
            quiet.discard(s)
        else:
            sel.unregister(s)
        del live[s]
        s.close()

    def send_rest(s):
        try:
            n = s.send(live[s])
        except BlockingIOError:
            return
        except OSError:
            return drop(s)
        live[s] = live[s][n:]
        if live[s]:
            return
        # All sent: from now on only what the server does matters.
        if mode == "pipeline":
            sel.unregister(s)
            quiet.add(s)
        else:
            sel.modify(s, selectors.EVENT_READ)

    start = time.monotonic()
    end = start + seconds
    next_beat = start + beat if beat else None
    next_look = start + 1
    while time.monotonic() < end:
        allowed = conns + 1000 * (time.monotonic() - start)  # then 1,000 new connections a second
        while len(live) < conns and opened < allowed and open_one():
            pass
        for key, ev in sel.select(timeout=0.05):
            s = key.fileobj
            if ev & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    drop(s)
                    continue
            if ev & selectors.EVENT_WRITE:
                if live[s] is None:
                    live[s] = first
                if live[s]:
                    send_rest(s)
                elif mode != "pipeline":
                    sel.modify(s, selectors.EVENT_READ)
        now = time.monotonic()
        if next_beat and now >= next_beat:
            next_beat += beat
            for s in [s for s, rest in live.items() if rest == b""]:
                try:
                    s.send(each_beat)
                except OSError:
                    drop(s)
        if quiet and now >= next_look:  # which of those the server has closed
            next_look = now + 1
            for s in list(quiet):
                info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)
                if info[0] != 1:  # TCP_ESTABLISHED
                    drop(s)
    print(f"HELD {len(live)}\nOPENED {opened}\nCLOSED {closed}")


if __name__ == "__main__":
    main()
