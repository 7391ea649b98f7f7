"""Byte-exact HTTP/1.x and TLS client helpers for the end-to-end tests."""

import re
import socket
import ssl
import time
import warnings
from dataclasses import dataclass, field
from email.utils import parsedate_to_datetime
from datetime import datetime, timezone

HOST = "127.0.0.1"
TLS_PORT = 443
IO_TIMEOUT = 5.0

NOT_FOUND_PREFIX = "找不到文件: ".encode()
ROUTER_404_BODY = b"404 page not found"

RAW_HEADER_TAIL = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


def raw_error(reason: bytes) -> bytes:
    """The server's own answer to a request it cannot take."""
    return b"HTTP/1.1 " + reason + RAW_HEADER_TAIL + reason


@dataclass
class Response:
    status_line: bytes
    headers: list = field(default_factory=list)
    body: bytes = b""

    @property
    def status(self) -> int:
        return int(self.status_line.split(b" ")[1])

    @property
    def version(self) -> bytes:
        return self.status_line.split(b" ")[0]

    def header(self, name: str):
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name: str) -> list:
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def header_names(self) -> set:
        return {n.lower() for n, _ in self.headers}


def tls_context(alpn=None, version=None, verify=False) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_default_certs()
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = version
            ctx.maximum_version = version
        # Old protocol versions need the legacy cipher suites and SHA-1 signatures.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    return ctx


