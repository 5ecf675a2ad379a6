#!/usr/bin/env python3
"""Loopback fixture for the HTTP tests: serves scripted byte pieces to one client.

Usage: http_piece_server.py SCRIPT
SCRIPT is a JSON file: {"pieces": ["<hex>", ...], "close": true}

With "mode": "request" it plays a server instead: for each entry of "responses" it reads one
request (head, then a body framed by Content-Length or chunked coding), appends the request's
bytes to the file "record" when given, and sends the entry's pieces, sleeping "pauses"[i] ms
before piece i. "slow_read": {"rcvbuf": bytes, "chunk": bytes, "pause_ms": ms} makes it read
requests slowly through a small receive buffer, so the client meets partial writes.
"connections": [{"responses": [...], "close": bool}, ...] serves several connections one after
the other (each served on its own thread), each with its own responses; the client connects by
itself. "tls": {"cert": path, "key": path} serves each connection behind TLS 1.2 with that
certificate chain and key. "bind": [address, port] listens there instead (a test in its own
network namespace may take a fixed port such as 127.0.0.2:443). A connection's "close_after_ms": n
closes it n ms after its last response, without reading on (a request that came meanwhile is left
unread: the client meets a reset or the end of the stream). "handshake_after_ms": n waits n ms
before the TLS handshake of that connection (a slow server).

With "mode": "udp" it answers UDP pings on its port: a datagram equal to "PING", 01 01 and the
"handshake" value (hex; the build's constant, given by the test) is answered by "reply":
"pong" (the matching pong), "short" (its first 15 bytes), "long" (the pong and 4 more bytes),
"echo" (the ping sent back) or "silent" (nothing). Other datagrams get no answer; "STOP" ends it.

With "mode": "socks4" it plays a SOCKS 4 proxy that never connects onward: it reads one request
(8 bytes, then the user id up to its 00), writes it to the file "record", then sends "pieces",
sleeping "pauses"[i] ms before piece i, and waits for the client to close.

Hostile scripts: a response with "read": "head" is sent as soon as the request's head is in
(its body is left unread, as a server refusing an upload does); "repeat_last": true sends the
last piece again and again until the client goes away (an endless head or body).
"tls": {"cert": path, "key": path} speaks TLS on the accepted connection; "close": "notify"
then ends with a TLS close_notify and leaves the TCP connection open.

Listens on 127.0.0.1 with a kernel-chosen port and prints the port on its first output line.
Accepts one connection; for each piece it waits for one byte from the client and then sends
the piece, so the client decides when the next bytes arrive. After the last piece it shuts its
sending side down when "close" is true (the client reads the end of the stream); it exits when
the client closes.
"""
import json
import socket
import ssl
import struct
import sys
import threading
import time


class Conn:
    def __init__(self, conn, slow):
        self.conn = conn
        self.buf = b""
        self.chunk = slow.get("chunk", 65536) if slow else 65536
        self.pause = slow.get("pause_ms", 0) / 1000.0 if slow else 0

    def fill(self):
        if self.pause:
            time.sleep(self.pause)
        data = self.conn.recv(self.chunk)
        if not data:
            raise EOFError()
        self.buf += data

    def until(self, marker):
        while marker not in self.buf:
            self.fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def accept_one(server):
    """Listens, prints the port and takes the one client."""
    server.listen(1)
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.settimeout(30)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def read_request(c, head_only=False):
    head = c.until(b"\r\n\r\n")
    if head_only:
        return head
    lines = head.decode("latin-1").split("\r\n")
    length, chunked = 0, False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
        if name.strip().lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    body = b""
    if chunked:
        while True:
            size_line = c.until(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                body += size_line
                while True:
                    line = c.until(b"\r\n")
                    body += line
                    if line == b"\r\n":
                        break
                break
            body += size_line + c.exactly(size + 2)
    else:
        body = c.exactly(length)
    return head + body


def serve_requests(script, server):
    slow = script.get("slow_read")
    if slow and slow.get("rcvbuf"):
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, slow["rcvbuf"])
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    # Each connection is served on its own thread, so a client may open the next one before it
    # closes the last.
    threads = []
    for entry in script.get("connections") or [script]:
        try:
            conn, _ = server.accept()
        except OSError:
            break
        t = threading.Thread(target=serve_connection, args=(script, entry, conn, slow))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


