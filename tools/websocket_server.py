#!/usr/bin/env python3
"""Loopback WebSocket server for the upgrade-stage tests, on Debian's python3-websockets.

Usage: websocket_server.py [CERT KEY]
Listens on 127.0.0.1 with a kernel-chosen port (TLS when CERT and KEY are given) and prints the
port on its first output line. It offers the sub-protocol "chat". Its client is sent the text
message "hello" as soon as the handshake is done, then every message it sends is echoed back.
It ends when that client goes, or after 60 s in any case.
"""
import asyncio
import ssl
import sys

import websockets


async def main():
    done = asyncio.Event()

    async def handler(ws, path=None):
        try:
            await ws.send("hello")
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            done.set()

    context = None
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, subprotocols=["chat"]) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        try:
            await asyncio.wait_for(done.wait(), 60)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    asyncio.run(main())
