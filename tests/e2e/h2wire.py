"""HTTP/2 client helpers for the end-to-end tests: a python3-h2 connection over TLS, raw frames
for what no well-behaved client sends, one upstream whose paths each test routes, and the
server's resident memory."""

import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.events
import hpack
from h2.errors import ErrorCodes

import server as rp_server
import upstreams
import wire

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
IO_TIMEOUT = wire.IO_TIMEOUT
MAX_FRAME = 16_384

# Frame types and flags (RFC 9113 section 6).
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
PRIORITY_FLAG = 0x20


def tls_socket(alpn=("h2",)) -> ssl.SSLSocket:
    raw = socket.create_connection((wire.HOST, wire.TLS_PORT), timeout=IO_TIMEOUT)
    return wire.tls_context(alpn=list(alpn)).wrap_socket(raw, server_hostname="localhost")


def request_headers(path, method="GET", authority="localhost", extra=()) -> list:
    return [(":method", method), (":scheme", "https"), (":authority", authority),
            (":path", path), *extra]


@dataclass
class Answer:
    """What one stream received."""
    informational: list = field(default_factory=list)
    headers: list = field(default_factory=list)
    body: bytearray = field(default_factory=bytearray)
    trailers: list = field(default_factory=list)
    ended: bool = False
    reset: object = None  # the RST_STREAM error code

    @property
    def done(self) -> bool:
        return self.ended or self.reset is not None

    @property
    def status(self) -> int:
        return int(self.header(":status"))

    def header_all(self, name: str) -> list:
        return [v.decode("latin-1") for n, v in self.headers if n.decode() == name.lower()]

    def header(self, name: str):
        values = self.header_all(name)
        return values[0] if values else None

    def regular_headers(self) -> dict:
        return {n.decode(): v.decode("latin-1") for n, v in self.headers
                if not n.startswith(b":")}


