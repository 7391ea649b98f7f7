"""HTTP/2 connection and stream rules, sent as raw frames: the preface and the two waits, the
protocol errors that end a connection with GOAWAY, those that reset one stream, and frames
that must be tolerated. Each fault affects its own connection only."""

import socket
import ssl
import struct
import threading

import pytest
from h2.errors import ErrorCodes

import upstreams
from h2wire import (ACK, CONTINUATION, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PADDED,
                    PING, PREFACE, PRIORITY, PRIORITY_FLAG, PUSH_PROMISE, RST_STREAM, SETTINGS,
                    WINDOW_UPDATE, RawConn, serve_tree, assert_served, frame, gated, goaway_of,
                    headers_frame, ping, request_headers, rst_stream, settings_frame,
                    window_update)
from server import LOG_PREFIX

MAX_WINDOW = 2**31 - 1
SETTINGS_INITIAL_WINDOW_SIZE = 4


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("h2-conformance")
    (root / "served.txt").write_bytes(b"served\n")
    return root


@pytest.fixture
def server(rp, tree, board):
    return serve_tree(rp, tree, board)


def lines_about(server, port: int, since=0) -> list:
    text = server.stderr_bytes()[since:].decode(errors="replace")
    return [line for line in text.splitlines() if f"127.0.0.1:{port}:" in line
            or line.endswith(f"127.0.0.1:{port}")]


def connection_error_line(server, port: int, since: int):
    server.wait_for("^" + LOG_PREFIX + r"http2: server connection error from "
                    rf"127\.0\.0\.1:{port}: .+\n", stream="stderr", since=since)


def hold(peer, req):
    """Keeps the request unanswered until the server gives up the forward."""
    peer.read_body(req)
    peer.wait_closed()
    return False


# --- Preface and waits ----------------------------------------------------------------------

@pytest.mark.parametrize("preface", [
    b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
], ids=["wrong magic", "HTTP/1.1 request"])
def test_bad_preface_is_named_and_closed(server, preface):
    err_mark = len(server.stderr_bytes())
    with RawConn(preface=preface) as conn:
        conn.frames_until_close()
    server.wait_for("^" + LOG_PREFIX + r"http2: server: error reading preface from client "
                    rf"127\.0\.0\.1:{conn.port}: .+\n", stream="stderr", since=err_mark)
    assert len(lines_about(server, conn.port, err_mark)) == 1
    assert_served()


def close_notify(conn):
    try:
        conn.tls.unwrap()
    except ssl.SSLWantReadError:
        pass
    conn.send_sealed(conn.outgoing.read())


def hang_up(conn):
    conn.sock.shutdown(socket.SHUT_WR)


@pytest.mark.parametrize("end", [close_notify, hang_up], ids=lambda f: f.__name__)
def test_preface_cut_short_by_the_client_is_silent(server, end):
    err_mark = len(server.stderr_bytes())
    with RawConn(preface=PREFACE[:10], settings=False) as conn:
        end(conn)
        # The server writes any line about the connection before it closes it.
        conn.frames_until_close()
    assert lines_about(server, conn.port, err_mark) == []


def test_preface_then_no_frame_times_out_with_a_line(server):
    err_mark = len(server.stderr_bytes())
    with RawConn(settings=False) as conn:
        frames = conn.frames_until_close()
    server.wait_for("^" + LOG_PREFIX + rf"timeout waiting for SETTINGS frames from 127\.0\.0\.1:"
                    rf"{conn.port}\n", stream="stderr", since=err_mark)
    assert len(lines_about(server, conn.port, err_mark)) == 1
    assert {f.type for f in frames} <= {SETTINGS, WINDOW_UPDATE}, frames


