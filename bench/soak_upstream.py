"""The upstreams of bench/soak.sh: one asyncio process serving HTTP/1.1 on several ports, each
named (backend, gateway) so that an answer says which upstream made it.

Every answer is something the soak client can check byte for byte:
  /echo        reads the request body (by length or chunked) and answers one line naming the
               upstream, the request's X-Soak-Id, method, target, body length and SHA-256;
               `frame=chunked` or `frame=close` in the query picks the answer's framing
  /big         n bytes of `random.Random(seed).randbytes(n)` (query n, seed), sent in pieces
  /events      a text/event-stream of n events, one every `gap` milliseconds, chunked
  /upgrade     with Upgrade: soak-echo, 101 and then every byte sent back until the end
Anything else is a 404. It answers 100 Continue when asked to, keeps connections alive, closes
its idle connections on SIGUSR1 (so the server's pool ends empty) and on SIGTERM writes its
counts as JSON to the file given and exits.

Usage: soak_upstream.py STATS_FILE NAME=PORT [NAME=PORT ...]"""
import asyncio
import hashlib
import json
import random
import signal
import sys
from collections import Counter
from urllib.parse import parse_qs, urlsplit

PIECE = 64 * 1024
HEAD_LIMIT = 64 * 1024
UPGRADE_TOKEN = b"soak-echo"


class BadRequest(Exception):
    """The server sent something that is not HTTP/1.1 as this upstream reads it."""


class Request:
    def __init__(self, head: bytes):
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        if len(parts) != 3 or not parts[2].startswith(b"HTTP/1."):
            raise BadRequest(f"request line {lines[0][:100]!r}")
        self.method, self.target, self.version = parts
        self.headers = {}
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not name or name != name.strip():
                raise BadRequest(f"header line {line[:100]!r}")
            key = name.lower()
            value = value.strip()
            self.headers[key] = self.headers[key] + b", " + value if key in self.headers else value
        url = urlsplit(self.target.decode("latin-1"))
        self.endpoint = url.path.rsplit("/", 1)[-1]
        self.query = {k: v[0] for k, v in parse_qs(url.query).items()}

    def header(self, name: bytes) -> bytes:
        return self.headers.get(name, b"")

    def wants_close(self) -> bool:
        return b"close" in self.header(b"connection").lower() or self.version == b"HTTP/1.0"


class Upstream:
    def __init__(self):
        self.counts = Counter()
        self.bad = []
        self.idle = set()

    def note_bad(self, what: str):
        self.counts["bad requests"] += 1
        if len(self.bad) < 20:
            self.bad.append(what)

    def close_idle(self):
        for writer in list(self.idle):
            writer.close()

    def serve(self, name: str):
        async def connection(reader, writer):
            self.counts["connections"] += 1
            try:
                while await self.one_request(name, reader, writer):
                    pass
            except BadRequest as exc:
                self.note_bad(f"{name}: {exc}")
            except (asyncio.IncompleteReadError, ConnectionError):
                self.counts["requests cut"] += 1
            except asyncio.LimitOverrunError:
                self.note_bad(f"{name}: a head over {HEAD_LIMIT} bytes")
            finally:
                self.idle.discard(writer)
                writer.close()
        return connection

    async def one_request(self, name, reader, writer) -> bool:
        """Serves one request; False when the connection should end."""
        self.idle.add(writer)
        try:
            first = await reader.read(1)
        finally:
            self.idle.discard(writer)
        if not first:
            return False
        head = first + await reader.readuntil(b"\r\n\r\n")
        req = Request(head[:-4])
        self.counts[f"{name} {req.endpoint}"] += 1
        if req.header(b"expect").lower() == b"100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        handler = {"echo": self.echo, "big": self.big, "events": self.events,
                   "upgrade": self.upgrade}.get(req.endpoint, self.not_found)
        return await handler(name, req, reader, writer) and not req.wants_close()

    async def read_body(self, req, reader):
        digest = hashlib.sha256()
        length = 0
        if b"chunked" in req.header(b"transfer-encoding").lower():
            while True:
                size_line = await reader.readuntil(b"\r\n")
                try:
                    size = int(size_line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BadRequest(f"chunk size line {size_line[:60]!r}") from None
                if size == 0:
                    while await reader.readuntil(b"\r\n") != b"\r\n":
                        pass
                    break
                data = await reader.readexactly(size)
                if await reader.readexactly(2) != b"\r\n":
                    raise BadRequest("chunk without its line end")
                digest.update(data)
                length += size
        else:
            left = int(req.header(b"content-length") or b"0")
            while left:
                data = await reader.read(min(left, PIECE))
                if not data:
                    raise asyncio.IncompleteReadError(b"", left)
                digest.update(data)
                left -= len(data)
                length += len(data)
        return length, digest.hexdigest()

    async def echo(self, name, req, reader, writer) -> bool:
        length, digest = await self.read_body(req, reader)
        line = (f"upstream={name} id={req.header(b'x-soak-id').decode('latin-1')} "
                f"method={req.method.decode()} target={req.target.decode('latin-1')} "
                f"length={length} sha256={digest}\n").encode()
        frame = req.query.get("frame", "length")
        if frame == "chunked":
            half = len(line) // 2
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n"
                         + b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n"
                         % (half, line[:half], len(line) - half, line[half:]))
        elif frame == "close":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                         + line)
        else:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(line) + line)
        await writer.drain()
        return frame != "close"

    async def big(self, name, req, reader, writer) -> bool:
        await self.read_body(req, reader)
        n, seed = int(req.query.get("n", "0")), int(req.query.get("seed", "0"))
        body = random.Random(seed).randbytes(n)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n\r\n" % n)
        for at in range(0, n, PIECE):
            writer.write(body[at:at + PIECE])
            await writer.drain()
        await writer.drain()
        return True

    async def events(self, name, req, reader, writer) -> bool:
        await self.read_body(req, reader)
        n, gap = int(req.query.get("n", "3")), int(req.query.get("gap", "100")) / 1000
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
        for i in range(n):
            if i:
                await asyncio.sleep(gap)
            event = b"id: %d\ndata: %s event %d\n\n" % (i, name.encode(), i)
            writer.write(b"%x\r\n%s\r\n" % (len(event), event))
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        await writer.drain()
        return True

    async def upgrade(self, name, req, reader, writer) -> bool:
        await self.read_body(req, reader)
        if req.header(b"upgrade").lower() != UPGRADE_TOKEN:
            return await self.not_found(name, req, reader, writer)
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                     b"Upgrade: " + UPGRADE_TOKEN + b"\r\n\r\n")
        while data := await reader.read(PIECE):
            writer.write(data)
            await writer.drain()
        self.counts["tunnels ended"] += 1
        return False

    async def not_found(self, name, req, reader, writer) -> bool:
        await self.read_body(req, reader)
        writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        return True


async def main():
    stats_file = sys.argv[1]
    upstream = Upstream()
    servers = []
    for listener in sys.argv[2:]:
        name, _, port = listener.partition("=")
        servers.append(await asyncio.start_server(upstream.serve(name), "127.0.0.1", int(port),
                                                  limit=HEAD_LIMIT, backlog=1024))
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, upstream.close_idle)
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    print("listening", flush=True)
    await stop.wait()
    for server in servers:
        server.close()
    with open(stats_file, "w") as out:
        json.dump({"counts": upstream.counts, "bad": upstream.bad}, out, indent=1)


asyncio.run(main())
