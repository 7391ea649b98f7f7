"""HTTP/2 on the TLS listener with a python3-h2 client: static answers as on HTTP/1.1, many
streams on one connection, flow control both ways, forwarding, and the header blocks that the
server refuses."""

import hashlib
import os
import re
import threading

import pytest
from h2.errors import ErrorCodes
from h2.settings import SettingCodes

import upstreams
from h2wire import (CONTINUATION, END_HEADERS, END_STREAM, MAX_FRAME, Client, RawConn, serve_tree,
                    assert_served, echo, fetch, frame, gated, headers_frame, request_headers)
from server import ACCESS_LINE, ARGS, LOG_PREFIX
from wire import Conn, get, tls_context

DEBUG = {"RP_MODE": "debug"}
MIB = 1 << 20
TEN = b"0123456789"
BIG = os.urandom(4 * MIB)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("h2-tree")
    (root / "served.txt").write_bytes(b"served\n")
    (root / "ten.txt").write_bytes(TEN)
    (root / "big.bin").write_bytes(BIG)
    (root / "docs").mkdir()
    for name in ("a.txt", "b c.txt"):
        (root / "docs" / name).write_bytes(name.encode())
    return root


@pytest.fixture
def server(rp, tree, board):
    return serve_tree(rp, tree, board)


# --- Static answers -------------------------------------------------------------------------

# Headers that frame an answer differently on each protocol.
FRAMING = {"content-length", "transfer-encoding", "connection", "date"}
BOUNDARY = re.compile(rb"[0-9a-f]{60}")


def http1_answer(method: str, path: str, extra):
    lines = b"".join(f"{n}: {v}\r\n".encode() for n, v in extra)
    with Conn.tls(tls_context(alpn=["http/1.1"])) as conn:
        conn.send(get(path, host=b"localhost", method=method.encode(), extra=lines))
        resp = conn.read_response(head_only=method == "HEAD")
    headers = {n.lower(): v for n, v in resp.headers if n.lower() not in FRAMING}
    return resp.status, headers, resp.body


def comparable(text):
    return BOUNDARY.sub(b"B", text.encode() if isinstance(text, str) else text)


@pytest.mark.parametrize("method, path, extra", [
    ("GET", "/ten.txt", ()),
    ("HEAD", "/ten.txt", ()),
    ("GET", "/ten.txt", [("range", "bytes=2-5")]),
    ("GET", "/ten.txt", [("range", "bytes=0-1,5-6")]),
    ("GET", "/ten.txt", [("range", "bytes=20-")]),
    ("GET", "/ten.txt", [("if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT")]),
    ("GET", "/docs/", ()),
    ("GET", "/docs", ()),
    ("GET", "/missing.txt", ()),
    ("HEAD", "/missing.txt", ()),
], ids=lambda v: v if isinstance(v, str) else None)
def test_static_answer_matches_http1(server, method, path, extra):
    answer = fetch(path, method=method, extra=extra)
    status, headers, body = http1_answer(method, path, extra)
    assert answer.ended and answer.status == status
    got = {n: v for n, v in answer.regular_headers().items() if n not in FRAMING}
    assert {n: comparable(v) for n, v in got.items()} == \
        {n: comparable(v) for n, v in headers.items()}
    assert comparable(bytes(answer.body)) == comparable(body)
    if answer.header("content-length") is not None and method == "GET":
        assert int(answer.header("content-length")) == len(answer.body)


# --- Streams on one connection --------------------------------------------------------------

def test_many_concurrent_streams_are_all_answered(server, board):
    count = 50
    with Client() as client:
        sids = {}
        for i in range(count):
            path = f"/quillbrook/v1/many?i={i}" if i % 2 else "/ten.txt"
            sids[client.get(path)] = (i, path)
        for sid, (i, path) in sids.items():
            answer = client.answer(sid)
            assert answer.ended and answer.status == 200, (i, answer)
            expected = TEN if path == "/ten.txt" else b"GET %s HTTP/1.1 0" % path.encode()
            assert bytes(answer.body) == expected