class Client:
    """One HTTP/2 connection driven by python3-h2. With `strict` off, header blocks go out as
    given, valid or not. With `auto_window` off, received DATA is not acknowledged, so the
    test opens the windows itself."""

    def __init__(self, strict=True, auto_window=True, settings=None, alpn=("h2",)):
        self.sock = tls_socket(alpn)
        assert self.sock.selected_alpn_protocol() == "h2"
        config = h2.config.H2Configuration(
            client_side=True, header_encoding=None, validate_outbound_headers=strict,
            normalize_outbound_headers=strict, validate_inbound_headers=True)
        self.conn = h2.connection.H2Connection(config)
        self.auto_window = auto_window
        self.answers = {}
        self.window_updates = 0
        self.unacknowledged = 0
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, headers, body=b"", end=True) -> int:
        sid = self.conn.get_next_available_stream_id()
        self.answers[sid] = Answer()
        self.conn.send_headers(sid, headers, end_stream=end and not body)
        self.flush()
        if body:
            self.send_body(sid, body, end)
        return sid

    def get(self, path, **kw) -> int:
        return self.request(request_headers(path, **kw))

    def send_body(self, sid, data: bytes, end=True):
        """Sends as the peer's windows allow, reading its frames (WINDOW_UPDATEs) meanwhile."""
        view = memoryview(data)
        while view:
            window = min(self.conn.local_flow_control_window(sid),
                         self.conn.max_outbound_frame_size)
            if window <= 0:
                self.wait(lambda: self.conn.local_flow_control_window(sid) > 0
                          or self.answers[sid].done, f"window for stream {sid}")
                if self.answers[sid].done:
                    return
                continue
            piece, view = view[:window], view[window:]
            self.conn.send_data(sid, bytes(piece), end_stream=end and not view)
            self.flush()
        if end and not data:
            self.conn.end_stream(sid)
            self.flush()

    def pump(self, timeout=IO_TIMEOUT) -> bool:
        """Reads once and handles the events; False when the server closed the connection."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 16)
        except (ConnectionResetError, ssl.SSLError):
            data = b""
        if not data:
            return False
        for event in self.conn.receive_data(data):
            self._handle(event)
        self.flush()
        return True

    def _handle(self, event):
        answer = self.answers.get(getattr(event, "stream_id", None))
        if isinstance(event, h2.events.InformationalResponseReceived):
            answer.informational.append(event.headers)
        elif isinstance(event, h2.events.ResponseReceived):
            answer.headers = event.headers
        elif isinstance(event, h2.events.DataReceived):
            answer.body += event.data
            if self.auto_window:
                self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                    event.stream_id)
            else:
                self.unacknowledged += event.flow_controlled_length
        elif isinstance(event, h2.events.TrailersReceived):
            answer.trailers = event.headers
        elif isinstance(event, h2.events.StreamEnded):
            answer.ended = True
        elif isinstance(event, h2.events.StreamReset):
            if answer is not None:
                answer.reset = event.error_code
        elif isinstance(event, h2.events.WindowUpdated):
            self.window_updates += 1

    def wait(self, predicate, what: str, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {timeout}s")
            try:
                open_ = self.pump(left)
            except socket.timeout:
                continue
            if not open_ and not predicate():
                raise AssertionError(f"connection closed before {what}")

    def answer(self, sid: int, timeout=IO_TIMEOUT) -> Answer:
        self.wait(lambda: self.answers[sid].done, f"end of stream {sid}", timeout)
        return self.answers[sid]

    def open_window(self, sid: int):
        """Hands back what arrived so far, on the stream and on the connection."""
        if self.unacknowledged:
            self.conn.increment_flow_control_window(self.unacknowledged)
            if sid in self.conn.streams and not self.conn.streams[sid].closed:
                self.conn.increment_flow_control_window(self.unacknowledged, sid)
            self.unacknowledged = 0
            self.flush()


def fetch(path, **kw) -> Answer:
    """One GET on a connection of its own."""
    with Client() as client:
        return client.answer(client.get(path, **kw))


def assert_served(path="/served.txt", body=None):
    """Another client gets its answer: the server is still serving."""
    answer = fetch(path)
    assert answer.ended and answer.status == 200, answer
    if body is not None:
        assert bytes(answer.body) == body


# --- Raw frames -----------------------------------------------------------------------------

@dataclass
class Frame:
    type: int
    flags: int
    stream: int
    payload: bytes
    headers: list = field(default_factory=list)

    @property
    def error_code(self) -> int:
        """The code of a RST_STREAM or GOAWAY frame."""
        offset = 4 if self.type == GOAWAY else 0
        return struct.unpack(">I", self.payload[offset:offset + 4])[0]


def frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    """Any frame, valid or not."""
    return (struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream)
            + payload)


def settings_frame(*pairs, flags=0) -> bytes:
    return frame(SETTINGS, flags, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(stream: int, increment: int) -> bytes:
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream: int, code=ErrorCodes.CANCEL) -> bytes:
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def ping(payload=b"12345678", flags=0) -> bytes:
    return frame(PING, flags, 0, payload)


def headers_frame(stream: int, block: bytes, flags=END_HEADERS | END_STREAM) -> bytes:
    return frame(HEADERS, flags, stream, block)


class RawConn:
    """A TLS connection with ALPN h2 on which the test writes and reads frames itself. TLS runs
    over memory buffers, so bytes can be sealed ahead and sent from another thread while this
    one reads."""

    def __init__(self, preface=PREFACE, settings=True, values=()):
        self.sock = socket.create_connection((wire.HOST, wire.TLS_PORT), timeout=IO_TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = wire.tls_context(alpn=["h2"]).wrap_bio(
            self.incoming, self.outgoing, server_hostname="localhost")
        self._handshake()
        self.buf = b""
        self.data_received = 0
        self.goaway = None
        self.block_parts = b""
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder(max_header_list_size=1 << 24)
        if preface:
            self.send(preface + (settings_frame(*values) if settings else b""))
        self.server_settings = {}
        if preface == PREFACE and settings:
            got = self.expect(lambda f: f.type == SETTINGS and not f.flags & ACK)
            self.server_settings = dict(struct.iter_unpack(">HI", got.payload))
            self.send(settings_frame(flags=ACK))

    def _handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                data = self.sock.recv(1 << 16)
                if not data:
                    raise EOFError("connection closed during the TLS handshake") from None
                self.incoming.write(data)
        self.sock.sendall(self.outgoing.read())
        assert self.tls.selected_alpn_protocol() == "h2"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def sealed(self, data: bytes) -> bytes:
        """The TLS records that carry data, to send later."""
        self.tls.write(data)
        return self.outgoing.read()

    def send_sealed(self, records: bytes) -> bool:
        """False when the server closed the connection or stopped reading it."""
        try:
            self.sock.sendall(records)
        except OSError:
            return False
        return True

    def send(self, data: bytes) -> bool:
        return self.send_sealed(self.sealed(data))

    def block(self, headers) -> bytes:
        return self.encoder.encode(headers)

    def _fill(self, deadline: float) -> bool:
        """Decrypts more bytes into the buffer; False at the end of the connection."""
        while True:
            try:
                plain = self.tls.read(1 << 16)
            except ssl.SSLWantReadError:
                plain = None
            except ssl.SSLError:
                return False
            if plain is not None:
                self.buf += plain
                return bool(plain)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no whole frame in time")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                raise TimeoutError("no whole frame in time") from None
            except ConnectionResetError:
                data = b""
            if not data:
                return False
            self.incoming.write(data)

    def read_frame(self, timeout=IO_TIMEOUT):
        """The next frame, or None when the server closes the connection. Header blocks are
        decoded as they end, so the decoder keeps the server's table."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 9:
                size = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + size:
                    head, self.buf = self.buf[:9 + size], self.buf[9 + size:]
                    stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
                    got = Frame(head[3], head[4], stream, head[9:])
                    self._decode(got)
                    if got.type == DATA:
                        self.data_received += len(got.payload)
                    elif got.type == GOAWAY:
                        self.goaway = got
                    return got
            if not self._fill(deadline):
                return None

    def _decode(self, got: Frame):
        if got.type not in (HEADERS, CONTINUATION):
            return
        self.block_parts += got.payload
        if got.flags & END_HEADERS:
            got.headers = self.decoder.decode(self.block_parts, raw=True)
            self.block_parts = b""

    def expect(self, predicate, timeout=IO_TIMEOUT) -> Frame:
        """Reads up to the first frame that matches; fails if the connection ends first."""
        seen = []
        while True:
            got = self.read_frame(timeout)
            if got is None:
                raise AssertionError(f"connection closed; frames seen: {seen}")
            if predicate(got):
                return got
            seen.append((got.type, got.flags, got.stream))

    def answer_of(self, stream: int, timeout=IO_TIMEOUT):
        """The header fields and body of a stream's answer, read up to its end."""
        fields, body = [], b""
        while True:
            got = self.expect(lambda f: f.stream in (0, stream), timeout)
            if got.type in (RST_STREAM, GOAWAY):
                raise AssertionError(f"stream {stream} ended by frame type {got.type} with "
                                     f"code {got.error_code}")
            fields += got.headers
            if got.type == DATA:
                body += got.payload
            if got.stream == stream and got.flags & END_STREAM:
                return fields, body

    def frames_until_close(self, timeout=IO_TIMEOUT) -> list:
        """Every frame up to the server's close; fails if it keeps the connection open."""
        frames = []
        try:
            while (got := self.read_frame(timeout)) is not None:
                frames.append(got)
        except TimeoutError:
            raise AssertionError("the server keeps the connection open; frames seen: "
                                 f"{[(f.type, f.flags, f.stream) for f in frames]}") from None
        return frames

    def ping_answered(self, payload=b"still-up") -> bool:
        if not self.send(ping(payload)):
            return False
        try:
            self.expect(lambda f: f.type == PING and f.flags & ACK and f.payload == payload)
        except AssertionError:
            return False
        return True


