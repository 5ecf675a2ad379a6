#!/usr/bin/env python3
"""Loopback fixture for the HTTP tests: serves scripted byte pieces to one client.

Usage: http_piece_server.py SCRIPT
SCRIPT is a JSON file: {"pieces": ["<hex>", ...], "close": true}

Listens on 127.0.0.1 with a kernel-chosen port and prints the port on its first output line.
Accepts one connection; for each piece it waits for one byte from the client and then sends
the piece, so the client decides when the next bytes arrive. After the last piece it shuts its
sending side down when "close" is true (the client reads the end of the stream); it exits when
the client closes.
"""
import json
import socket
import sys


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    pieces = [bytes.fromhex(p) for p in script["pieces"]]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(30)
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.settimeout(30)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        for piece in pieces:
            if not conn.recv(1):
                return
            conn.sendall(piece)
        if script.get("close", True):
            conn.shutdown(socket.SHUT_WR)
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


if __name__ == "__main__":
    main()
