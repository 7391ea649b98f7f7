"""Floods and abuse over HTTP/2. Each attack runs on connections of its own while another
client is served, and the server's resident memory stays far below what keeping the attack's
frames, acknowledgements or answers would take."""

import os
import socket
import struct
import threading
import time

import pytest
from h2.errors import ErrorCodes
from h2.settings import SettingCodes

import upstreams
from h2wire import (CONTINUATION, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM,
                    RawConn, serve_tree, assert_served, frame, goaway_of, headers_frame, ping,
                    request_headers, rss_kib, rst_stream, settings_frame, window_update)
from server import LOG_PREFIX, sanitized
from wire import HOST

MIB = 1 << 20
# Growth allowed while a flood runs; keeping its acknowledgements or frames would take
# hundreds of MiB.
GROWTH_BOUND_KIB = 32 * 1024
# What a stream stuck on a client that does not read may hold: buffers, never its answer.
STUCK_STREAM_BOUND_KIB = 128
MAX_WINDOW = 2**31 - 1
BIG = os.urandom(4 * MIB)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("h2-floods")
    (root / "served.txt").write_bytes(b"served\n")
    (root / "big.bin").write_bytes(BIG)
    (root / "one.bin").write_bytes(BIG[:MIB])
    return root


@pytest.fixture
def server(rp, tree, board):
    server = serve_tree(rp, tree, board)
    assert_served()
    if server.pid not in servers_with_symbols:
        read_debug_information(server, board)
        servers_with_symbols.add(server.pid)
    return server


servers_with_symbols = set()