def test_no_preface_closes_silently_and_spares_busy_connections(server):
    err_mark = len(server.stderr_bytes())
    with RawConn() as busy, RawConn(preface=b"") as silent:
        frames = silent.frames_until_close(timeout=15)
        assert all(f.type != GOAWAY for f in frames), frames
        # Past both waits, a connection that sent its preface and frames is still served.
        assert busy.ping_answered()
    assert lines_about(server, silent.port, err_mark) == []
    assert lines_about(server, busy.port, err_mark) == []


# --- Streams in a given state --------------------------------------------------------------

def valid_block(conn, path="/served.txt"):
    return conn.block(request_headers(path))


def split_block(block: bytes, streams) -> bytes:
    """A header block cut into a HEADERS frame and CONTINUATION frames, on the streams given."""
    size = -(-len(block) // len(streams))
    parts = [block[i:i + size] for i in range(0, len(block), size)]
    out = headers_frame(streams[0], parts[0], flags=END_STREAM)
    for i, (stream, part) in enumerate(zip(streams[1:], parts[1:]), start=2):
        out += frame(CONTINUATION, END_HEADERS if i == len(parts) else 0, stream, part)
    return out


def open_held(conn, board, flags=END_HEADERS):
    """Stream 1 is open both ways: its request may send more, its answer is held back."""
    path = board.route("hold", hold)
    before = len(board.requests_for(path))
    conn.send(headers_frame(1, conn.block(request_headers(path, method="POST")), flags=flags))
    assert upstreams.wait_until(lambda: len(board.requests_for(path)) > before)


def half_closed(conn, board):
    """Stream 1 has sent all of its request and waits for the answer."""
    open_held(conn, board, flags=END_HEADERS | END_STREAM)


def reset_by_client(conn, board):
    open_held(conn, board)
    conn.send(rst_stream(1))


def closed(conn, board):
    """Stream 1 has its whole answer."""
    conn.send(headers_frame(1, valid_block(conn)))
    conn.answer_of(1)


# --- Connection errors ----------------------------------------------------------------------

CONNECTION_ERRORS = [
    ("data on stream 0", None, lambda c: frame(DATA, 0, 0, b"x"), ErrorCodes.PROTOCOL_ERROR),
    ("headers on stream 0", None, lambda c: headers_frame(0, valid_block(c)),
     ErrorCodes.PROTOCOL_ERROR),
    ("priority on stream 0", None, lambda c: frame(PRIORITY, 0, 0, struct.pack(">IB", 1, 1)),
     ErrorCodes.PROTOCOL_ERROR),
    ("reset of stream 0", None, lambda c: rst_stream(0), ErrorCodes.PROTOCOL_ERROR),
    ("even stream id", None, lambda c: headers_frame(2, valid_block(c)),
     ErrorCodes.PROTOCOL_ERROR),
    ("decreasing stream id", None,
     lambda c: headers_frame(5, valid_block(c)) + headers_frame(3, valid_block(c)),
     ErrorCodes.PROTOCOL_ERROR),
    ("frame over the maximum size", None,
     lambda c: headers_frame(1, valid_block(c) + b"\0" * 16_385, flags=END_HEADERS),
     ErrorCodes.FRAME_SIZE_ERROR),
    ("data on an idle stream", None, lambda c: frame(DATA, 0, 1, b"x"),
     ErrorCodes.PROTOCOL_ERROR),
    ("reset of an idle stream", None, lambda c: rst_stream(1), ErrorCodes.PROTOCOL_ERROR),
    ("reset of three bytes", half_closed, lambda c: frame(RST_STREAM, 0, 1, b"\0\0\0"),
     ErrorCodes.FRAME_SIZE_ERROR),
    ("window update on an idle stream", None, lambda c: window_update(1, 1),
     ErrorCodes.PROTOCOL_ERROR),
    ("window update overflow", None, lambda c: window_update(0, MAX_WINDOW),
     ErrorCodes.FLOW_CONTROL_ERROR),
    ("window update of zero", None, lambda c: window_update(0, 0), ErrorCodes.PROTOCOL_ERROR),
    ("window update of three bytes", None, lambda c: frame(WINDOW_UPDATE, 0, 0, b"\0\0\1"),
     ErrorCodes.FRAME_SIZE_ERROR),
    ("enable push 2", None, lambda c: settings_frame((2, 2)), ErrorCodes.PROTOCOL_ERROR),
    ("initial window over the maximum", None, lambda c: settings_frame((4, 2**31)),
     ErrorCodes.FLOW_CONTROL_ERROR),
    ("max frame size too small", None, lambda c: settings_frame((5, 16_383)),
     ErrorCodes.PROTOCOL_ERROR),
    ("max frame size too large", None, lambda c: settings_frame((5, 2**24)),
     ErrorCodes.PROTOCOL_ERROR),
    ("settings of odd length", None, lambda c: frame(SETTINGS, 0, 0, b"\0" * 5),
     ErrorCodes.FRAME_SIZE_ERROR),
    ("settings ack with a payload", None,
     lambda c: frame(SETTINGS, ACK, 0, b"\0\x03\0\0\0\x01"), ErrorCodes.FRAME_SIZE_ERROR),
    ("settings on a stream", None, lambda c: frame(SETTINGS, 0, 1), ErrorCodes.PROTOCOL_ERROR),
    ("ping of seven bytes", None, lambda c: ping(b"1234567"), ErrorCodes.FRAME_SIZE_ERROR),
    ("ping on a stream", None, lambda c: frame(PING, 0, 1, b"12345678"),
     ErrorCodes.PROTOCOL_ERROR),
    ("goaway on a stream", None, lambda c: frame(GOAWAY, 0, 1, b"\0" * 8),
     ErrorCodes.PROTOCOL_ERROR),
    ("continuation without headers", None,
     lambda c: frame(CONTINUATION, END_HEADERS, 1, valid_block(c)), ErrorCodes.PROTOCOL_ERROR),
    ("continuation after the end of headers", None,
     lambda c: headers_frame(1, valid_block(c))
     + frame(CONTINUATION, END_HEADERS, 1, c.block([("x-a", "1")])), ErrorCodes.PROTOCOL_ERROR),
    ("continuation on a closed stream", closed,
     lambda c: frame(CONTINUATION, END_HEADERS, 1, valid_block(c)), ErrorCodes.PROTOCOL_ERROR),
    ("headers interrupted by a ping", None,
     lambda c: headers_frame(1, valid_block(c), flags=END_STREAM) + ping(),
     ErrorCodes.PROTOCOL_ERROR),
    ("headers interrupted by an unknown frame", None,
     lambda c: headers_frame(1, valid_block(c), flags=END_STREAM) + frame(0xFA, 0, 1, b"x"),
     ErrorCodes.PROTOCOL_ERROR),
    ("continuation on another stream", None,
     lambda c: split_block(valid_block(c), (1, 3)), ErrorCodes.PROTOCOL_ERROR),
    ("push promise from the client", None,
     lambda c: frame(PUSH_PROMISE, END_HEADERS, 1, b"\0\0\0\x02" + valid_block(c)),
     ErrorCodes.PROTOCOL_ERROR),
    ("headers padding longer than the frame", None,
     lambda c: frame(HEADERS, END_HEADERS | END_STREAM | PADDED, 1, b"\xff" + valid_block(c)),
     ErrorCodes.PROTOCOL_ERROR),
    ("data padding longer than the frame", open_held,
     lambda c: frame(DATA, PADDED, 1, b"\x05abc"), ErrorCodes.PROTOCOL_ERROR),
    ("header table index 0", None, lambda c: headers_frame(1, b"\x80"),
     ErrorCodes.COMPRESSION_ERROR),
    ("header table index beyond the table", None, lambda c: headers_frame(1, b"\xff\x80\x01"),
     ErrorCodes.COMPRESSION_ERROR),
    ("table size update over the setting", None, lambda c: headers_frame(1, b"\x3f\xe2\x1f"),
     ErrorCodes.COMPRESSION_ERROR),
    ("table size update after a field", None,
     lambda c: headers_frame(1, valid_block(c) + b"\x20"), ErrorCodes.COMPRESSION_ERROR),
    ("huffman padding of zeros", None, lambda c: headers_frame(1, b"\x00\x81\x00\x01a"),
     ErrorCodes.COMPRESSION_ERROR),
    ("huffman padding over seven bits", None,
     lambda c: headers_frame(1, b"\x00\x82\x1f\xff\x01a"), ErrorCodes.COMPRESSION_ERROR),
]


@pytest.mark.parametrize("setup, make, code", [c[1:] for c in CONNECTION_ERRORS],
                         ids=[c[0] for c in CONNECTION_ERRORS])
def test_protocol_error_ends_only_its_connection(server, board, setup, make, code):
    err_mark = len(server.stderr_bytes())
    with RawConn() as bystander, RawConn() as conn:
        if setup:
            setup(conn, board)
        conn.send(make(conn))
        goaway = goaway_of(conn.frames_until_close())
        assert goaway.error_code == code
        connection_error_line(server, conn.port, err_mark)
        assert bystander.ping_answered()
    assert len(lines_about(server, conn.port, err_mark)) == 1
    assert lines_about(server, bystander.port, err_mark) == []
    assert_served()


# --- Stream errors --------------------------------------------------------------------------

STREAM_ERRORS = [
    ("window update overflow", half_closed, lambda c: window_update(1, MAX_WINDOW),
     ErrorCodes.FLOW_CONTROL_ERROR),
    ("window update of zero", half_closed, lambda c: window_update(1, 0),
     ErrorCodes.PROTOCOL_ERROR),
    ("data after end of stream", half_closed, lambda c: frame(DATA, 0, 1, b"x"),
     ErrorCodes.STREAM_CLOSED),
    ("headers after end of stream", half_closed, lambda c: headers_frame(1, valid_block(c)),
     ErrorCodes.STREAM_CLOSED),
    ("data after the client reset the stream", reset_by_client,
     lambda c: frame(DATA, 0, 1, b"x"), ErrorCodes.STREAM_CLOSED),
    ("headers after the client reset the stream", reset_by_client,
     lambda c: headers_frame(1, valid_block(c)), ErrorCodes.STREAM_CLOSED),
    ("data on a closed stream", closed, lambda c: frame(DATA, 0, 1, b"x"),
     ErrorCodes.STREAM_CLOSED),
    ("headers on a closed stream", closed, lambda c: headers_frame(1, valid_block(c)),
     ErrorCodes.STREAM_CLOSED),
    ("trailers without end of stream", open_held,
     lambda c: frame(DATA, 0, 1, b"x") + headers_frame(1, c.block([("x-t", "1")]),
                                                        flags=END_HEADERS),
     ErrorCodes.PROTOCOL_ERROR),
    ("trailers with a pseudo-header", open_held,
     lambda c: frame(DATA, 0, 1, b"x") + headers_frame(1, c.block([(":path", "/x")])),
     ErrorCodes.PROTOCOL_ERROR),
    ("headers depending on their own stream", None,
     lambda c: headers_frame(1, struct.pack(">IB", 1, 15) + valid_block(c),
                             flags=END_HEADERS | END_STREAM | PRIORITY_FLAG),
     ErrorCodes.PROTOCOL_ERROR),
    ("priority depending on its own stream", None,
     lambda c: frame(PRIORITY, 0, 1, struct.pack(">IB", 1, 15)), ErrorCodes.PROTOCOL_ERROR),
    ("priority of four bytes", None, lambda c: frame(PRIORITY, 0, 1, b"\0\0\0\0"),
     ErrorCodes.FRAME_SIZE_ERROR),
]


@pytest.mark.parametrize("setup, make, code", [c[1:] for c in STREAM_ERRORS],
                         ids=[c[0] for c in STREAM_ERRORS])
def test_stream_error_ends_its_stream_or_connection(server, board, setup, make, code):
    """RFC 9113 lets a server treat a stream error as a connection error; either way the
    code must be right, and a reset stream leaves its connection serving."""
    err_mark = len(server.stderr_bytes())
    with RawConn() as conn:
        if setup:
            setup(conn, board)
        conn.send(make(conn))
        ending = conn.expect(lambda f: f.type == GOAWAY or f.type == RST_STREAM and f.stream == 1)
        assert ending.error_code == code
        if ending.type == GOAWAY:
            conn.frames_until_close()
            connection_error_line(server, conn.port, err_mark)
            return
        conn.send(headers_frame(3, valid_block(conn)))
        assert conn.answer_of(3)[1] == b"served\n"


# --- Frames to tolerate ---------------------------------------------------------------------

TOLERATED = [
    ("unknown frame type", None, lambda c: frame(0xFA, 0xFF, 0, b"whatever")),
    ("unknown frame type on a stream", None, lambda c: frame(0xFA, 0, 7, b"whatever")),
    ("unknown setting", None, lambda c: settings_frame((0x99, 5))),
    ("unknown flags on a ping", None, lambda c: ping(flags=0xF0)),
    ("unsolicited ping acknowledgement", None, lambda c: ping(flags=ACK)),
    ("reserved bit in the stream identifier", None, lambda c: frame(PING, 0, 1 << 31, b"8 bytes.")),
    ("priority for an idle stream", None,
     lambda c: frame(PRIORITY, 0, 9, struct.pack(">IB", 0, 1))),
    ("largest window increment", None, lambda c: window_update(0, MAX_WINDOW - 65_535)),
    ("reset with an unknown error code", half_closed, lambda c: rst_stream(1, 0xFF)),
    ("padded headers", None, lambda c: frame(HEADERS, END_HEADERS | END_STREAM | PADDED, 1,
                                             b"\x04" + valid_block(c) + b"\0" * 4)),
    ("headers split over continuations", None,
     lambda c: split_block(valid_block(c), (1, 1, 1))),
]


@pytest.mark.parametrize("setup, make", [c[1:] for c in TOLERATED], ids=[c[0] for c in TOLERATED])
def test_frames_to_tolerate(server, board, setup, make):
    with RawConn() as conn:
        if setup:
            setup(conn, board)
        conn.send(make(conn))
        assert conn.ping_answered()
        conn.send(headers_frame(11, valid_block(conn)))
        assert conn.answer_of(11)[1] == b"served\n"


def test_window_made_negative_by_settings_holds_data_back(server):
    with RawConn(values=[(SETTINGS_INITIAL_WINDOW_SIZE, 3)]) as conn:
        conn.send(headers_frame(1, valid_block(conn)))
        assert conn.expect(lambda f: f.type == DATA).payload == b"ser"
        # The stream's window is now 2 - 3 = -1: one byte more may go after an update of 2.
        conn.send(settings_frame((SETTINGS_INITIAL_WINDOW_SIZE, 2)))
        conn.expect(lambda f: f.type == SETTINGS and f.flags & ACK)
        conn.send(window_update(1, 2))
        assert conn.expect(lambda f: f.type == DATA).payload == b"v"
        conn.send(window_update(1, 100))
        assert conn.answer_of(1)[1] == b"ed\n"


def test_client_goaway_lets_open_streams_finish(server, board):
    gate = threading.Event()
    path = board.route("before-goaway", gated(gate))
    with RawConn() as conn:
        conn.send(headers_frame(1, conn.block(request_headers(path))))
        assert upstreams.wait_until(lambda: board.requests_for(path))
        conn.send(frame(GOAWAY, 0, 0, struct.pack(">II", 0, ErrorCodes.NO_ERROR)))
        gate.set()
        fields, body = conn.answer_of(1)
    assert (b":status", b"200") in fields
    assert body == b"GET %s HTTP/1.1 0" % path.encode()