def test_slow_stream_does_not_block_another(server, board):
    gate = threading.Event()
    slow_path = board.route("slow", gated(gate))
    with Client() as client:
        slow = client.get(slow_path)
        assert upstreams.wait_until(lambda: board.requests_for(slow_path))
        quick = client.get("/ten.txt")
        assert bytes(client.answer(quick).body) == TEN
        assert not client.answers[slow].headers, "the slow answer came before its gate opened"
        gate.set()
        assert bytes(client.answer(slow).body) == b"GET %s HTTP/1.1 0" % slow_path.encode()


# --- Flow control ---------------------------------------------------------------------------

def digest_answer(peer, req):
    digest = hashlib.sha256()
    total = peer.read_body(req, sink=digest.update)
    peer.send(upstreams.answer(body=b"%d %s" % (total, digest.hexdigest().encode())))


@pytest.mark.parametrize("declared", [True, False], ids=["content-length", "no length"])
def test_large_upload_is_forwarded_byte_exact(server, board, declared):
    body = os.urandom(10 * MIB)
    path = board.route(f"upload-{declared}", digest_answer)
    extra = [("content-length", str(len(body)))] if declared else []
    with Client() as client:
        sid = client.request(request_headers(path, method="POST", extra=extra), body)
        answer = client.answer(sid, timeout=30)
        assert client.window_updates > 0
    assert bytes(answer.body) == b"%d %s" % (len(body), hashlib.sha256(body).hexdigest().encode())
    up = board.requests_for(path)[0]
    assert up.request_line == b"POST %s HTTP/1.1" % path.encode()
    if declared:
        assert up.header("Content-Length") == str(len(body))
    else:
        assert up.is_chunked()


def big_answer(peer, req):
    peer.read_body(req)
    peer.send(upstreams.answer(headers=[b"Content-Type: application/octet-stream"], body=BIG))


@pytest.mark.parametrize("source", ["static", "forwarded"])
def test_download_through_a_small_window(server, board, source):
    path = "/big.bin" if source == "static" else board.route("big", big_answer)
    window = 16_384
    with Client(auto_window=False, settings={SettingCodes.INITIAL_WINDOW_SIZE: window}) as client:
        sid = client.get(path)
        answer = client.answers[sid]
        while not answer.done:
            # The client library fails the test if the server sends beyond a window.
            client.wait(lambda: client.unacknowledged >= window or answer.done,
                        "a full window of data")
            client.open_window(sid)
    assert answer.ended and answer.status == 200
    assert bytes(answer.body) == BIG


# --- Forwarding -----------------------------------------------------------------------------

def test_forwarded_request_reaches_the_upstream_as_http1(server, board):
    path = board.route("fields", echo)
    extra = [("cookie", "a=1"), ("x-one", "1"), ("cookie", "b=2"), ("te", "trailers")]
    with Client() as client:
        sid = client.request(request_headers(path + "?q=1", method="PUT", authority="h.test",
                                             extra=extra), b"payload")
        assert client.answer(sid).status == 200
    up = board.requests_for(path)[0]
    assert up.request_line == b"PUT %s?q=1 HTTP/1.1" % path.encode()
    assert up.header("Host") == "h.test"
    assert up.header_all("Cookie") == ["a=1; b=2"]
    assert up.header("X-One") == "1"
    assert up.header("Te") == "trailers"
    assert up.header("X-Forwarded-For") == "127.0.0.1"
    assert up.body == b"payload"


def test_host_field_stands_in_for_a_missing_authority(server, board):
    path = board.route("hostonly", echo)
    headers = [(":method", "GET"), (":scheme", "https"), (":path", path), ("host", "h.test")]
    with Client() as client:
        assert client.answer(client.request(headers)).status == 200
    assert board.requests_for(path)[0].header("Host") == "h.test"


def sends(raw: bytes):
    def handler(peer, req):
        peer.read_body(req)
        peer.send(raw)
    return handler