def read_debug_information(server, board):
    """The first recovery entry with a stack makes the server read its debug information, tens
    of MiB that stay for its life; read before any test here measures, no test counts it as
    growth. A client that resets a forwarded answer mid-body makes such an entry."""
    mark = len(server.stderr_bytes())
    path = board.route("cut-short", big_answer)
    with socket.create_connection((HOST, server.plain_port), timeout=5) as client:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.sendall(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        client.recv(1)
    server.wait_for(r"forwarding aborted", stream="stderr", since=mark)


def send_in_background(conn: RawConn, records: bytes) -> threading.Thread:
    """Sends sealed records without reading; ends when sent or when the server stops
    taking them."""
    sender = threading.Thread(target=conn.send_sealed, args=(records,), daemon=True)
    sender.start()
    return sender


def connection_error_line(server, port: int, since: int):
    return server.wait_for("^" + LOG_PREFIX + r"http2: server connection error from "
                           rf"127\.0\.0\.1:{port}: .+\n", stream="stderr", since=since,
                           timeout=20)


def assert_growth_bounded(server, base_kib: int, bound_kib: int, what: str, samples=1):
    """Checks the resident memory, sampled for a while when asked. The sanitizer's
    quarantine keeps freed memory, so a sanitized server's figure says nothing here."""
    if sanitized(server.pid):
        return
    for i in range(samples):
        if i:
            time.sleep(0.1)
        grown = rss_kib(server.pid) - base_kib
        assert grown < bound_kib, f"resident memory grew by {grown} KiB during {what}"


def hold(peer, req):
    """Keeps the request unanswered until the server gives up the forward."""
    peer.wait_closed()
    return False


def sending(body: bytes):
    def handler(peer, req):
        peer.read_body(req)
        try:
            peer.send(upstreams.answer(body=body))
        except OSError:
            return False  # The client that asked is gone.
    return handler


big_answer = sending(BIG)
half_mib_answer = sending(BIG[:MIB // 2])


# --- Floods that end the connection ---------------------------------------------------------

def rapid_reset(conn, board):
    path = board.route("reset", hold)
    pairs = (headers_frame(sid, conn.block(request_headers(path))) + rst_stream(sid)
             for sid in range(1, 10_000, 2))
    return b"".join(pairs)


def continuation_flood(conn, board):
    first = headers_frame(1, conn.block(request_headers("/served.txt")), flags=END_STREAM)
    more = frame(CONTINUATION, 0, 1, conn.block([("x-pad", "p" * 1000)]))
    return first + more * 10_000


def ping_flood(conn, board):
    return ping() * 2_000_000


def settings_flood(conn, board):
    return settings_frame((1, 4096)) * 2_000_000


def empty_data_flood(conn, board):
    path = board.route("empty-data", hold)
    opening = headers_frame(1, conn.block(request_headers(path, method="POST")),
                            flags=END_HEADERS)
    return opening + frame(DATA, 0, 1) * 1_000_000


def flood(server, conn: RawConn, records: bytes, what: str) -> list:
    """Sends the records without reading until the server names the fault, checks that the
    server stays lean and serves others meanwhile, then reads what it sent up to its close."""
    err_mark = len(server.stderr_bytes())
    base = rss_kib(server.pid)
    sender = send_in_background(conn, records)
    connection_error_line(server, conn.port, err_mark)
    assert_growth_bounded(server, base, GROWTH_BOUND_KIB, what)
    assert_served()
    frames = conn.frames_until_close(timeout=20)
    sender.join(upstreams.IO_TIMEOUT)
    assert_growth_bounded(server, base, GROWTH_BOUND_KIB, what)
    return frames


@pytest.mark.parametrize("make", [continuation_flood, ping_flood, settings_flood,
                                  empty_data_flood], ids=lambda f: f.__name__)
def test_flood_ends_its_connection_only(server, board, make):
    with RawConn() as conn:
        frames = flood(server, conn, conn.sealed(make(conn, board)), make.__name__)
    assert goaway_of(frames).error_code == ErrorCodes.ENHANCE_YOUR_CALM


def test_rapid_reset_is_cut_short(server, board):
    with RawConn() as conn:
        frames = flood(server, conn, conn.sealed(rapid_reset(conn, board)), "rapid reset")
    assert goaway_of(frames).error_code != ErrorCodes.NO_ERROR
    started = len(board.requests_for("/quillbrook/v1/reset"))
    assert started < 1000, f"{started} of 5000 reset requests reached the upstream"


def test_rapid_reset_of_started_requests_is_cut_short(server, board):
    path = board.route("reset-started", hold)
    err_mark = len(server.stderr_bytes())
    batches = [range(first, first + 200, 2) for first in range(1, 8000, 200)]
    with RawConn() as conn:
        for batch in batches:
            # The ping's answer shows that the server has taken the batch's requests.
            opened = conn.send(b"".join(headers_frame(sid, conn.block(request_headers(path)))
                                        for sid in batch))
            if not (opened and conn.ping_answered()
                    and conn.send(b"".join(rst_stream(sid) for sid in batch))):
                break
        connection_error_line(server, conn.port, err_mark)
        conn.frames_until_close()
        assert conn.goaway is not None and conn.goaway.error_code != ErrorCodes.NO_ERROR
    started = len(board.requests_for(path))
    assert started < 1000, f"{started} of 4000 reset requests reached the upstream"
    assert_served()


# --- Oversized header lists -----------------------------------------------------------------

def test_header_list_expanded_from_the_table_gets_431(server, board):
    path = board.route("bomb", hold)
    base = rss_kib(server.pid)
    with RawConn() as conn:
        for sid in (1, 3, 5):
            # One 4000-byte field enters the table; 20,000 one-byte references repeat it, for
            # 80 MB of fields from 24 KB on the wire.
            block = conn.block(request_headers(path)) + conn.block([("x-bomb", "b" * 4000)])
            block += bytes([0x80 | 62]) * 20_000
            conn.send(headers_frame(sid, block[:16_384], flags=END_STREAM)
                      + frame(CONTINUATION, 0, sid, block[16_384:32_768])
                      + frame(CONTINUATION, END_HEADERS, sid, block[32_768:]))
            fields, body = conn.answer_of(sid)
            assert (b":status", b"431") in fields
            assert body == b"431 Request Header Fields Too Large"
        assert_growth_bounded(server, base, GROWTH_BOUND_KIB, "three expanded header lists")
        assert_served()
    assert board.requests_for(path) == []


# --- Clients that do not take what they asked for -------------------------------------------

def open_stuck_streams(conn: RawConn, path: str, extra=0) -> range:
    """Asks for as many answers as the server allows at once (and `extra` more) on a
    connection whose window is zero, so none of them can make progress."""
    limit = conn.server_settings[SettingCodes.MAX_CONCURRENT_STREAMS]
    streams = range(1, 2 * (limit + extra), 2)
    conn.send(b"".join(headers_frame(sid, conn.block(request_headers(path))) for sid in streams))
    return streams


def wait_for_heads(conn: RawConn, streams):
    """Reads until every stream has its answer head: its handler runs and waits for window."""
    waiting = set(streams)
    while waiting:
        got = conn.read_frame()
        assert got is not None, "the server closed the connection"
        assert got.type not in (RST_STREAM, GOAWAY), (got.type, got.error_code)
        if got.type == HEADERS:
            waiting.discard(got.stream)


@pytest.mark.parametrize("source, connections", [("static", 16), ("forwarded", 2)])
def test_slow_readers_with_thousands_of_streams(server, board, source, connections):
    path = "/one.bin" if source == "static" else board.route("half-zero", half_mib_answer)
    base = rss_kib(server.pid)
    conns = [RawConn(values=[(SettingCodes.INITIAL_WINDOW_SIZE, 0)]) for _ in range(connections)]
    try:
        count = 0
        for conn in conns:
            streams = open_stuck_streams(conn, path)
            wait_for_heads(conn, streams)
            count += len(streams)
        assert_growth_bounded(server, base, count * STUCK_STREAM_BOUND_KIB,
                              f"{count} stuck streams", samples=10)
        assert_served()
        for conn in conns:
            assert conn.ping_answered()
            assert conn.data_received == 0, "DATA sent against a zero window"
    finally:
        for conn in conns:
            conn.close()


def test_stream_over_the_limit_is_refused(server):
    with RawConn(values=[(SettingCodes.INITIAL_WINDOW_SIZE, 0)]) as conn:
        streams = open_stuck_streams(conn, "/one.bin", extra=1)
        ending = conn.expect(lambda f: f.type == GOAWAY or f.type == RST_STREAM)
    # RFC 9113 section 5.1.2 lets the server refuse the stream or end the connection.
    if ending.type == RST_STREAM:
        assert ending.stream == streams[-1]
        assert ending.error_code in (ErrorCodes.REFUSED_STREAM, ErrorCodes.PROTOCOL_ERROR)
    else:
        assert ending.error_code == ErrorCodes.PROTOCOL_ERROR


@pytest.mark.parametrize("source", ["static", "forwarded"])
def test_client_that_never_reads(server, board, source):
    path = "/big.bin" if source == "static" else board.route("big-unread", big_answer)
    streams = range(1, 33, 2)
    base = rss_kib(server.pid)
    with RawConn(values=[(SettingCodes.INITIAL_WINDOW_SIZE, MAX_WINDOW)]) as conn:
        conn.send(window_update(0, MAX_WINDOW - 65_535) + b"".join(
            headers_frame(sid, conn.block(request_headers(path))) for sid in streams))
        if source == "forwarded":
            assert upstreams.wait_until(lambda: len(board.requests_for(path)) == len(streams))
        assert_growth_bounded(server, base, GROWTH_BOUND_KIB,
                              f"{len(streams) * len(BIG) >> 20} MiB of answers nobody reads",
                              samples=10)
        assert_served()