class Conn:
    """One client connection with a read buffer, so answers can be split exactly."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.sock.settimeout(IO_TIMEOUT)
        self.buf = b""

    @classmethod
    def plain(cls, port: int, host: str = HOST, family=socket.AF_INET, source=None) -> "Conn":
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(IO_TIMEOUT)
        if source is not None:
            sock.bind((source, 0))
        sock.connect((host, port))
        return cls(sock)

    @classmethod
    def tls(cls, ctx=None, port: int = TLS_PORT) -> "Conn":
        ctx = ctx or tls_context()
        raw = socket.create_connection((HOST, port), timeout=IO_TIMEOUT)
        return cls(ctx.wrap_socket(raw, server_hostname="localhost"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def local_port(self) -> int:
        return self.sock.getsockname()[1]

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _fill(self, timeout: float) -> bool:
        """Reads more bytes into the buffer; False at end of stream."""
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            return False
        except ssl.SSLError:
            return False
        if not chunk:
            return False
        self.buf += chunk
        return True

    def _take_until(self, marker: bytes, timeout: float) -> bytes:
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {marker!r} within {timeout}s; got {self.buf[:200]!r}")
            if not self._fill(left):
                raise EOFError(f"connection closed before {marker!r}; got {self.buf[:200]!r}")
        part, self.buf = self.buf.split(marker, 1)
        return part

    def _take(self, n: int, timeout: float) -> bytes:
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"only {len(self.buf)} of {n} body bytes within {timeout}s")
            if not self._fill(left):
                raise EOFError(f"connection closed after {len(self.buf)} of {n} body bytes")
        part, self.buf = self.buf[:n], self.buf[n:]
        return part

    def read_until_close(self, timeout: float = IO_TIMEOUT) -> bytes:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(
                    f"connection still open after {timeout}s; got {self.buf[:200]!r}")
            if not self._fill(left):
                data, self.buf = self.buf, b""
                return data

    def stream(self, limit: int, sink, timeout: float = IO_TIMEOUT) -> int:
        """Passes up to `limit` bytes to sink as they arrive, without gathering them in the
        buffer; returns how many came before the limit or the end of the stream."""
        deadline = time.monotonic() + timeout
        taken = min(limit, len(self.buf))
        if taken:
            sink(self.buf[:taken])
            self.buf = self.buf[taken:]
        chunk = bytearray(1 << 20)
        while taken < limit:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"only {taken} of {limit} bytes within {timeout}s")
            self.sock.settimeout(left)
            try:
                n = self.sock.recv_into(chunk, min(len(chunk), limit - taken))
            except (ConnectionResetError, ssl.SSLError):
                n = 0
            if n == 0:
                return taken
            sink(bytes(chunk[:n]))
            taken += n
        return taken

    def closed_by_peer(self, timeout: float = IO_TIMEOUT) -> bool:
        """True when the peer ends the stream with no further bytes before the deadline."""
        try:
            rest = self.read_until_close(timeout)
        except (TimeoutError, socket.timeout):
            return False
        return rest == b""

    def read_response(self, head_only: bool = False, timeout: float = IO_TIMEOUT) -> Response:
        head = self._take_until(b"\r\n\r\n", timeout)
        lines = head.split(b"\r\n")
        resp = Response(status_line=lines[0])
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            resp.headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))
        if head_only or resp.status in (204, 304) or 100 <= resp.status < 200:
            return resp
        if (resp.header("Transfer-Encoding") or "").lower() == "chunked":
            resp.body = self._read_chunked(timeout)
        elif resp.header("Content-Length") is not None:
            resp.body = self._take(int(resp.header("Content-Length")), timeout)
        else:
            resp.body = self.read_until_close(timeout)
        return resp

    def _read_chunked(self, timeout: float) -> bytes:
        body = b""
        while True:
            size = int(self._take_until(b"\r\n", timeout).split(b";")[0], 16)
            if size == 0:
                while self._take_until(b"\r\n", timeout):
                    pass
                return body
            body += self._take(size, timeout)
            self._take_until(b"\r\n", timeout)

    def request(self, data: bytes, head_only: bool = False) -> Response:
        self.send(data)
        return self.read_response(head_only=head_only)


def get(target: str | bytes, host: bytes = b"x", method: bytes = b"GET", extra: bytes = b"",
        version: bytes = b"HTTP/1.1") -> bytes:
    if isinstance(target, str):
        target = target.encode()
    request_line = method + b" " + target + b" " + version + b"\r\n"
    return request_line + b"Host: " + host + b"\r\n" + extra + b"\r\n"


def exchange(port: int, data: bytes, head_only: bool = False) -> Response:
    with Conn.plain(port) as conn:
        return conn.request(data, head_only=head_only)


def exchange_raw(port: int, data: bytes, timeout: float = IO_TIMEOUT) -> bytes:
    """Sends data and returns everything the server writes before it closes."""
    with Conn.plain(port) as conn:
        conn.send(data)
        return conn.read_until_close(timeout)


IMF_FIXDATE = re.compile(
    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d{4} \d\d:\d\d:\d\d GMT")


def assert_fresh_date(value):
    assert value is not None, "no Date header"
    assert IMF_FIXDATE.fullmatch(value), value
    skew = abs((parsedate_to_datetime(value) - datetime.now(timezone.utc)).total_seconds())
    assert skew < 5, value


# Headers that only frame the body; the listener chooses them.
FRAMING_HEADERS = {"content-length", "transfer-encoding"}


def unframed_names(resp: Response) -> set:
    return resp.header_names() - FRAMING_HEADERS


def assert_static_error(resp: Response, status: int, text: bytes, head_only=False,
                        extra=()):
    """The static branch's plain-text error answer; `extra` names headers set before it."""
    assert resp.status == status, (resp.status_line, resp.body[:200])
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert resp.header("X-Content-Type-Options") == "nosniff"
    assert unframed_names(resp) == {"content-type", "x-content-type-options", "date",
                                    *(name.lower() for name in extra)}
    assert resp.body == (b"" if head_only else text + b"\n")


def not_found_body(trimmed: bytes) -> bytes:
    return NOT_FOUND_PREFIX + trimmed


def first_line_id(value):
    """Test id for a table row that holds a raw request."""
    if isinstance(value, bytes):
        return value.split(b"\r\n")[0].decode("latin-1")
    return None
