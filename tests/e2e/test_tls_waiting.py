"""TLS connections that wait: for a first record that arrives slowly, stops half way or cannot
be a record, and for the next request once idle."""

import socket
import ssl
import time

import pytest

import wire
from server import ARGS, LOG_PREFIX
from wire import Conn, get, not_found_body

# Long enough for the server to take each piece in a turn of its own.
PAUSE = 0.1
MAX_RECORD_LENGTH = 16384 + 2048
RECORD_OVERFLOW_ALERT = b"\x15\x03\x03\x00\x02\x02\x16"


@pytest.fixture
def server(rp):
    return rp.shared(*ARGS, env={"RP_MODE": "release"})


def handshake_error_line(port: int, reason: str) -> str:
    return ("^" + LOG_PREFIX + rf"http: TLS handshake error from 127\.0\.0\.1:{port}: "
            + reason + r"\n")


def record_header(length: int) -> bytes:
    return b"\x16\x03\x01" + length.to_bytes(2, "big")


class MemoryTls:
    """A TLS client whose records the test sends over a plain connection itself, so the first
    record can be cut wherever a case wants."""

    def __init__(self, conn: Conn):
        self.conn = conn
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = wire.tls_context().wrap_bio(self.incoming, self.outgoing,
                                               server_hostname="localhost")

    def client_hello(self) -> bytes:
        with pytest.raises(ssl.SSLWantReadError):
            self.tls.do_handshake()
        return self.outgoing.read()

    def _flush(self):
        if self.outgoing.pending:
            self.conn.send(self.outgoing.read())

    def _receive(self) -> bool:
        chunk = self.conn.sock.recv(65536)
        if not chunk:
            self.incoming.write_eof()
        else:
            self.incoming.write(chunk)
        return bool(chunk)

    def finish_handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                if not self._receive():
                    raise EOFError("server closed during the handshake")
        self._flush()

    def exchange_until_close(self, request: bytes) -> bytes:
        self.tls.write(request)
        self._flush()
        answer = b""
        while True:
            try:
                answer += self.tls.read(65536)
            except ssl.SSLWantReadError:
                if not self._receive():
                    return answer
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return answer


def send_in_pieces(conn: Conn, data: bytes, cuts):
    start = 0
    for cut in [*cuts, len(data)]:
        conn.send(data[start:cut])
        start = cut
        time.sleep(PAUSE)


@pytest.mark.parametrize("cuts", [
    pytest.param([1], id="first byte"),
    pytest.param([3, 5], id="header in two"),
    pytest.param([5], id="header alone"),
    pytest.param([6], id="one body byte"),
    pytest.param([1, 5, 6, -1], id="all but the last byte"),
])
def test_first_record_in_pieces_still_handshakes(server, cuts):
    with Conn.plain(wire.TLS_PORT) as conn:
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client = MemoryTls(conn)
        hello = client.client_hello()
        send_in_pieces(conn, hello, [cut % len(hello) for cut in cuts])
        client.finish_handshake()
        answer = client.exchange_until_close(get("/late", extra=b"Connection: close\r\n"))
    assert answer.startswith(b"HTTP/1.1 404 Not Found\r\n"), answer
    assert answer.endswith(b"\r\n\r\n" + not_found_body(b"late")), answer


@pytest.mark.parametrize("sent", [
    pytest.param(b"\x16", id="first byte"),
    pytest.param(b"\x16\x03\x01", id="part of the header"),
    pytest.param(record_header(512), id="header"),
    pytest.param(record_header(512) + b"\x01", id="header and a body byte"),
    pytest.param(record_header(MAX_RECORD_LENGTH) + b"\x01" * 100, id="longest record, cut"),
])
def test_client_finishing_inside_first_record_logs_eof(server, sent):
    err_mark = len(server.stderr_bytes())
    with Conn.plain(wire.TLS_PORT) as conn:
        port = conn.local_port()
        conn.send(sent)
        time.sleep(PAUSE)
        conn.sock.shutdown(socket.SHUT_WR)
        # An orderly end, not a reset: the server took the bytes it left unread.
        assert conn.sock.recv(1) == b""
    server.wait_for(handshake_error_line(port, "EOF"), stream="stderr", since=err_mark)


@pytest.mark.parametrize("length", [MAX_RECORD_LENGTH + 1, 0xFFFF])
def test_oversized_first_record_is_refused_at_its_header(server, length):
    err_mark = len(server.stderr_bytes())
    with Conn.plain(wire.TLS_PORT) as conn:
        port = conn.local_port()
        conn.send(record_header(length))
        assert conn.read_until_close() == RECORD_OVERFLOW_ALERT
    server.wait_for(handshake_error_line(port, rf"tls: first record is longer than "
                                               rf"{MAX_RECORD_LENGTH} bytes"),
                    stream="stderr", since=err_mark)
    assert Conn.tls().request(get("/after")).body == not_found_body(b"after")


def test_idle_tls_connection_serves_its_next_requests(server):
    with Conn.tls() as conn:
        for name in ("first", "second"):
            assert conn.request(get("/" + name)).body == not_found_body(name.encode())
            time.sleep(PAUSE)


def _request_of_size(name: str, size: int) -> bytes:
    bare = get("/" + name, extra=b"X-Pad: \r\n")
    return get("/" + name, extra=b"X-Pad: " + b"p" * (size - len(bare)) + b"\r\n")


# One record holds three times what the connection reads at once, cut at request boundaries:
# after each read's requests the connection turns to wait with the rest already decoded by the
# TLS layer, where the socket's readiness does not show it.
def test_requests_left_decoded_in_the_tls_layer_are_served(server):
    names = [f"pipelined-{i:03}" for i in range(3 * 4096 // 128)]
    with Conn.tls() as conn:
        conn.send(b"".join(_request_of_size(name, 128) for name in names))
        for name in names:
            assert conn.read_response().body == not_found_body(name.encode())
