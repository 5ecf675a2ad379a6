#!/usr/bin/env python3
"""Scripted WebSocket server for the client-conformance table tests: the server side of the
Autobahn testsuite's client cases in sections 1 to 7, 9 (messages up to 1 MiB) and 10, written
from the cases' published descriptions, and answers to the opening handshake in variants.
Frames are made and read here byte by byte, so the server can send what no library would.

Usage:
  websocket_script_server.py --list FILE
      writes one line per case, "<id> text|binary clean|fail" (the data type the client reads
      and echoes in, and whether the case ends in a close or the client failing the
      connection), and ends.
  websocket_script_server.py [--record FILE] [--timeout S] [CERT KEY]
      listens on 127.0.0.1 with a kernel-chosen port (TLS when CERT and KEY are given), prints
      the port on its first output line, and serves until a datagram "STOP" reaches the same
      port on UDP, or S seconds (120 unless given) have passed.
  websocket_script_server.py --client URL CA VARIANT...
      python3-websockets' own client (no extensions offered, sub-protocol "chat") connects to
      URL + VARIANT for each variant and prints "<variant> ok" or "<variant> refused".

Request paths:
  /case/<id>      runs the case; the record gets "<id> ok" or "<id> FAIL <why>".
  /hs/<variant>   answers the handshake as the variant says and closes with 1000 once open;
                  the record gets "hs <variant> <Host value>". Variants: HANDSHAKES below.

A case is a script (what the server sends) and a rule (what a conforming client must do): the
client echoes every message in its data type; "clean" cases end with the server's close 1000
(unless the script closed) answered by one of the allowed codes; "fail" cases end with the
client failing the connection: its own close frame with one of the allowed codes, sent before
the server closes. Echoes and pongs must be exactly the ones listed, in order.
"""
import asyncio
import base64
import hashlib
import socket
import ssl
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# How long the server waits for what the client owes: echoes and pongs, its close. The close's
# wait ends when it comes, and leaves room for a sanitizer build on busy cores, where a client's
# close behind a 256 KiB echo over TLS took over 3 s.
EXPECT_WAIT = 4.0
CLOSE_WAIT = 10.0


def frame(opcode, payload=b"", fin=True, rsv=0):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def close_frame(code=None, reason=b"", rsv=0):
    payload = b"" if code is None else struct.pack("!H", code) + reason
    return frame(8, payload, rsv=rsv)


def unmask(key, data):
    n = len(data)
    if n == 0:
        return b""
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