@pytest.mark.parametrize("method, raw, status, body", [
    ("HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, b""),
    ("GET", b"HTTP/1.1 204 No Content\r\n\r\n", 204, b""),
    ("GET", b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304, b""),
    ("GET", b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, b"ok"),
], ids=["head", "204", "304", "103 first"])
def test_forwarded_answer_shapes(server, board, method, raw, status, body):
    path = board.route(f"shape-{status}-{method}", sends(raw))
    answer = fetch(path, method=method)
    assert answer.ended and answer.status == status
    assert bytes(answer.body) == body
    assert answer.informational == [], "an interim answer of the upstream reached the client"


def test_expect_continue_is_answered_when_the_body_is_wanted(server, board):
    def continue_then_count(peer, req):
        peer.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        echo(peer, req)
    path = board.route("expect", continue_then_count)
    extra = [("content-length", "4"), ("expect", "100-continue")]
    with Client() as client:
        sid = client.request(request_headers(path, method="POST", extra=extra), end=False)
        answer = client.answers[sid]
        client.wait(lambda: answer.informational or answer.done, "an answer to the expectation")
        assert answer.informational and not answer.headers, answer
        assert (b":status", b"100") in answer.informational[0]
        client.send_body(sid, b"body")
        client.answer(sid)
    assert answer.status == 200
    assert bytes(answer.body) == b"POST %s HTTP/1.1 4" % path.encode()


def test_switch_answer_from_upstream_fails(server, board):
    def switch(peer, req):
        peer.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\n\r\n")
        return False
    path = board.route("switch", switch)
    err_mark = len(server.stderr_bytes())
    answer = fetch(path)
    assert answer.ended and answer.status == 502 and answer.body == b""
    server.wait_for(LOG_PREFIX + r'http: proxy error: backend tried to switch protocol '
                    r'"websocket" when "" was requested\n', stream="stderr", since=err_mark)


def test_connect_in_authority_form_gets_the_router_404(server, board):
    mark = server.mark()
    # The client library takes any CONNECT for the extended form, which has a path.
    with Client(strict=False) as client:
        sid = client.request([(":method", "CONNECT"), (":authority", "localhost:443")])
        answer = client.answer(sid)
    assert answer.status == 404
    assert answer.header("content-type") == "text/plain"
    assert bytes(answer.body) == b"404 page not found"
    line = server.wait_for(r"^\[RP\] .*CONNECT.*\n", since=mark)
    assert ACCESS_LINE.match(line[0])["status"] == "404"


# --- Request validation ---------------------------------------------------------------------

def base(path):
    return request_headers(path)


REFUSED = [
    ("connection", lambda p: base(p) + [("connection", "keep-alive")]),
    ("keep-alive", lambda p: base(p) + [("keep-alive", "timeout=5")]),
    ("proxy-connection", lambda p: base(p) + [("proxy-connection", "keep-alive")]),
    ("transfer-encoding", lambda p: base(p) + [("transfer-encoding", "chunked")]),
    ("upgrade", lambda p: base(p) + [("upgrade", "websocket")]),
    ("te-gzip", lambda p: base(p) + [("te", "gzip")]),
    ("no-method", lambda p: base(p)[1:]),
    ("no-scheme", lambda p: [h for h in base(p) if h[0] != ":scheme"]),
    ("no-path", lambda p: [h for h in base(p) if h[0] != ":path"]),
    ("empty-path", lambda p: [h for h in base(p) if h[0] != ":path"] + [(":path", "")]),
    ("repeated-path", lambda p: base(p) + [(":path", p)]),
    ("repeated-method", lambda p: base(p) + [(":method", "GET")]),
    ("unknown-pseudo", lambda p: base(p) + [(":foo", "bar")]),
    ("pseudo-after-regular", lambda p: base(p)[:3] + [("x-a", "1"), (":path", p)]),
    ("status-in-request", lambda p: base(p) + [(":status", "200")]),
    ("upper-case-name", lambda p: base(p) + [("X-Upper", "1")]),
    ("space-in-name", lambda p: base(p) + [("x y", "1")]),
    ("nul-in-value", lambda p: base(p) + [("x-v", "a\0b")]),
    ("cr-in-value", lambda p: base(p) + [("x-v", "a\rb")]),
    ("lf-in-value", lambda p: base(p) + [("x-v", "a\nb")]),
    ("leading-space-in-value", lambda p: base(p) + [("x-v", " a")]),
    ("connect-with-path", lambda p: [(":method", "CONNECT"), (":authority", "localhost:443"),
                                     (":path", p)]),
]


@pytest.mark.parametrize("name, make", REFUSED, ids=[name for name, _ in REFUSED])
def test_refused_header_block_resets_the_stream(server, board, name, make):
    path = board.route(f"refused-{name}", echo)
    with Client(strict=False) as client:
        refused = client.answer(client.request(make(path)))
        assert refused.reset == ErrorCodes.PROTOCOL_ERROR and not refused.headers, refused
        after = client.answer(client.get(board.route("after-refusal", echo)))
        assert after.status == 200, "the connection did not survive a refused stream"
    assert board.requests_for(path) == []


@pytest.mark.parametrize("declared, sent", [(10, 5), (3, 5)], ids=["fewer", "more"])
def test_content_length_must_match_the_data(server, board, declared, sent):
    bodies = []

    def record(peer, req):
        try:
            peer.read_body(req)
        except EOFError:
            bodies.append("cut")
            return False
        bodies.append("whole")
        peer.send(upstreams.answer(body=b"ok"))
    path = board.route(f"length-{declared}-{sent}", record)
    headers = request_headers(path, method="POST", extra=[("content-length", str(declared))])
    with Client(strict=False) as client:
        sid = client.request(headers, end=False)
        client.conn.send_data(sid, b"x" * sent, end_stream=True)
        client.flush()
        answer = client.answer(sid)
        assert answer.reset == ErrorCodes.PROTOCOL_ERROR, answer
        assert client.answer(client.get("/ten.txt")).status == 200
    # A forward that had started must end without a whole body reaching the upstream.
    assert upstreams.wait_until(lambda: bodies or not board.requests_for(path))
    assert "whole" not in bodies


def send_big_header_list(conn: RawConn, sid: int, headers):
    """One header block without Huffman coding, cut into frames of the largest size."""
    block = conn.encoder.encode(headers, huffman=False)
    parts = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)]
    conn.send(headers_frame(sid, parts[0], flags=END_STREAM) + b"".join(
        frame(CONTINUATION, END_HEADERS if i == len(parts) - 1 else 0, sid, part)
        for i, part in enumerate(parts) if i))


