#!/usr/bin/env python3
"""Loopback fixture for the fast fail-over tests: a scripted peer of the "ffo" handshake.

Usage: ffo_server.py SCRIPT
SCRIPT is a JSON file: {"record": "<folder>", "connections": [<entry>, ...],
                        "host": "127.0.0.1", "port": 0}

Listens on "host" (a loopback address) and "port" (0: a kernel-chosen one) and prints the port
on its first output line; a UDP datagram "STOP" to the same address and port ends it (it also
ends when its parent goes away). The
n-th accepted connection plays connections[n] (the last entry for all later ones), each on its
own thread. Every byte a connection sends is appended to "<record>/conn-<n>.bin" as it arrives.

An entry:
  "read_request": true   first read up to the request's empty line (CR LF CR LF);
  "answer": [hex, ...]   then send these pieces, sleeping "pauses"[i] ms before piece i
                         (no pieces: the server never answers);
  "trailing": hex        bytes sent right behind the last piece, in the same segment;
  "then":                what follows the answer (default "open"):
     "open"    stay open and echo every whole 4-byte unit (see "echo");
     "hold"    stay open, read and record, send nothing;
     "close"   close the sending side; the FIN rides in the answer's segment;
     "flood"   send bytes without end: a burst of 192 KiB right behind the answer, then
               64 KiB every 200 ms.
  "echo": how "open" echoes the units (all optional):
     "corrupt": [k, ...]  units k (0-based) go back with 41 43 in place of their marker;
     "drop_from": k       units k and later are not echoed;
     "drop": [k, ...]     these units are not echoed;
     "delay_ms": ms       each echo waits this long;
     "close_after": k     after echoing k units the server closes the connection.
  "send": [{"after": k, "pieces": [hex, ...], "pauses": [ms, ...]}]
                         once k units have arrived, send these pieces (before any echo of unit k).
"""
import json
import os
import socket
import sys
import threading
import time

FLOOD_CHUNK = b"\x5a" * 65536


def record(path, data):
    with open(path, "ab") as f:
        f.write(data)


def set_cork(conn, on):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1 if on else 0)


def send_answer(conn, entry):
    pieces = [bytes.fromhex(p) for p in entry.get("answer", [])]
    pauses = entry.get("pauses", [])
    trailing = bytes.fromhex(entry.get("trailing", ""))
    then = entry.get("then", "open")
    burst = b""
    if then == "flood":
        # A burst of three client windows, taken whole by the send buffer in one quick call: what
        # the client's window does not take waits in the kernel, and each window the client opens
        # is refilled within its own read (this thread no longer holds the socket by then).
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        burst = b"\x5a" * (192 << 10)
    for i, piece in enumerate(pieces):
        if i < len(pauses) and pauses[i]:
            time.sleep(pauses[i] / 1000.0)
        last = i == len(pieces) - 1
        if not last:
            conn.sendall(piece)
            continue
        # The last piece, the trailing bytes and what "then" adds leave together.
        set_cork(conn, True)
        conn.sendall(piece + trailing)
        if then == "close":
            conn.shutdown(socket.SHUT_WR)
        elif then == "flood":
            conn.sendall(burst)
        set_cork(conn, False)
    if not pieces and then == "close":
        conn.shutdown(socket.SHUT_WR)


def echo_units(conn, entry, pending, path):
    echo = entry.get("echo", {})
    corrupt = set(echo.get("corrupt", []))
    drop = set(echo.get("drop", []))
    drop_from = echo.get("drop_from")
    delay = echo.get("delay_ms", 0) / 1000.0
    close_after = echo.get("close_after")
    sends = sorted(entry.get("send", []), key=lambda s: s.get("after", 0))
    units = 0
    echoed = 0
    buf = pending
    while True:
        while sends and sends[0].get("after", 0) <= units:
            step = sends.pop(0)
            pauses = step.get("pauses", [])
            for i, piece in enumerate(step.get("pieces", [])):
                if i < len(pauses) and pauses[i]:
                    time.sleep(pauses[i] / 1000.0)
                conn.sendall(bytes.fromhex(piece))
        if len(buf) >= 4:
            unit, buf = buf[:4], buf[4:]
            k = units
            units += 1
            if k in drop or (drop_from is not None and k >= drop_from):
                continue
            if k in corrupt:
                unit = b"\x41\x43" + unit[2:]
            if delay:
                time.sleep(delay)
            conn.sendall(unit)
            echoed += 1
            if close_after is not None and echoed >= close_after:
                conn.shutdown(socket.SHUT_WR)
                drain(conn, path)
                return
            continue
        data = conn.recv(65536)
        if not data:
            return
        record(path, data)
        buf += data


def drain(conn, path):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        record(path, data)


def serve(conn, entry, path):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        open(path, "ab").close()
        buf = b""
        if entry.get("read_request", True):
            while b"\r\n\r\n" not in buf:
                data = conn.recv(4096)
                if not data:
                    return
                record(path, data)
                buf += data
            buf = buf[buf.index(b"\r\n\r\n") + 4:]
        send_answer(conn, entry)
        then = entry.get("then", "open")
        if not entry.get("answer"):
            then = "hold" if then == "open" else then
        if then == "flood":
            while True:
                time.sleep(0.2)
                conn.sendall(FLOOD_CHUNK)
        elif then == "open":
            echo_units(conn, entry, buf, path)
        else:
            drain(conn, path)
    except OSError:
        pass
    finally:
        conn.close()


def accept_loop(server, script):
    entries = script["connections"]
    folder = script["record"]
    n = 0
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        entry = entries[min(n, len(entries) - 1)]
        path = os.path.join(folder, "conn-%d.bin" % n)
        n += 1
        threading.Thread(target=serve, args=(conn, entry, path), daemon=True).start()


def bind_pair(host, fixed):
    """A TCP listener and a UDP socket on the same loopback address and port."""
    for _ in range(50):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((host, fixed))
        port = server.getsockname()[1]
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            control.bind((host, port))
        except OSError:
            server.close()
            control.close()
            continue
        return server, control
    raise OSError("no port pair")


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    server, control = bind_pair(script.get("host", "127.0.0.1"), script.get("port", 0))
    server.listen(128)
    parent = os.getppid()
    threading.Thread(target=accept_loop, args=(server, script), daemon=True).start()
    print(server.getsockname()[1], flush=True)
    control.settimeout(1)
    started = time.monotonic()
    while time.monotonic() - started < 900 and os.getppid() == parent:
        try:
            data, _ = control.recvfrom(64)
        except socket.timeout:
            continue
        if data == b"STOP":
            break
    os._exit(0)


if __name__ == "__main__":
    main()
