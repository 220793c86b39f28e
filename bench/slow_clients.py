#!/usr/bin/env python3
"""Holds many slow or idle HTTP/1.1 connections from one source address.

  slow_clients.py --port P [--source 127.0.0.2] [--count 1000]
                  [--mode idle|slow] [--seconds 14] [--every 3]

idle: each connection makes one keep-alive request, reads the answer and then
      stays open without sending anything.
slow: each connection trickles a request head, one byte every `--every`
      seconds, and never finishes it.

Prints "ready" once every connection was tried, and at the end how many the
server accepted, refused (closed before or right after the first bytes) and
still held. Loopback only; bounded in count and time.
"""
import argparse
import errno
import selectors
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--source", default="127.0.0.2")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--mode", choices=["idle", "slow"], default="idle")
    ap.add_argument("--seconds", type=float, default=14.0)
    ap.add_argument("--every", type=float, default=3.0)
    args = ap.parse_args()
    if not args.host.startswith("127.") or not args.source.startswith("127."):
        sys.exit("loopback addresses only")
    count = min(args.count, 5000)

    head = (f"GET /api/v1/health HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
            "User-Agent: slow-client\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> bytes of the head sent so far (slow) or answer seen (idle)
    failed_connect = 0
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(2.0)
        try:
            s.bind((args.source, 0))
            s.connect((args.host, args.port))
        except OSError:
            failed_connect += 1
            s.close()
            continue
        s.setblocking(False)
        if args.mode == "idle":
            try:
                s.send(head)
            except OSError:
                failed_connect += 1
                s.close()
                continue
            conns[s] = 0
        else:
            conns[s] = 0
        sel.register(s, selectors.EVENT_READ)
    print("ready", flush=True)

    closed_by_server = 0
    answered = 0
    until = time.monotonic() + args.seconds
    next_trickle = time.monotonic()
    while time.monotonic() < until and conns:
        now = time.monotonic()
        if args.mode == "slow" and now >= next_trickle:
            for s in list(conns):
                pos = conns[s]
                if pos >= len(head) - 4:
                    continue  # never finish the head
                try:
                    s.send(head[pos:pos + 1])
                    conns[s] = pos + 1
                except OSError as e:
                    if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                        continue
                    sel.unregister(s)
                    s.close()
                    del conns[s]
                    closed_by_server += 1
            next_trickle = now + args.every
        timeout = max(0.0, min(until, next_trickle if args.mode == "slow" else until) - now)
        for key, _ in sel.select(timeout=min(timeout, 0.5)):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                if args.mode == "idle" and conns[s] == 0:
                    conns[s] = 1
                    answered += 1
                continue
            sel.unregister(s)
            s.close()
            del conns[s]
            closed_by_server += 1
    held = len(conns)
    for s in list(conns):
        s.close()
    print(f"mode={args.mode} tried={count} connect_failed={failed_connect} "
          f"answered={answered} closed_by_server={closed_by_server} held_at_end={held}",
          flush=True)


if __name__ == "__main__":
    main()
