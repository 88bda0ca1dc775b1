#!/usr/bin/env python3
"""A small Pusher-protocol (version 7) server on loopback for the real-time
client's tests, built on Debian's python3-websockets.

Prints "PORT <n>" once it listens on 127.0.0.1 (port chosen by the system,
or the one given with --port to come back where an earlier server was).
Reports on stdout, one line each:
  CONNECT <request path>        a WebSocket connection was accepted
  RECV <json>                   a text message from the client
  PONG                          the client answered a WebSocket ping
  GONE                          a client connection ended
Commands on stdin, one per line (they go to every open connection):
  send <json>                   send the text as one text message
  ping                          send a WebSocket ping, report PONG when answered
  close                         close every connection (close handshake)
  stop                          stop listening, drop every connection, exit
End of stdin stops the server too, so it never outlives its test.

The application key in the path chooses how the connection is established:
  .../app/object-<n>   data of pusher:connection_established as a JSON object
  .../app/<other>      data as JSON text in a string (what Pusher servers send)
<n>, when given, is the activity timeout in seconds (default 120).
"""

import argparse
import asyncio
import json
import ssl
import sys

import websockets

clients = set()
socket_counter = 0


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def established_message(path):
    global socket_counter
    socket_counter += 1
    key = path.split("?")[0].rsplit("/app/", 1)[-1]
    timeout = 120
    as_object = key.startswith("object")
    if "-" in key:
        try:
            timeout = int(key.split("-", 1)[1])
        except ValueError:
            pass
    data = {"socket_id": "%d.%d" % (socket_counter, socket_counter * 7), "activity_timeout": timeout}
    return {
        "event": "pusher:connection_established",
        "data": data if as_object else json.dumps(data),
    }


async def handle(ws, path=None):
    if path is None:
        path = ws.path
    clients.add(ws)
    report("CONNECT " + path)
    try:
        await ws.send(json.dumps(established_message(path)))
        async for raw in ws:
            if not isinstance(raw, str):
                report("BINARY")
                continue
            report("RECV " + raw)
            message = json.loads(raw)
            event = message.get("event")
            if event == "pusher:subscribe":
                channel = message.get("data", {}).get("channel", "")
                await ws.send(json.dumps({
                    "event": "pusher_internal:subscription_succeeded",
                    "channel": channel,
                    "data": "{}",
                }))
            elif event == "pusher:ping":
                await ws.send(json.dumps({"event": "pusher:pong", "data": {}}))
    except websockets.ConnectionClosed:
        pass
    finally:
        clients.discard(ws)
        report("GONE")


async def ping_and_report(ws):
    try:
        waiter = await ws.ping()
        await waiter
        report("PONG")
    except websockets.ConnectionClosed:
        pass


async def read_commands(server, done):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        command, _, argument = line.decode().strip().partition(" ")
        if command == "send":
            for ws in list(clients):
                await ws.send(argument)
        elif command == "ping":
            for ws in list(clients):
                asyncio.ensure_future(ping_and_report(ws))
        elif command == "close":
            for ws in list(clients):
                await ws.close()
        elif command == "stop":
            break
    server.close()
    for ws in list(clients):
        ws.transport.abort()
    await server.wait_closed()
    done.set_result(None)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    # No automatic keep-alive pings from the server: the tests send them.
    server = await websockets.serve(handle, "127.0.0.1", args.port, ssl=context, ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    report("PORT %d" % port)
    done = asyncio.get_running_loop().create_future()
    await read_commands(server, done)
    await done


if __name__ == "__main__":
    asyncio.run(main())
