"""Client connections for the soak traffic (bench/soak_traffic.py): HTTP/1.1 over plain TCP or
TLS, and HTTP/2 over TLS with several streams at once, on asyncio. They read answers exactly as
framed and raise on anything malformed, so that the caller can check every byte."""
import asyncio
import random
import socket
import ssl
import struct

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

HOST = "127.0.0.1"
TLS_PORT = 443
READ_LIMIT = 1 << 20


class Broken(Exception):
    """The other side broke the protocol or closed where it must not."""


class Wrong(Exception):
    """An answer that is not the one the request must get."""


def check(condition, message):
    if not condition:
        raise Wrong(message)


def tls_context(alpn):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(alpn)
    return context


def client_hello() -> bytes:
    """The first flight of a TLS handshake, as a real client would send it."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_context(["h2", "http/1.1"]).wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def reset_on_close(writer):
    """Makes the next close send a reset instead of an orderly end."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class Answer:
    def __init__(self, status, headers):
        self.status = status
        self.headers = headers  # list of (lower-case name, value) as str
        self.body = bytearray()

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None


class H1:
    """One HTTP/1.1 connection: requests one after the other, answers read by their framing."""

    def __init__(self, reader, writer, tls):
        self.reader = reader
        self.writer = writer
        self.tls = tls
        self.open = True

    @classmethod
    async def connect(cls, port, tls=False):
        if tls:
            reader, writer = await asyncio.open_connection(
                HOST, TLS_PORT, ssl=tls_context(["http/1.1"]), server_hostname="localhost",
                limit=READ_LIMIT)
        else:
            reader, writer = await asyncio.open_connection(HOST, port, limit=READ_LIMIT)
        return cls(reader, writer, tls)

    def close(self, reset=False):
        if reset and not self.tls:
            reset_on_close(self.writer)
        self.writer.close()
        self.open = False

    def abort(self):
        self.writer.transport.abort()
        self.open = False

    def send(self, data: bytes):
        self.writer.write(data)

    async def drain(self):
        await self.writer.drain()

    @staticmethod
    def head(method, target, fields):
        lines = [f"{method} {target} HTTP/1.1", "Host: soak"]
        lines += [f"{name}: {value}" for name, value in fields]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    async def read_head(self) -> Answer:
        try:
            raw = await self.reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as exc:
            raise Broken(f"connection ended before an answer head ({len(exc.partial)} bytes)")
        lines = raw[:-4].decode("latin-1").split("\r\n")
        version, _, rest = lines[0].partition(" ")
        if not version.startswith("HTTP/1.") or len(rest) < 3 or not rest[:3].isdigit():
            raise Broken(f"status line {lines[0][:80]!r}")
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon:
                raise Broken(f"header line {line[:80]!r}")
            headers.append((name.strip().lower(), value.strip()))
        return Answer(int(rest[:3]), headers)

    async def read_body(self, answer: Answer, method: str, sink=None):
        """Reads the body; with `sink`, hands it over piece by piece instead of keeping it."""
        take = sink or answer.body.extend
        if method == "HEAD" or answer.status in (204, 304) or answer.status < 200:
            return
        if "chunked" in (answer.header("transfer-encoding") or "").lower():
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    while await self.reader.readuntil(b"\r\n") != b"\r\n":
                        pass
                    break
                take(await self.reader.readexactly(size))
                if await self.reader.readexactly(2) != b"\r\n":
                    raise Broken("chunk without its line end")
        elif answer.header("content-length") is not None:
            left = int(answer.header("content-length"))
            while left:
                piece = await self.reader.read(min(left, 1 << 18))
                if not piece:
                    raise Broken(f"answer body ended {left} bytes short")
                take(piece)
                left -= len(piece)
        else:
            while piece := await self.reader.read(1 << 18):
                take(piece)
            self.open = False
        if "close" in (answer.header("connection") or "").lower():
            self.open = False

    async def exchange(self, method, target, fields=(), body=None, chunks=None,
                       expect_continue=False) -> Answer:
        """One request and its final answer. `body` goes with a Content-Length, `chunks` (a list
        of byte strings) chunked; with `expect_continue` the body waits for 100 Continue."""
        fields = list(fields)
        if chunks is not None:
            fields.append(("Transfer-Encoding", "chunked"))
            payload = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks if c) + b"0\r\n\r\n"
        elif body is not None:
            fields.append(("Content-Length", str(len(body))))
            payload = body
        else:
            payload = b""
        if expect_continue and payload:
            fields.append(("Expect", "100-continue"))
            self.send(self.head(method, target, fields))
            answer = await self.read_head()
            if answer.status == 100:
                self.send(payload)
                answer = await self.read_head()
            else:
                self.open = False  # the body was never sent; the connection cannot go on
        else:
            self.send(self.head(method, target, fields) + payload)
            answer = await self.read_head()
        while 100 <= answer.status < 200 and answer.status != 101:
            answer = await self.read_head()
        await self.drain()
        if answer.status != 101:
            await self.read_body(answer, method)
        return answer