class Conn:
    """One client connection after the handshake: sends the script, records what comes back."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.messages = []  # (opcode, payload) whole messages of the client
        self.pongs = []
        self.close = None  # (code or 1005 when none, reason)
        self.eof = False
        self.problem = None  # a frame no client may send
        self.closed_by_server = False
        self.changed = asyncio.Event()

    async def send(self, data, chop=None, delay=0.0):
        if chop is None:
            self.writer.write(data)
            await self.writer.drain()
            return
        for i in range(0, len(data), chop):
            self.writer.write(data[i:i + chop])
            await self.writer.drain()
            if delay:
                await asyncio.sleep(delay)

    async def send_frames(self, frames, mode="one", delay=0.01):
        """mode one: all frames in one write; frame: a write per frame with a pause after each;
        octet: the bytes one by one."""
        if mode == "one":
            await self.send(b"".join(frames))
        elif mode == "frame":
            for f in frames:
                await self.send(f)
                await asyncio.sleep(delay)
        else:
            await self.send(b"".join(frames), chop=1)

    async def server_close(self, code=1000, reason=b""):
        self.closed_by_server = True
        try:
            await self.send(close_frame(code, reason))
        except (ConnectionError, ssl.SSLError, OSError):
            pass  # the client's end came first

    async def read_loop(self):
        partial = None
        try:
            while True:
                head = await self.reader.readexactly(2)
                opcode = head[0] & 0x0F
                fin = bool(head[0] & 0x80)
                if head[0] & 0x70:
                    self.problem = "reserved bits set"
                if not head[1] & 0x80:
                    self.problem = "unmasked frame"
                n = head[1] & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                key = await self.reader.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
                payload = unmask(key, await self.reader.readexactly(n))
                if self.close is not None:
                    self.problem = "frame after its close (opcode %d)" % opcode
                if opcode in (1, 2):
                    if partial is not None:
                        self.problem = "new message inside a fragmented one"
                    partial = [opcode, bytearray(payload)]
                elif opcode == 0:
                    if partial is None:
                        self.problem = "continuation without a message"
                    else:
                        partial[1] += payload
                elif opcode == 8:
                    if len(payload) >= 2:
                        self.close = (struct.unpack("!H", payload[:2])[0], payload[2:])
                    else:
                        self.close = (1005, b"")
                elif opcode == 10:
                    self.pongs.append(payload)
                elif opcode != 9:
                    self.problem = "opcode %d" % opcode
                if opcode in (0, 1, 2) and fin and partial is not None:
                    self.messages.append((partial[0], bytes(partial[1])))
                    partial = None
                self.changed.set()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError) as e:
            self.eof = type(e).__name__
        self.eof = self.eof or True
        self.changed.set()

    async def wait_for(self, predicate, timeout):
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while not predicate():
            left = end - loop.time()
            if left <= 0:
                return False
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                return predicate()
        return True


class Case:
    def __init__(self, cid, script, echoes=(), pongs=(), outcome="clean", codes=(1000,), binary=False,
                 wait=EXPECT_WAIT, optional_echoes=False):
        self.id = cid
        self.script = script
        self.echoes = list(echoes)
        self.pongs = list(pongs)
        self.outcome = outcome
        self.codes = tuple(codes)
        self.binary = binary
        self.wait = wait
        # The client may or may not have echoed before the close overtook it.
        self.optional_echoes = optional_echoes


def sends(*frames, mode="one"):
    async def script(c):
        await c.send_frames(list(frames), mode)
    return script


CASES = []


def add(*args, **kwargs):
    CASES.append(Case(*args, **kwargs))


def text(payload):
    return (1, payload)


def binary(payload):
    return (2, payload)


# 1 Framing: text and binary messages of the lengths around the length codes.
for i, (n, chop) in enumerate([(0, None), (125, None), (126, None), (127, None), (128, None), (65535, None),
                               (65536, None), (65536, 997)]):
    for kind, opcode, fill in ((1, 1, b"*"), (2, 2, b"\xfe")):
        payload = fill * n

        def script(c, payload=payload, opcode=opcode, chop=chop):
            return c.send(frame(opcode, payload), chop=chop)
        add("1.%d.%d" % (kind, i + 1), script, [(opcode, payload)], binary=opcode == 2)

# 2 Pings and pongs.
add("2.1", sends(frame(9)), pongs=[b""])
add("2.2", sends(frame(9, b"Hello, world!")), pongs=[b"Hello, world!"])
add("2.3", sends(frame(9, b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff")), pongs=[b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff"])
add("2.4", sends(frame(9, b"\xfe" * 125)), pongs=[b"\xfe" * 125])
add("2.5", sends(frame(9, b"\xfe" * 126)), outcome="fail", codes=(1002,))
add("2.6", lambda c: c.send(frame(9, b"\xfe" * 125), chop=1, delay=0.001), pongs=[b"\xfe" * 125])
add("2.7", sends(frame(10)))
add("2.8", sends(frame(10, b"unsolicited pong payload")))
add("2.9", sends(frame(10, b"unsolicited pong payload"), frame(9, b"ping payload")), pongs=[b"ping payload"])
ten = [b"payload-%d" % i for i in range(10)]
add("2.10", sends(*[frame(9, p) for p in ten]), pongs=ten)
add("2.11", sends(*[frame(9, p) for p in ten], mode="octet"), pongs=ten)

# 3 Reserved bits: the client fails the connection at the frame; what came before is echoed.
hello = b"Hello, world!"
add("3.1", sends(frame(1, hello, rsv=1)), outcome="fail", codes=(1002,))
add("3.2", sends(frame(1, hello), frame(1, hello, rsv=2), frame(9, hello)), [text(hello)], outcome="fail",
    codes=(1002,))
add("3.3", sends(frame(1, hello), frame(1, hello, rsv=3), frame(9, hello), mode="frame"), [text(hello)],
    outcome="fail", codes=(1002,))
add("3.4", sends(frame(1, hello), frame(1, hello, rsv=4), frame(9, hello), mode="octet"), [text(hello)],
    outcome="fail", codes=(1002,))
add("3.5", sends(frame(2, b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff", rsv=5)), outcome="fail", codes=(1002,), binary=True)
add("3.6", sends(frame(9, hello, rsv=6)), outcome="fail", codes=(1002,))
add("3.7", sends(close_frame(1000, rsv=7)), outcome="fail", codes=(1002,))

# 4 Reserved opcodes, non-control (3-7) and control (11-15).
for group, opcodes in ((1, (3, 4, 5, 6, 7)), (2, (11, 12, 13, 14, 15))):
    for i, opcode in enumerate(opcodes):
        payload = b"reserved opcode payload" if i % 2 == 1 or i == 4 else b""
        if i < 2:
            add("4.%d.%d" % (group, i + 1), sends(frame(opcode, payload)), outcome="fail", codes=(1002,))
        else:
            add("4.%d.%d" % (group, i + 1), sends(frame(1, hello), frame(opcode, payload), frame(9, hello)),
                [text(hello)], outcome="fail", codes=(1002,))

# 5 Fragmentation.
f1, f2 = b"fragment1", b"fragment2"
add("5.1", sends(frame(9, f1, fin=False), frame(0, f2)), outcome="fail", codes=(1002,))
add("5.2", sends(frame(10, f1, fin=False), frame(0, f2)), outcome="fail", codes=(1002,))
for cid, mode in (("5.3", "one"), ("5.4", "frame"), ("5.5", "octet")):
    add(cid, sends(frame(1, f1, fin=False), frame(0, f2), mode=mode), [text(f1 + f2)])
for cid, mode in (("5.6", "one"), ("5.7", "frame"), ("5.8", "octet")):
    add(cid, sends(frame(1, f1, fin=False), frame(9, b"ping payload"), frame(0, f2), mode=mode), [text(f1 + f2)],
        pongs=[b"ping payload"])
for base, fin in ((9, True), (12, False)):
    for k, mode in enumerate(("one", "frame", "octet")):
        add("5.%d" % (base + k), sends(frame(0, f1, fin=fin), frame(1, hello), mode=mode), outcome="fail",
            codes=(1002,))
add("5.15", sends(frame(1, f1, fin=False), frame(0, f2), frame(0, b"fragment3", fin=False), frame(1, b"fragment4")),
    [text(f1 + f2)], outcome="fail", codes=(1002,))
for cid, fin in (("5.16", False), ("5.17", True)):
    add(cid, sends(*([frame(0, f1, fin=fin), frame(1, f1, fin=False), frame(0, f2)] * 2)), outcome="fail",
        codes=(1002,))
add("5.18", sends(frame(1, f1, fin=False), frame(1, f2)), outcome="fail", codes=(1002,))


def ping_between(mode):
    async def script(c):
        first = [frame(1, b"fragment1", fin=False), frame(0, b"fragment2", fin=False), frame(9, b"pongme 1!")]
        await c.send_frames(first, mode)
        await asyncio.sleep(0.3)
        rest = [frame(0, b"fragment3", fin=False), frame(0, b"fragment4", fin=False), frame(9, b"pongme 2!"),
                frame(0, b"fragment5")]
        await c.send_frames(rest, mode)
    return script


add("5.19", ping_between("one"), [text(b"fragment1fragment2fragment3fragment4fragment5")],
    pongs=[b"pongme 1!", b"pongme 2!"])
add("5.20", ping_between("frame"), [text(b"fragment1fragment2fragment3fragment4fragment5")],
    pongs=[b"pongme 1!", b"pongme 2!"])

# 6 UTF-8 handling.
add("6.1.1", sends(frame(1)), [text(b"")])
add("6.1.2", sends(frame(1, fin=False), frame(0, fin=False), frame(0)), [text(b"")])
add("6.1.3", sends(frame(1, fin=False), frame(0, b"middle frame payload", fin=False), frame(0)),
    [text(b"middle frame payload")])
hello8 = "Hello-\u00b5@\u00df\u00f6\u00e4\u00fc\u00e0\u00e1-UTF-8!!".encode()
kosme = b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"


def fragmented(payload, cuts):
    pieces = [payload[a:b] for a, b in zip([0] + cuts, cuts + [len(payload)])]
    frames = [frame(1 if i == 0 else 0, p, fin=i == len(pieces) - 1) for i, p in enumerate(pieces)]
    return frames


add("6.2.1", sends(frame(1, hello8)), [text(hello8)])
add("6.2.2", sends(*fragmented(hello8, [8])), [text(hello8)])  # cut between whole characters
add("6.2.3", sends(*fragmented(hello8, list(range(1, len(hello8))))), [text(hello8)])
add("6.2.4", sends(*fragmented(kosme, list(range(1, len(kosme))))), [text(kosme)])
bad = kosme + b"\xed\xa0\x80" + b"edited"
add("6.3.1", sends(frame(1, bad)), outcome="fail", codes=(1007,))
add("6.3.2", sends(*fragmented(bad, list(range(1, len(bad))))), outcome="fail", codes=(1007,))


def three_parts(part2, part3, as_chops):
    async def script(c):
        if as_chops:
            whole = frame(1, kosme + part2 + part3)
            head = len(whole) - len(kosme + part2 + part3)
            pieces = [whole[:head + len(kosme)], part2, part3]
        else:
            pieces = [frame(1, kosme, fin=False), frame(0, part2, fin=False), frame(0, part3)]
        for i, piece in enumerate(pieces):
            await c.send(piece)
            if i < 2:
                await asyncio.sleep(0.3)
    return script


add("6.4.1", three_parts(b"\xf4\x90\x80\x80", b"edited", False), outcome="fail", codes=(1007,))
add("6.4.2", three_parts(b"\xf4\x90", b"\x80\x80edited", False), outcome="fail", codes=(1007,))
add("6.4.3", three_parts(b"\xf4\x90\x80\x80", b"edited", True), outcome="fail", codes=(1007,))
add("6.4.4", three_parts(b"\xf4\x90", b"\x80\x80edited", True), outcome="fail", codes=(1007,))


def kuhn_sequences():
    """The sequences of Markus Kuhn's UTF-8 decoder stress test, grouped as the cases number
    them; whether each is valid UTF-8 is decided by Python's strict decoder below."""
    groups = []
    groups.append([b"hello\x24world", b"hello\xc2\xa2world", b"hello\xe2\x82\xacworld",
                   b"hello\xf0\xa4\xad\xa2world", kosme])
    groups.append([kosme[:i] for i in range(1, len(kosme) + 1)])
    groups.append([b"\x00", b"\xc2\x80", b"\xe0\xa0\x80", b"\xf0\x90\x80\x80"])
    groups.append([b"\xf8\x88\x80\x80\x80", b"\xfc\x84\x80\x80\x80\x80"])
    groups.append([b"\x7f", b"\xdf\xbf", b"\xef\xbf\xbf", b"\xf4\x8f\xbf\xbf"])
    groups.append([b"\xf7\xbf\xbf\xbf", b"\xfb\xbf\xbf\xbf\xbf", b"\xfd\xbf\xbf\xbf\xbf\xbf"])
    groups.append([b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xef\xbf\xbd", b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80"])
    groups.append([b"\x80", b"\xbf", b"\x80\xbf", b"\x80\xbf\x80", b"\x80\xbf\x80\xbf", b"\x80\xbf\x80\xbf\x80",
                   b"\x80\xbf\x80\xbf\x80\xbf", bytes(range(0x80, 0xbf))])
    groups.append([b"".join(bytes([b, 0x20]) for b in range(lo, hi))
                   for lo, hi in ((0xc0, 0xdf), (0xe0, 0xef), (0xf0, 0xf7), (0xf8, 0xfb), (0xfc, 0xfd))])
    missing = [b"\xc0", b"\xe0\x80", b"\xf0\x80\x80", b"\xf8\x80\x80\x80", b"\xfc\x80\x80\x80\x80",
               b"\xdf", b"\xef\xbf", b"\xf7\xbf\xbf", b"\xfb\xbf\xbf\xbf", b"\xfd\xbf\xbf\xbf\xbf"]
    groups.append(missing)
    groups.append([b"".join(missing)])
    groups.append([b"\xfe", b"\xff", b"\xfe\xfe\xff\xff"])
    groups.append([b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xf8\x80\x80\x80\xaf",
                   b"\xfc\x80\x80\x80\x80\xaf"])
    groups.append([b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xf0\x8f\xbf\xbf", b"\xf8\x87\xbf\xbf\xbf",
                   b"\xfc\x83\xbf\xbf\xbf\xbf"])
    groups.append([b"\xc0\x80", b"\xe0\x80\x80", b"\xf0\x80\x80\x80", b"\xf8\x80\x80\x80\x80",
                   b"\xfc\x80\x80\x80\x80\x80"])
    singles = [b"\xed\xa0\x80", b"\xed\xad\xbf", b"\xed\xae\x80", b"\xed\xaf\xbf", b"\xed\xb0\x80", b"\xed\xbe\x80",
               b"\xed\xbf\xbf"]
    groups.append(singles)
    groups.append([hi + lo for hi in singles[:4] for lo in (b"\xed\xb0\x80", b"\xed\xbf\xbf")])
    nonchars = [b"\xef\xbf\xbe", b"\xef\xbf\xbf"]
    for lead in (0xf0, 0xf1, 0xf2, 0xf3, 0xf4):
        for second in (0x8f, 0x9f, 0xaf, 0xbf):
            if lead == 0xf4 and second != 0x8f:
                continue  # above U+10FFFF
            for last in (0xbe, 0xbf):
                seq = bytes([lead, second, 0xbf, last])
                if lead == 0xf0 and second == 0x8f:
                    continue  # overlong
                nonchars.append(seq)
    groups.append(nonchars)
    groups.append([b"\xef\xbf" + bytes([b]) for b in range(0xb9, 0xc0)])
    return groups


