#!/usr/bin/env python3
"""Loopback WebSocket server for the upgrade-stage and WebSocket transport tests, on Debian's
python3-websockets.

Usage: websocket_server.py [--mode MODE] [--record FILE] [--timeout S] [--max-size N] [CERT KEY]
Listens on 127.0.0.1 with a kernel-chosen port (TLS when CERT and KEY are given) and prints the
port on its first output line. It offers the sub-protocol "chat". It serves one client per mode
(MODE may be a comma-separated list, one mode for each client in the order they come) and ends
when the last client goes, or after 60 s (or the --timeout given) in any case. It takes messages
of up to 1 MiB, or of the --max-size given.

Modes (the default is "hello"):
  hello         sends the text message "hello" as soon as the handshake is done, then echoes
  echo          echoes every message, in its own type
  close:CODE    closes at once with CODE; close:short sends a close frame with a 1-byte payload
  raw:HEX       writes the bytes through the transport (frames the library will not make), then
                reads on
  ping:HEX      sends a ping with the payload and records whether its pong came
  fragmented    sends a binary message in two fragments with a ping between them, records
                whether the pong came, then echoes
  chatter       sends a 1-byte binary message every 2 ms until the connection closes while it
                reads on
The record file (FILE.N for the N-th client, from 0, when several modes are given) gets a line
per message received ("message SIZE"), "pong ok" or "pong missing", in chatter mode "reset"
when the connection was lost with an error (a reset), and at the end
"close RECEIVED_CODE SENT_CODE complete|incomplete".
"""
import asyncio
import ssl
import sys

import websockets


def record(path, line):
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


async def main():
    args = sys.argv[1:]
    mode = "hello"
    path = None
    timeout = 60
    max_size = 1048576
    while args and args[0].startswith("--"):
        if args[0] == "--mode":
            mode = args[1]
        elif args[0] == "--record":
            path = args[1]
        elif args[0] == "--timeout":
            timeout = float(args[1])
        elif args[0] == "--max-size":
            max_size = int(args[1])
        args = args[2:]
    modes = mode.split(",")
    paths = [path] if len(modes) == 1 else ["%s.%d" % (path, i) if path else None for i in range(len(modes))]
    served = []
    done = asyncio.Event()

    async def read_on(ws, mode, path):
        async for message in ws:
            record(path, "message %d" % len(message))
            if mode != "raw" and not mode.startswith("raw:"):
                await ws.send(message)

    async def pong_check(ws, payload, path):
        waiter = await ws.ping(payload)
        try:
            await asyncio.wait_for(waiter, 5)
            record(path, "pong ok")
        except asyncio.TimeoutError:
            record(path, "pong missing")

    async def chatter(ws):
        try:
            while True:
                await ws.send(b"c")
                await asyncio.sleep(0.002)
        except websockets.ConnectionClosed:
            pass

    async def handler(ws, path_=None):
        index = len(served)
        served.append(ws)
        lost = []
        told = ws.connection_lost

        def connection_lost(exc):
            lost.append(exc)
            told(exc)

        ws.connection_lost = connection_lost
        if index >= len(modes):
            await ws.close(1008, "")
            return
        mode = modes[index]
        path = paths[index]
        try:
            if mode == "hello":
                await ws.send("hello")
                await read_on(ws, mode, path)
            elif mode == "echo":
                await read_on(ws, mode, path)
            elif mode.startswith("close:"):
                code = mode[6:]
                if code == "short":
                    ws.transport.write(b"\x88\x01\x03")
                    await asyncio.sleep(1)
                else:
                    await ws.close(int(code), "")
            elif mode.startswith("raw:"):
                ws.transport.write(bytes.fromhex(mode[4:]))
                await read_on(ws, mode, path)
            elif mode.startswith("ping:"):
                await pong_check(ws, bytes.fromhex(mode[5:]), path)
                await read_on(ws, mode, path)
            elif mode == "chatter":
                sender = asyncio.ensure_future(chatter(ws))
                await read_on(ws, mode, path)
                await sender
            elif mode == "fragmented":
                ws.transport.write(b"\x02\x03one")
                ping = asyncio.ensure_future(pong_check(ws, b"mid", path))
                await asyncio.sleep(0.05)
                ws.transport.write(b"\x80\x03two")
                await ping
                await read_on(ws, mode, path)
        except websockets.ConnectionClosed:
            pass
        finally:
            try:
                await asyncio.wait_for(ws.wait_closed(), 5)
            except asyncio.TimeoutError:
                pass
            if mode == "chatter" and any(exc is not None for exc in lost):
                record(path, "reset")
            rcvd = ws.close_rcvd.code if ws.close_rcvd else 0
            sent = ws.close_sent.code if ws.close_sent else 0
            complete = "complete" if ws.close_rcvd and ws.close_sent else "incomplete"
            record(path, "close %d %d %s" % (rcvd, sent, complete))
            if index == len(modes) - 1:
                done.set()

    context = None
    if len(args) == 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[0], args[1])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, subprotocols=["chat"],
                                max_size=max_size) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        try:
            await asyncio.wait_for(done.wait(), timeout)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    asyncio.run(main())