class H2Stream:
    def __init__(self):
        self.headers = None
        self.body = bytearray()
        self.done = asyncio.get_running_loop().create_future()


class H2:
    """One HTTP/2 connection over TLS; requests on it may run at once, each on its own stream."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="latin-1"))
        self.streams = {}
        self.window_open = asyncio.Event()
        self.ended = None
        self.pump = None

    @classmethod
    async def connect(cls):
        reader, writer = await asyncio.open_connection(
            HOST, TLS_PORT, ssl=tls_context(["h2"]), server_hostname="localhost",
            limit=READ_LIMIT)
        alpn = writer.get_extra_info("ssl_object").selected_alpn_protocol()
        if alpn != "h2":
            writer.close()
            raise Broken(f"ALPN chose {alpn!r}, not h2")
        self = cls(reader, writer)
        self.conn.initiate_connection()
        self.flush()
        self.pump = asyncio.create_task(self.read_loop())
        return self

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    def fail_all(self, exc):
        self.ended = exc
        for stream in self.streams.values():
            if not stream.done.done():
                stream.done.set_exception(exc)
        self.window_open.set()

    async def read_loop(self):
        try:
            while data := await self.reader.read(65536):
                for event in self.conn.receive_data(data):
                    self.on_event(event)
                self.flush()
            self.fail_all(Broken("connection ended with streams open"))
        except (ConnectionError, ssl.SSLError, h2.exceptions.ProtocolError) as exc:
            self.fail_all(Broken(f"connection failed: {type(exc).__name__}: {exc}"))

    def on_event(self, event):
        stream = self.streams.get(getattr(event, "stream_id", None))
        if isinstance(event, h2.events.ResponseReceived) and stream:
            stream.headers = event.headers
        elif isinstance(event, h2.events.DataReceived):
            if stream:
                stream.body += event.data
            try:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            except h2.exceptions.StreamClosedError:
                pass
        elif isinstance(event, h2.events.StreamEnded) and stream and not stream.done.done():
            stream.done.set_result(None)
        elif isinstance(event, h2.events.StreamReset) and stream and not stream.done.done():
            stream.done.set_exception(Broken(f"stream reset by the server ({event.error_code!r})"))
        elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window_open.set()
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.fail_all(Broken(f"GOAWAY from the server ({event.error_code!r})"))

    async def start(self, method, path, fields=(), body=b""):
        """Opens a stream and sends the request; returns the stream id."""
        if self.ended:
            raise self.ended
        sid = self.conn.get_next_available_stream_id()
        self.streams[sid] = H2Stream()
        headers = [(":method", method), (":path", path), (":scheme", "https"),
                   (":authority", "localhost"), *fields]
        if body:
            headers.append(("content-length", str(len(body))))
        self.conn.send_headers(sid, headers, end_stream=not body)
        self.flush()
        sent = 0
        while sent < len(body):
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size,
                       len(body) - sent)
            if room <= 0:
                self.window_open.clear()
                await self.window_open.wait()
                if self.ended:
                    raise self.ended
                continue
            self.conn.send_data(sid, body[sent:sent + room], end_stream=sent + room == len(body))
            sent += room
            self.flush()
            await self.writer.drain()
        return sid

    async def finish(self, sid) -> Answer:
        stream = self.streams[sid]
        try:
            await stream.done
        finally:
            del self.streams[sid]
        if stream.headers is None:
            raise Broken("stream ended without an answer head")
        status = None
        fields = []
        for name, value in stream.headers:
            if name == ":status":
                status = int(value)
            else:
                fields.append((name, value))
        answer = Answer(status, fields)
        answer.body = bytes(stream.body)
        return answer

    async def exchange(self, method, path, fields=(), body=b"") -> Answer:
        return await self.finish(await self.start(method, path, fields, body))

    def received(self, sid) -> int:
        stream = self.streams.get(sid)
        return len(stream.body) if stream else 0

    def reset(self, sid):
        self.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
        self.flush()
        stream = self.streams.pop(sid, None)
        if stream and not stream.done.done():
            stream.done.cancel()

    def close(self):
        if not self.ended:
            self.conn.close_connection()
            self.flush()
        self.writer.close()
        self.pump.cancel()

    def abort(self):
        self.writer.transport.abort()
        self.pump.cancel()


async def h2_rounds(ctx, one_stream):
    """A few rounds of 2 to 8 streams at once on one HTTP/2 connection, each stream run by
    `one_stream(ctx, conn, rng)`; the first failure of a round ends it."""
    rng = ctx.rng
    conn = await H2.connect()
    try:
        for _ in range(rng.randint(1, 3)):
            results = await asyncio.gather(
                *(one_stream(ctx, conn, random.Random(rng.random()))
                  for _ in range(rng.randint(2, 8))), return_exceptions=True)
            failures = [r for r in results if isinstance(r, BaseException)]
            if failures:
                raise failures[0]
            if conn.ended:
                raise Broken(f"connection ended after a round: {conn.ended}")
    finally:
        conn.close()
