#!/usr/bin/env python3
"""Loopback TLS 1.2 fixture for the TLS stage and filter tests: a server on Python's ssl module
over memory BIOs, so the test decides how its records are cut into TCP writes.

Usage: tls_fixture_server.py MODE CERT KEY

Listens on 127.0.0.1 with a kernel-chosen port, prints the port on its first output line and
serves one client. Modes:
  record-after-finished  sends its last handshake flight (ChangeCipherSpec, Finished) and a first
                         application record "first record: " + 200 x "R" in one write, then
                         echoes every application record back until the client closes.
  record-and-close       sends its last handshake flight, the same first record and its
                         close-notify alert in one write, then waits for the client to close.
  close-after-finished   sends its last handshake flight and its close-notify alert in one write,
                         then waits for the client to close.
  split-record           after the handshake, waits for one application record, then sends the
                         first 3 bytes of a record holding "hello"; the rest follows once the
                         client has sent another application record.
  close-then-junk        after the handshake, waits for one application record, then sends its
                         close-notify alert and the bytes "junk after close" in one write.
  close-in-handshake     reads the ClientHello and closes.
  plain-garbage          reads the ClientHello and answers with an HTTP/1.1 400 response.
Every wait gives up after 30 s; the server exits when the client closes.
"""
import socket
import ssl
import sys


def main():
    mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        serve(conn, mode, cert, key)
    except (OSError, EOFError, ssl.SSLError):
        pass
    conn.close()


def receive(conn):
    data = conn.recv(65536)
    if not data:
        raise EOFError()
    return data


def serve(conn, mode, cert, key):
    if mode in ("close-in-handshake", "plain-garbage"):
        receive(conn)
        if mode == "plain-garbage":
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            while receive(conn):
                pass
        return

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pending = outgoing.read()
            if pending:
                conn.sendall(pending)
            incoming.write(receive(conn))
    last_flight = outgoing.read()

    def next_plain():
        while True:
            try:
                return tls.read(65536)
            except ssl.SSLWantReadError:
                incoming.write(receive(conn))

    if mode == "record-after-finished":
        tls.write(b"first record: " + b"R" * 200)
        conn.sendall(last_flight + outgoing.read())
        while True:
            data = next_plain()
            if not data:
                return
            tls.write(data)
            conn.sendall(outgoing.read())
    elif mode in ("record-and-close", "close-after-finished"):
        if mode == "record-and-close":
            tls.write(b"first record: " + b"R" * 200)
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        conn.sendall(last_flight + outgoing.read())
        while receive(conn):
            pass
    elif mode == "split-record":
        conn.sendall(last_flight)
        next_plain()
        tls.write(b"hello")
        record = outgoing.read()
        conn.sendall(record[:3])
        next_plain()
        conn.sendall(record[3:])
        while receive(conn):
            pass
    elif mode == "close-then-junk":
        conn.sendall(last_flight)
        next_plain()
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        conn.sendall(outgoing.read() + b"junk after close")
        while receive(conn):
            pass


if __name__ == "__main__":
    main()