def valid_utf8(data):
    try:
        data.decode("utf-8", "strict")
        return True
    except UnicodeDecodeError:
        return False


for g, group in enumerate(kuhn_sequences()):
    for k, payload in enumerate(group):
        cid = "6.%d.%d" % (g + 5, k + 1)
        if valid_utf8(payload):
            add(cid, sends(frame(1, payload)), [text(payload)])
        else:
            add(cid, sends(frame(1, payload)), outcome="fail", codes=(1007,))

# 7 Close handling. The server's close comes from the script here.
hw = b"Hello World!"


async def message_then_close(c):
    await c.send(frame(1, hw))
    await c.wait_for(lambda: c.messages, EXPECT_WAIT)
    await c.server_close(1000)


async def two_closes(c):
    c.closed_by_server = True
    await c.send(close_frame(1000) + close_frame(1000))


async def close_then(c, after):
    c.closed_by_server = True
    await c.send(close_frame(1000) + after)


add("7.1.1", message_then_close, [text(hw)])
add("7.1.2", two_closes)
add("7.1.3", lambda c: close_then(c, frame(9)))
add("7.1.4", lambda c: close_then(c, frame(1, hw)))


async def fragment_close_fragment(c):
    c.closed_by_server = True
    await c.send(frame(1, f1, fin=False) + close_frame(1000) + frame(0, f2))