@pytest.mark.parametrize("count, status", [(65, 200), (66, 431)], ids=["under", "over"])
def test_header_list_limit(server, board, count, status):
    # 66 fields of 16,000 bytes are just over the limit; a list at the limit needs as many
    # CONTINUATION frames as they do.
    path = board.route(f"list-{count}", echo)
    fields = [(f"x-pad-{i:02}", "v" * 16_000) for i in range(count)]
    with RawConn() as conn:
        send_big_header_list(conn, 1, request_headers(path) + fields)
        answer_fields, body = conn.answer_of(1)
        assert (b":status", str(status).encode()) in answer_fields
        if status == 431:
            assert body == b"431 Request Header Fields Too Large"
        conn.send(headers_frame(3, conn.block(request_headers("/ten.txt"))))
        assert conn.answer_of(3)[1] == TEN
    reached = board.requests_for(path)
    assert len(reached) == (1 if status == 200 else 0)
    if reached:
        assert reached[0].header("X-Pad-64") == "v" * 16_000


# --- Failures mid-answer ---------------------------------------------------------------------

RECOVERY = r"\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered:\n"


def cut_body(peer, req):
    peer.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"p" * 40000)
    peer.reset()
    return False


def bad_gzip(peer, req):
    packed = b"\x1f\x8b\x08\x00" + b"not gzip at all" * 10
    peer.send(upstreams.answer(headers=[b"Content-Encoding: gzip"], body=packed))


@pytest.mark.parametrize("name, handler", [("cut", cut_body), ("gzip", bad_gzip)])
def test_failure_is_recovered_with_the_http2_request_line(rp, tree, board, name, handler):
    server = rp.shared(*ARGS, "-root=x", f"-gateway={board.address}", env=DEBUG, cwd=tree)
    path = board.route(f"fail-{name}", handler)
    err_mark = len(server.stderr_bytes())
    with Client() as client:
        answer = client.answer(client.get(path, authority="h.test"))
    if name == "cut":
        # The client must be able to tell that the body is not whole.
        assert not answer.ended and answer.reset == ErrorCodes.INTERNAL_ERROR, answer
        assert len(answer.body) < 100000
    else:
        assert answer.ended and answer.status == 500 and answer.body == b""
    server.wait_for(RECOVERY + re.escape(f"GET {path} HTTP/2.0\r\nHost: h.test\r\n"),
                    stream="stderr", since=err_mark)
    assert ACCESS_LINE.search(server.wait_access(f'"{path}"')[0])["status"] == "500"
    assert_served("/ten.txt", TEN)