def goaway_of(frames) -> Frame:
    goaways = [f for f in frames if f.type == GOAWAY]
    assert goaways, f"no GOAWAY among {[(f.type, f.flags, f.stream) for f in frames]}"
    return goaways[-1]


# --- Upstream and memory --------------------------------------------------------------------

def serve_tree(rp, tree, board):
    """The shared server of an HTTP/2 test module: files from `tree`, forwards to `board`."""
    return rp.shared(*rp_server.ARGS, "-root=x", f"-gateway={board.address}",
                     env={"RP_MODE": "release"}, cwd=tree)


class Switchboard:
    """One gateway upstream for a whole test module. The last path segment names the handler
    that answers, so each test routes paths of its own; `handler(peer, request)` returns False
    to end the connection."""

    def __init__(self):
        self.handlers = {}
        self.upstream = upstreams.Upstream(self._serve)
        self.address = self.upstream.address

    def route(self, name: str, handler) -> str:
        self.handlers[name] = handler
        return "/quillbrook/v1/" + name

    def requests_for(self, path: str) -> list:
        with self.upstream.changed:
            return [r for r in self.upstream.requests if r.target.split(b"?")[0] == path.encode()]

    def stop(self):
        self.upstream.stop()

    def _serve(self, peer: upstreams.Peer):
        while True:
            # Pooled connections wait idle between tests; only stop() ends that wait.
            peer.sock.settimeout(None)
            req = peer.read_head()
            if req is None:
                return
            peer.sock.settimeout(upstreams.IO_TIMEOUT)
            name = req.target.split(b"?")[0].rsplit(b"/", 1)[-1].decode()
            if self.handlers.get(name, echo)(peer, req) is False:
                return


def echo(peer: upstreams.Peer, req: upstreams.Request):
    """Answers with the request line and the body length."""
    length = peer.read_body(req, keep=True)
    body = req.request_line + b" %d" % length
    peer.send(upstreams.answer(headers=[b"Content-Type: text/plain"], body=body))


def gated(gate: threading.Event):
    """A handler that waits for the gate before it echoes."""
    def handler(peer, req):
        if not gate.wait(IO_TIMEOUT):
            raise AssertionError("the gate never opened")
        echo(peer, req)
    return handler


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")