add("7.1.5", fragment_close_fragment)


async def big_then_close(c):
    c.closed_by_server = True
    await c.send(frame(1, (b"BAsd7&jh23" * 26215)[:256 * 1024]) + frame(1, hw) + close_frame(1000) + frame(9))


# The close may overtake the echoes: they are allowed, not owed.
add("7.1.6", big_then_close, [text((b"BAsd7&jh23" * 26215)[:256 * 1024]), text(hw)], optional_echoes=True)


def server_closes(payload, rsv=0):
    async def script(c):
        c.closed_by_server = True
        await c.send(frame(8, payload, rsv=rsv))
    return script


add("7.3.1", server_closes(b""), codes=(1000, 1005))
add("7.3.2", server_closes(b"\x03"), outcome="fail", codes=(1002,))
add("7.3.3", server_closes(struct.pack("!H", 1000)))
add("7.3.4", server_closes(struct.pack("!H", 1000) + b"Hello World!"))
add("7.3.5", server_closes(struct.pack("!H", 1000) + b"*" * 123))
add("7.3.6", server_closes(struct.pack("!H", 1000) + b"*" * 124), outcome="fail", codes=(1002,))
add("7.5.1", server_closes(struct.pack("!H", 1000) + kosme + b"\xed\xa0\x80edited"), outcome="fail",
    codes=(1002, 1007))
