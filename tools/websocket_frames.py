#!/usr/bin/env python3
"""Frames through python3-websockets' own codec, so the C++ framing is judged by another one.

Usage:
  websocket_frames.py decode IN OUT   IN holds frames a client sent (masked). OUT gets one line
                                      per frame, "<opcode> <fin 0|1> <payload hex>", then
                                      "end <bytes left over>", or "error <text>" where the codec
                                      refused the bytes.
  websocket_frames.py encode IN OUT   IN holds lines "<opcode> <fin 0|1> <payload hex>"; OUT gets
                                      those frames as a server sends them (unmasked).
"""
import sys

from websockets.frames import Frame, Opcode
from websockets.streams import StreamReader


def decode(data):
    reader = StreamReader()
    reader.feed_data(data)
    reader.feed_eof()
    lines = []
    while True:
        parser = Frame.parse(reader.read_exact, mask=True)
        try:
            while True:
                next(parser)
        except StopIteration as done:
            frame = done.value
        except EOFError:
            break
        except Exception as exc:  # the codec's refusal is the answer
            lines.append("error %s" % exc)
            return lines
        lines.append("%d %d %s" % (frame.opcode.value, 1 if frame.fin else 0, frame.data.hex()))
    lines.append("end %d" % len(reader.buffer))
    return lines


def encode(text):
    out = bytearray()
    for line in text.splitlines():
        parts = line.split()
        if not parts:
            continue
        opcode = Opcode(int(parts[0]))
        fin = parts[1] == "1"
        payload = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        out += Frame(opcode, payload, fin).serialize(mask=False)
    return bytes(out)


def main():
    mode, source, target = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(source, "rb") as f:
        data = f.read()
    if mode == "decode":
        with open(target, "w") as f:
            f.write("\n".join(decode(data)) + "\n")
    elif mode == "encode":
        with open(target, "wb") as f:
            f.write(encode(data.decode()))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