def serve_connection(script, entry, conn, slow):
    conn.settimeout(30)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if entry.get("handshake_after_ms"):
            time.sleep(entry["handshake_after_ms"] / 1000.0)
        conn = wrap_tls(conn, script)
        c = Conn(conn, slow)
        for response in entry["responses"]:
            head_only = response.get("read") == "head"
            request = read_request(c, head_only)
            if script.get("record"):
                with open(script["record"], "ab") as f:
                    f.write(request)
            pauses = response.get("pauses", [])
            pieces = [bytes.fromhex(p) for p in response["pieces"]]
            for i, piece in enumerate(pieces):
                if i < len(pauses) and pauses[i]:
                    time.sleep(pauses[i] / 1000.0)
                conn.sendall(piece)
            while response.get("repeat_last") and pieces:
                conn.sendall(pieces[-1])
            if head_only:
                # Closed with the body unread: a reset, also when the few bytes of a small body
                # came with the head (a plain close would then end the stream cleanly).
                time.sleep(0.2)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
        if "close_after_ms" in entry:
            time.sleep(entry["close_after_ms"] / 1000.0)
            return
        end(conn, entry)
    except (OSError, EOFError, ValueError):
        pass
    finally:
        conn.close()


def serve_socks4(script, server):
    conn = accept_one(server)
    c = Conn(conn, None)
    try:
        request = c.exactly(8)
        request += c.until(b"\x00")
        with open(script["record"], "wb") as f:
            f.write(request)
        pauses = script.get("pauses", [])
        for i, piece in enumerate(script["pieces"]):
            if i < len(pauses) and pauses[i]:
                time.sleep(pauses[i] / 1000.0)
            conn.sendall(bytes.fromhex(piece))
        while conn.recv(4096):
            pass
    except (OSError, EOFError):
        pass
    finally:
        conn.close()


def serve_udp(script):
    handshake = bytes.fromhex(script["handshake"])
    ping = b"PING\x01\x01" + handshake
    pong = b"PONG\x01\x01" + handshake
    answers = {"pong": pong, "short": pong[:15], "long": pong + b"more", "echo": ping, "silent": None}
    answer = answers[script["reply"]]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    server.settimeout(60)
    print(server.getsockname()[1], flush=True)
    try:
        while True:
            data, sender = server.recvfrom(2048)
            if data == b"STOP":
                return
            if data == ping and answer is not None:
                server.sendto(answer, sender)
    except OSError:
        pass
    finally:
        server.close()


def wrap_tls(conn, script):
    tls = script.get("tls")
    if not tls:
        return conn
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(tls["cert"], tls["key"])
    return context.wrap_socket(conn, server_side=True)


def end(conn, script):
    close = script.get("close", True)
    if close == "notify" and isinstance(conn, ssl.SSLSocket):
        plain = conn.unwrap()
        while plain.recv(4096):
            pass
        return
    if close:
        conn.shutdown(socket.SHUT_WR)
    while conn.recv(4096):
        pass


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    if script.get("mode") == "udp":
        serve_udp(script)
        return
    if script.get("mode") in ("request", "socks4"):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        host, port = script.get("bind", ["127.0.0.1", 0])
        server.bind((host, port))
        server.settimeout(30)
        if script["mode"] == "request":
            serve_requests(script, server)
        else:
            serve_socks4(script, server)
        return
    pieces = [bytes.fromhex(p) for p in script["pieces"]]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.settimeout(30)
    conn = accept_one(server)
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