for i, code in enumerate((1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999)):
    add("7.7.%d" % (i + 1), server_closes(struct.pack("!H", code)), codes=(1000, code))
for i, code in enumerate((0, 999, 1004, 1005, 1006, 1016, 1100, 2000, 2999)):
    add("7.9.%d" % (i + 1), server_closes(struct.pack("!H", code)), outcome="fail", codes=(1002,))
# Outside the ranges RFC 6455 defines: what follows is the implementation's choice.
add("7.13.1", server_closes(struct.pack("!H", 5000)), codes=(1000, 1002, 5000))
add("7.13.2", server_closes(struct.pack("!H", 65535)), codes=(1000, 1002, 65535))

# 9 Limits and performance, up to the client's 1 MiB message cap.
def pattern(n, binary):
    unit = b"\xfe\xed\xfa\xce" if binary else b"BAsd7&jh23"
    return (unit * (n // len(unit) + 1))[:n]


for group, opcode in ((1, 1), (2, 2)):
    for i, n in enumerate((64 * 1024, 256 * 1024, 1024 * 1024)):
        p = pattern(n, opcode == 2)
        add("9.%d.%d" % (group, i + 1), sends(frame(opcode, p)), [(opcode, p)], binary=opcode == 2, wait=20)
for group, opcode in ((5, 1), (6, 2)):
    for i, chop in enumerate((64, 128, 256, 512, 1024, 2048)):
        p = pattern(1024 * 1024, opcode == 2)

        def script(c, p=p, opcode=opcode, chop=chop):
            return c.send(frame(opcode, p), chop=chop)
        add("9.%d.%d" % (group, i + 1), script, [(opcode, p)], binary=opcode == 2, wait=20)


def round_trips(opcode, n, count=1000):
    async def script(c):
        p = pattern(n, opcode == 2)
        for i in range(count):
            await c.send(frame(opcode, p))
            if not await c.wait_for(lambda: len(c.messages) > i or c.close or c.eof, EXPECT_WAIT):
                return
    return script


for group, opcode in ((7, 1), (8, 2)):
    for i, n in enumerate((0, 16, 64, 256, 1024, 4096)):
        add("9.%d.%d" % (group, i + 1), round_trips(opcode, n), [(opcode, pattern(n, opcode == 2))] * 1000,
            binary=opcode == 2, wait=20)

# 10 Miscellaneous: a message of 65536 bytes in frames of 1300.
big = pattern(65536, False)
add("10.1.1", sends(*fragmented(big, list(range(1300, len(big), 1300)))), [text(big)])

CASE_BY_ID = {c.id: c for c in CASES}


async def judge(case, c):
    """Runs the rule of the case on what the client did; '' when it kept it."""
    if case.outcome == "fail":
        await c.wait_for(lambda: c.close or c.eof, CLOSE_WAIT)
        if c.close is None:
            return "no close frame from the client (eof=%s)" % c.eof
        if c.close[0] not in case.codes:
            return "client closed with %d, not %s" % (c.close[0], case.codes)
        if not c.closed_by_server:
            await c.server_close(c.close[0] if c.close[0] != 1005 else 1000)
    else:
        owed = lambda: (len(c.messages) >= len(case.echoes) and len(c.pongs) >= len(case.pongs)) or c.close or c.eof
        if not case.optional_echoes:
            await c.wait_for(owed, case.wait)
        if c.close is not None and not c.closed_by_server:
            return "client closed first with %d" % c.close[0]
        if not c.closed_by_server:
            await c.server_close(1000)
        await c.wait_for(lambda: c.close or c.eof, CLOSE_WAIT)
        if c.close is None:
            return "no close frame from the client (eof=%s)" % c.eof
        if c.close[0] not in case.codes:
            return "client closed with %d, not %s" % (c.close[0], case.codes)
    if c.problem:
        return "client sent " + c.problem
    echoes = case.echoes
    # Failing the connection may overtake the echoes of what came before the violation.
    if case.optional_echoes or case.outcome == "fail":
        echoes = echoes[:len(c.messages)]
    if c.messages != echoes:
        return "echoes %s, expected %s" % (summary(c.messages), summary(echoes))
    if c.pongs != case.pongs:
        return "pongs %s, expected %s" % ([p[:16] for p in c.pongs], [p[:16] for p in case.pongs])
    return ""


def summary(messages):
    if len(messages) > 4:
        return "%d messages" % len(messages)
    return ["%d:%d:%s" % (o, len(p), p[:12]) for o, p in messages]


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


HANDSHAKES = {
    # name: (status line, headers as a function of the accept value and the Host wanted)
    "sound": lambda a: ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a],
    "accept-then-blank": lambda a: ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a + " "],
    "accept-between-tabs": lambda a: ["Upgrade: websocket", "Connection: Upgrade",
                                      "Sec-WebSocket-Accept:\t" + a + "\t"],
    "upgrade-blanks-and-case": lambda a: ["Upgrade:  WebSocket ", "Connection: Upgrade",
                                          "Sec-WebSocket-Accept: " + a],
    "connection-list": lambda a: ["Upgrade: websocket", "Connection: keep-alive, Upgrade",
                                  "Sec-WebSocket-Accept: " + a],
    "protocol-between-blanks": lambda a: ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a,
                                          "Sec-WebSocket-Protocol:  chat "],
    "accept-wrong": lambda a: ["Upgrade: websocket", "Connection: Upgrade",
                               "Sec-WebSocket-Accept: " + accept_of("dGhlIHNhbXBsZSBub25jZQ==")],
    "accept-other-case": lambda a: ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a.swapcase()],
    "accept-missing": lambda a: ["Upgrade: websocket", "Connection: Upgrade"],
    "upgrade-missing": lambda a: ["Connection: Upgrade", "Sec-WebSocket-Accept: " + a],
    "upgrade-other": lambda a: ["Upgrade: websocket2", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a],
    "connection-missing": lambda a: ["Upgrade: websocket", "Sec-WebSocket-Accept: " + a],
    "extension-deflate": lambda a: ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a,
                                    "Sec-WebSocket-Extensions: permessage-deflate"],
    "extension-unknown": lambda a: ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a,
                                    "Sec-WebSocket-Extensions: x-unknown; level=1"],
    "protocol-other": lambda a: ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + a,
                                 "Sec-WebSocket-Protocol: superchat"],
}


