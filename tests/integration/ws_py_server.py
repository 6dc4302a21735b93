#!/usr/bin/python3
"""A WebSocket server built on Python's websockets library, as an independent
peer for the program's own client. Prints "READY <port>" once it listens, and
one line per finished closing handshake ("CLOSE <code> <reason>").

Paths:
  /echo             echoes every message back
  /auth             like /echo, but only with the token given by --token in
                    both the query (access_token) and the Authorization header
  /status/<n>       answers the handshake with HTTP <n>
  /fragments        sends "Hel" + "lo" as two fragments with a ping between,
                    then "pong <payload>" once the client's pong arrived
  /close            closes with code 1000 and the reason "bye"
  /big/<n>          sends one text message of n bytes
"""
import asyncio
import http
import sys
import urllib.parse

import websockets

TOKEN = ""


async def process_request(path, headers):
    url = urllib.parse.urlsplit(path)
    if url.path.startswith("/status/"):
        code = int(url.path.split("/")[2])
        return http.HTTPStatus(code), [("Content-Type", "text/plain")], b"refused\n"
    if url.path == "/auth":
        query = urllib.parse.parse_qs(url.query)
        if query.get("access_token") != [TOKEN] or headers.get("Authorization") != "Bearer " + TOKEN:
            return http.HTTPStatus.UNAUTHORIZED, [], b"token\n"
    return None


async def handler(ws, path):
    url = urllib.parse.urlsplit(path)
    try:
        if url.path in ("/echo", "/auth"):
            async for message in ws:
                await ws.send(message)
        elif url.path == "/fragments":
            waiter = None

            async def parts():
                nonlocal waiter
                yield "Hel"
                waiter = await ws.ping(b"p1")
                yield "lo"

            await ws.send(parts())
            await asyncio.wait_for(waiter, 10)
            await ws.send("pong p1")
            await ws.wait_closed()
        elif url.path == "/close":
            await ws.close(1000, "bye")
            print("CLOSE %s %s" % (ws.close_code, ws.close_reason), flush=True)
        elif url.path.startswith("/big/"):
            n = int(url.path.split("/")[2])
            await ws.send("a" * n)
            await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass


async def main():
    global TOKEN
    args = sys.argv[1:]
    if "--token" in args:
        TOKEN = args[args.index("--token") + 1]
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request,
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("READY %d" % port, flush=True)
        await asyncio.Future()


asyncio.run(main())