def record(path, line):
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


async def serve(reader, writer, path, port):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
            ssl.SSLError, OSError):
        writer.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    accept = accept_of(headers.get("sec-websocket-key", ""))
    try:
        if target.startswith("/hs/"):
            await handshake_variant(target[4:], headers, accept, reader, writer, path)
        elif target.startswith("/case/") and target[6:] in CASE_BY_ID:
            await run_case(CASE_BY_ID[target[6:]], accept, reader, writer, path)
        else:
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    try:
        writer.close()
        await asyncio.wait_for(writer.wait_closed(), 2)
    except (asyncio.TimeoutError, ConnectionError, ssl.SSLError, OSError):
        pass


async def handshake_variant(variant, headers, accept, reader, writer, path):
    host = headers.get("host", "")
    record(path, "hs %s %s" % (variant, host))
    make = HANDSHAKES.get(variant)
    if make is None:
        writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return
    writer.write(("HTTP/1.1 101 Switching Protocols\r\n" + "".join(h + "\r\n" for h in make(accept)) +
                  "\r\n").encode("latin-1"))
    await writer.drain()
    c = Conn(reader, writer)
    reading = asyncio.ensure_future(c.read_loop())
    await c.server_close(1000)
    await c.wait_for(lambda: c.close or c.eof, CLOSE_WAIT)
    reading.cancel()


async def run_case(case, accept, reader, writer, path):
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
    await writer.drain()
    c = Conn(reader, writer)
    reading = asyncio.ensure_future(c.read_loop())
    try:
        await case.script(c)
    except (ConnectionError, ssl.SSLError, OSError):
        pass  # a client that failed the connection takes no more; the rule says whether it may
    try:
        why = await judge(case, c)
    except (ConnectionError, ssl.SSLError, OSError) as e:
        why = "connection lost: %s" % e
    record(path, "%s ok" % case.id if not why else "%s FAIL %s" % (case.id, why))
    # The client's end of TCP, briefly: the server closes first.
    await c.wait_for(lambda: c.eof, 0.2)
    reading.cancel()


class StopProtocol(asyncio.DatagramProtocol):
    def __init__(self, stop):
        self.stop = stop

    def datagram_received(self, data, addr):
        if data == b"STOP":
            self.stop.set()


async def main(args):
    path = None
    timeout = 120.0
    while args and args[0].startswith("--"):
        if args[0] == "--record":
            path = args[1]
        elif args[0] == "--timeout":
            timeout = float(args[1])
        args = args[2:]
    context = None
    if len(args) == 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[0], args[1])
    holder = {}
    server = await asyncio.start_server(lambda r, w: serve(r, w, path, holder.get("port")), "127.0.0.1", 0,
                                        ssl=context, limit=1 << 16, backlog=512)
    port = server.sockets[0].getsockname()[1]
    holder["port"] = port
    stop = asyncio.Event()
    transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(lambda: StopProtocol(stop),
                                                                             local_addr=("127.0.0.1", port))
    print(port, flush=True)
    try:
        await asyncio.wait_for(stop.wait(), timeout)
    except asyncio.TimeoutError:
        pass
    transport.close()
    server.close()


async def client(url, ca, variants):
    import websockets
    context = ssl.create_default_context(cafile=ca) if url.startswith("wss:") else None
    for variant in variants:
        try:
            ws = await websockets.connect(url + variant, ssl=context, subprotocols=["chat"], compression=None,
                                          open_timeout=5, close_timeout=2)
            await ws.close()
            print("%s ok" % variant, flush=True)
        except Exception:  # every refusal of the handshake counts the same
            print("%s refused" % variant, flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--list":
        with open(sys.argv[2], "w") as f:
            for case in CASES:
                f.write("%s %s %s\n" % (case.id, "binary" if case.binary else "text", case.outcome))
    elif len(sys.argv) >= 4 and sys.argv[1] == "--client":
        asyncio.run(client(sys.argv[2], sys.argv[3], sys.argv[4:]))
    else:
        asyncio.run(main(sys.argv[1:]))
