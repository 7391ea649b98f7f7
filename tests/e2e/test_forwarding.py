"""Forwarding to the gateway and the backend: what goes up, what comes back, and failures."""

import asyncio
import gzip
import hashlib
import re
import socket
import subprocess
import threading
import time

import pytest
import websockets

import upstreams
from server import ACCESS_LINE, LOG_PREFIX, sanitized
from upstreams import Upstream, answer, answer_each, chunked, fixed, once
from wire import Conn, get

RELEASE = {"RP_MODE": "release"}
PROXY_ERROR = LOG_PREFIX + "http: proxy error: "
READ_ERROR = LOG_PREFIX + r".*read error during body copy: .+\n"
RECOVERY = re.compile(r"\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered:\n")
MIB = 1 << 20


def ok_for(name: bytes):
    """Answers every request with a body naming the upstream; HEAD gets the head only."""
    def make(req):
        whole = answer(headers=[b"Content-Type: text/plain"], body=name)
        return whole[:-len(name)] if req.method == b"HEAD" else whole
    return answer_each(make)


@pytest.fixture
def upstream():
    """Starts upstream servers that the test's teardown stops."""
    started = []

    def start(script=None, host="127.0.0.1"):
        up = Upstream(script or ok_for(b"backend"), host)
        started.append(up)
        return up
    yield start
    for up in started:
        up.stop()


@pytest.fixture
def front(rp, upstream):
    """Starts reverse_proxy in release mode; the gateway is a healthy upstream unless given."""
    def start(backend="", gateway=None, env=None):
        if gateway is None:
            gateway = upstream(ok_for(b"gateway")).address
        return rp.start("-port=8081", f"-backend={backend}", f"-gateway={gateway}",
                        env={**RELEASE, **(env or {})})
    return start


@pytest.fixture
def via(upstream, front):
    """A front server whose backend runs the script; returns the server and the upstream."""
    def start(script=None, env=None):
        up = upstream(script)
        return front(backend=up.address, env=env), up
    return start


def send(server, data: bytes, head_only=False, timeout=5.0):
    with Conn.plain(server.plain_port) as conn:
        conn.send(data)
        return conn.read_response(head_only=head_only, timeout=timeout)


def assert_still_serving(server, path="/quillbrook/v1/alive", body=b"gateway"):
    resp = send(server, get(path))
    assert (resp.status, resp.body) == (200, body)


def access_status(server, quoted_path: str) -> str:
    line = server.wait_access(quoted_path)[0]
    return ACCESS_LINE.match(line)["status"].strip()


def proxy_error_lines(server) -> list:
    return re.findall(PROXY_ERROR + r".*\n", server.stderr())


def assert_one_proxy_error(server, pattern: str):
    """Waits for the proxy error line and checks that it is the only one."""
    server.wait_for(PROXY_ERROR + pattern + r"\n", stream="stderr")
    lines = proxy_error_lines(server)
    assert len(lines) == 1, lines
    return lines[0]


def assert_failure_answer(resp):
    assert resp.status_line == b"HTTP/1.1 502 Bad Gateway"
    assert resp.header("Content-Length") == "0"
    assert resp.header_names() == {"content-length", "date"}
    assert resp.body == b""


def closed_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def parse_chunked(raw: bytes):
    """Decodes as much of a chunked body as arrived: (data, whether its end arrived)."""
    data = b""
    while b"\r\n" in raw:
        size_line, rest = raw.split(b"\r\n", 1)
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return data, rest == b"\r\n" or b"\r\n\r\n" in rest
        if len(rest) < size + 2:
            return data + rest[:size], False
        data, raw = data + rest[:size], rest[size + 2:]
    return data, False


def read_chunked_answer(conn: Conn, timeout=5.0):
    """Reads a chunked answer's body up to its end, keeping the trailers."""
    data, trailers = b"", []
    while True:
        size = int(conn._take_until(b"\r\n", timeout).split(b";")[0], 16)
        if size == 0:
            while line := conn._take_until(b"\r\n", timeout):
                trailers.append(line)
            return data, trailers
        data += conn._take(size, timeout)
        conn._take_until(b"\r\n", timeout)


# --- Dispatch -------------------------------------------------------------------------------

@pytest.mark.parametrize("target, to, upstream_target", [
    ("/a/b?x=1", "backend", None),
    ("/", "backend", None),
    ("/quillbrook/v1/a%2Fb?x=1", "gateway", None),
    ("//quillbrook/v1/x", "gateway", None),
    ("/quillbrook/v1", "gateway", None),
    ("/quillbrook/v10/x", "gateway", None),
    ("/%2Fquillbrook/v1/x", "gateway", None),
    ("/quillbrook%2Fv1", "gateway", None),
    ("/quillbrook", "backend", None),
    ("/Quillbrook/v1/x", "backend", None),
    ("/x/quillbrook/v1", "backend", None),
    ("/a%7cb?q=%20&r=/s?t", "backend", None),
    ("/caf%C3%A9?", "backend", None),
    ('/a"b?c="d', "backend", '/a%22b?c="d'),
    ("/a%2Fb{?x", "backend", "/a/b%7B?x"),
])
def test_dispatch_sends_target_unchanged(upstream, front, target, to, upstream_target):
    gateway, backend = upstream(ok_for(b"gateway")), upstream(ok_for(b"backend"))
    server = front(backend=backend.address, gateway=gateway.address)
    resp = send(server, get(target))
    assert (resp.status, resp.body) == (200, to.encode())
    chosen, other = (gateway, backend) if to == "gateway" else (backend, gateway)
    req = chosen.wait_requests(1)[0]
    expected = (upstream_target or target).encode()
    assert req.request_line == b"GET " + expected + b" HTTP/1.1"
    assert other.requests == [] and other.connections == 0


def test_absolute_form_target_goes_up_in_origin_form(via):
    server, up = via()
    resp = send(server, get("http://example.test/q/r?s=1", host=b"example.test"))
    assert resp.status == 200
    req = up.wait_requests(1)[0]
    assert req.request_line == b"GET /q/r?s=1 HTTP/1.1"
    assert req.header("Host") == "example.test"


def test_tls_client_is_forwarded_over_plain_http(via):
    server, up = via()
    with Conn.tls() as conn:
        resp = conn.request(get("/secure?x=1", host=b"localhost"))
    assert (resp.status, resp.body) == (200, b"backend")
    req = up.wait_requests(1)[0]
    assert req.request_line == b"GET /secure?x=1 HTTP/1.1"
    assert req.header("Host") == "localhost"


def curl_http2(server, path: str):
    """Asks over HTTP/2 with curl; returns the HTTP version, the status and the body."""
    done = subprocess.run(
        ["curl", "-sk", "--http2", "--max-time", "10", "-w", "\n%{http_version} %{http_code}",
         f"https://127.0.0.1:{server.tls_port}{path}"],
        capture_output=True, timeout=15, check=False)
    body, _, tail = done.stdout.rpartition(b"\n")
    version, code = tail.split()
    return version, int(code), body


def test_http2_client_is_forwarded_over_http1(via):
    server, up = via()
    assert curl_http2(server, "/two?y=2") == (b"2", 200, b"backend")
    req = up.wait_requests(1)[0]
    assert req.request_line == b"GET /two?y=2 HTTP/1.1"
    assert req.header("Host") == "127.0.0.1"
    assert req.header("X-Forwarded-For") == "127.0.0.1"


def test_http2_client_cannot_be_switched(via):
    server, _ = via(once(answer(b"HTTP/1.1 101 Switching Protocols",
                                [b"Upgrade: websocket", b"Connection: Upgrade"], length=False)))
    assert curl_http2(server, "/sw") == (b"2", 502, b"")
    assert_one_proxy_error(
        server, re.escape('backend tried to switch protocol "websocket" when "" was requested'))


@pytest.mark.parametrize("backend, gateway, target, pattern", [
    (None, "", "/quillbrook/v1/x", r"http: no Host in request URL"),
    ("127.0.0.1:{closed}", None, "/x",
     r"dial tcp 127\.0\.0\.1:{closed}: connect: connection refused"),
    ("http://127.0.0.1:{closed}", None, "/x", r".*\S.*"),
], ids=["empty gateway", "nothing listening", "scheme in address"])
def test_unreachable_upstream_gives_502(upstream, front, backend, gateway, target, pattern):
    port = closed_port()
    if backend is None:
        backend = upstream().address
    server = front(backend=backend.format(closed=port), gateway=gateway)
    resp = send(server, get(target))
    assert_failure_answer(resp)
    line = PROXY_ERROR + pattern.format(closed=port) + r"\n"
    server.wait_for(line, stream="stderr")
    assert re.fullmatch(line, server.stderr()), server.stderr()
    assert access_status(server, f'"{target}"') == "502"
    if gateway == "":
        assert_still_serving(server, "/alive", b"backend")
    else:
        assert_still_serving(server)


# --- The outgoing request -------------------------------------------------------------------

HEADER_CASES = [
    ("host", get("/h", host=b"example.test:1234"), {"Host": ["example.test:1234"]}),
    ("forwarded-for appended",
     get("/h", extra=b"X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2, 10.0.0.3\r\n"),
     {"X-Forwarded-For": ["10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"]}),
    ("forwarded-for new", get("/h"), {"X-Forwarded-For": ["127.0.0.1"]}),
    ("forwarded-for named by connection",
     get("/h", extra=b"Connection: X-Forwarded-For\r\nX-Forwarded-For: 10.9.9.9\r\n"),
     {"X-Forwarded-For": ["127.0.0.1"], "Connection": []}),
    ("connection names removed",
     get("/h", extra=b"Connection: close, X-Debug\r\nX-Debug: 1\r\nX-Kept: 2\r\n"),
     {"Connection": [], "X-Debug": [], "X-Kept": ["2"]}),
    ("connection names trimmed",
     get("/h", extra=b"Connection: keep-alive ,\tX-A ,, X-B\r\nX-A: 1\r\nX-B: 2\r\n"),
     {"Connection": [], "X-A": [], "X-B": [], "Keep-Alive": []}),
    ("hop-by-hop removed",
     get("/h", extra=b"Keep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
         b"Proxy-Authorization: Basic dTpw\r\nProxy-Authenticate: Basic\r\nUpgrade: foo\r\n"),
     {"Keep-Alive": [], "Proxy-Connection": [], "Proxy-Authorization": [],
      "Proxy-Authenticate": [], "Upgrade": [], "Connection": []}),
    ("empty hop-by-hop value stays", get("/h", extra=b"Keep-Alive:\r\n"), {"Keep-Alive": [""]}),
    ("te trailers kept", get("/h", extra=b"Te: trailers\r\n"), {"Te": ["trailers"]}),
    ("te with more dropped", get("/h", extra=b"Te: trailers, deflate\r\n"), {"Te": []}),
    ("te capitalised dropped", get("/h", extra=b"Te: Trailers\r\n"), {"Te": []}),
    ("client close not passed", get("/h", extra=b"Connection: close\r\n"), {"Connection": []}),
    ("user agent kept", get("/h", extra=b"User-Agent: probe/2.0\r\n"),
     {"User-Agent": ["probe/2.0"]}),
    ("empty user agent", get("/h", extra=b"User-Agent:\r\n"), {"User-Agent": []}),
    ("gzip asked for", get("/h"), {"Accept-Encoding": ["gzip"]}),
    ("own accept-encoding", get("/h", extra=b"Accept-Encoding: br\r\n"),
     {"Accept-Encoding": ["br"]}),
    ("range", get("/h", extra=b"Range: bytes=0-3\r\n"),
     {"Accept-Encoding": [], "Range": ["bytes=0-3"]}),
    ("head", get("/h", method=b"HEAD"), {"Accept-Encoding": []}),
    ("post without body", get("/h", method=b"POST"),
     {"Content-Length": ["0"], "Transfer-Encoding": []}),
    ("put with empty body", get("/h", method=b"PUT", extra=b"Content-Length: 0\r\n"),
     {"Content-Length": ["0"]}),
    ("delete without body", get("/h", method=b"DELETE"),
     {"Content-Length": [], "Transfer-Encoding": []}),
    ("delete with empty body", get("/h", method=b"DELETE", extra=b"Content-Length: 0\r\n"),
     {"Content-Length": []}),
    ("get without body", get("/h"), {"Content-Length": []}),
    ("http/1.0 without host", b"GET /h HTTP/1.0\r\n\r\n", {"Host": ["{upstream}"]}),
    ("http/1.0 keep-alive", b"GET /h HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
     {"Host": ["x"], "Connection": [], "Keep-Alive": []}),
]


@pytest.mark.parametrize("name, data, expected", HEADER_CASES, ids=[c[0] for c in HEADER_CASES])
def test_outgoing_headers(via, name, data, expected):
    server, up = via()
    method = data.split(b" ")[0]
    resp = send(server, data, head_only=method == b"HEAD")
    assert resp.status == 200
    req = up.wait_requests(1)[0]
    assert req.request_line == method + b" /h HTTP/1.1"
    for header, values in expected.items():
        values = [v.replace("{upstream}", up.address) for v in values]
        assert req.header_all(header) == values, (header, req.head)


def test_forwarded_for_ipv6_peer_has_no_brackets(via):
    server, up = via()
    try:
        conn = Conn.plain(server.plain_port, "::1", socket.AF_INET6)
    except OSError as exc:
        pytest.skip(f"no IPv6 loopback here: {exc}")
    with conn:
        assert conn.request(get("/six")).status == 200
    assert up.wait_requests(1)[0].header_all("X-Forwarded-For") == ["::1"]


def test_outgoing_head_exact_bytes(via):
    server, up = via()
    data = (b"POST /p/q?r=1&s HTTP/1.1\r\nHost: h.test\r\nz-last:  z \r\nA-First: a1\r\n"
            b"User-Agent: ua/1\r\nA-First: a2\r\nContent-Length: 5\r\n\r\nhello")
    assert send(server, data).status == 200
    up.wait_requests(1)
    assert up.raw == (b"POST /p/q?r=1&s HTTP/1.1\r\nHost: h.test\r\nUser-Agent: ua/1\r\n"
                      b"Content-Length: 5\r\nA-First: a1\r\nA-First: a2\r\n"
                      b"X-Forwarded-For: 127.0.0.1\r\nZ-Last: z\r\nAccept-Encoding: gzip\r\n"
                      b"\r\nhello")


def test_chunked_request_body_goes_up_chunked(via):
    server, up = via()
    data = (b"PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            + chunked([b"first ", b"second"]))
    assert send(server, data).status == 200
    req = up.wait_requests(1)[0]
    assert req.head.split(b"\r\n")[:4] == [b"PUT /c HTTP/1.1", b"Host: x",
                                           b"User-Agent: " + req.header("User-Agent").encode(),
                                           b"Transfer-Encoding: chunked"]
    assert req.header_all("Content-Length") == []
    assert req.body == b"first second"


def test_default_user_agent_is_one_fixed_token(via):
    server, up = via()
    send(server, get("/a"))
    send(server, get("/b"))
    first, second = up.wait_requests(2)
    agent = first.header_all("User-Agent")
    assert len(agent) == 1 and agent[0], first.head
    assert second.header_all("User-Agent") == agent
    assert " " not in agent[0]


# --- Answers --------------------------------------------------------------------------------

@pytest.mark.parametrize("upstream_line, client_line", [
    (b"HTTP/1.1 200 Fine", b"HTTP/1.1 200 OK"),
    (b"HTTP/1.1 599 Whatever Happened", b"HTTP/1.1 599 status code 599"),
    (b"HTTP/1.1 404 Gone Fishing", b"HTTP/1.1 404 Not Found"),
    (b"HTTP/1.1 299", b"HTTP/1.1 299 status code 299"),
    (b"HTTP/1.0 201 Made", b"HTTP/1.1 201 Created"),
])
def test_status_relayed_without_reason(via, upstream_line, client_line):
    server, _ = via(fixed(answer(upstream_line, [b"X-Custom: a", b"Set-Cookie: s=1",
                                                b"X-Custom: b", b"Set-Cookie: t=2"],
                                 b"payload")))
    resp = send(server, get("/s"))
    assert resp.status_line == client_line
    assert resp.header_all("X-Custom") == ["a", "b"]
    assert resp.header_all("Set-Cookie") == ["s=1", "t=2"]
    assert resp.header("Content-Length") == "7"
    assert resp.body == b"payload"
    assert access_status(server, '"/s"') == client_line.split(b" ")[1].decode()


def test_hop_by_hop_answer_headers_removed(via):
    server, _ = via(fixed(answer(headers=[
        b"Connection: X-Secret", b"X-Secret: s", b"Keep-Alive: timeout=5",
        b"Proxy-Authenticate: Basic", b"Proxy-Connection: keep-alive", b"Te: trailers",
        b"Upgrade: foo", b"X-Kept: k"], body=b"ok")))
    with Conn.plain(server.plain_port) as conn:
        resp = conn.request(get("/hop"))
        names = resp.header_names()
        for gone in ("x-secret", "keep-alive", "proxy-authenticate", "proxy-connection", "te",
                     "upgrade", "connection"):
            assert gone not in names, resp.headers
        assert resp.header("X-Kept") == "k"
        # The client connection stays usable for the next request.
        assert conn.request(get("/hop")).body == b"ok"


TEXT = b"All work and no play makes a quiet upstream. " * 4


def gzip_upstream(plain: bytes, encoding=b"gzip", framing="length"):
    """Compresses its answer when the request accepts gzip, framed by length or in chunks."""
    def make(req):
        if "gzip" not in (req.header("Accept-Encoding") or ""):
            return answer(headers=[b"Content-Type: text/plain"], body=plain)
        packed = gzip.compress(plain)
        headers = [b"Content-Type: text/plain", b"Content-Encoding: " + encoding]
        if framing == "length":
            return answer(headers=headers, body=packed)
        return answer(headers=[*headers, b"Transfer-Encoding: chunked"],
                      body=chunked([packed[:10], packed[10:]]), length=False)
    return answer_each(make)


@pytest.mark.parametrize("encoding, framing", [
    (b"gzip", "length"), (b"GZIP", "length"), (b"gzip", "chunked"),
])
def test_transparent_gzip_small_body(via, encoding, framing):
    server, up = via(gzip_upstream(TEXT, encoding, framing))
    resp = send(server, get("/z"))
    assert up.wait_requests(1)[0].header("Accept-Encoding") == "gzip"
    assert resp.body == TEXT
    assert resp.header("Content-Encoding") is None
    # Whatever length the answer carries now is that of the decoded bytes.
    assert resp.header("Content-Length") in (None, str(len(TEXT)))


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_transparent_gzip_large_body_arrives_chunked(via, framing):
    plain = bytes(range(256)) * 1024
    server, _ = via(gzip_upstream(plain, framing=framing))
    resp = send(server, get("/z"))
    assert resp.body == plain
    assert resp.header("Content-Encoding") is None
    assert resp.header("Content-Length") is None
    assert resp.header("Transfer-Encoding") == "chunked"


@pytest.mark.parametrize("accept", [b"gzip", b"gzip, br"])
def test_client_accept_encoding_passes_compressed(via, accept):
    server, up = via(gzip_upstream(TEXT))
    resp = send(server, get("/z", extra=b"Accept-Encoding: " + accept + b"\r\n"))
    assert up.wait_requests(1)[0].header_all("Accept-Encoding") == [accept.decode()]
    assert resp.header("Content-Encoding") == "gzip"
    assert resp.header("Content-Length") == str(len(resp.body))
    assert gzip.decompress(resp.body) == TEXT


@pytest.mark.parametrize("announce, trailers", [
    ([b"Trailer: X-Checksum"], [b"X-Checksum: abc123"]),
    ([], [b"X-Late: 1"]),
    ([b"Trailer: X-A, X-B"], [b"X-A: 1", b"X-B: 2"]),
], ids=["announced", "unannounced", "two announced"])
def test_trailers_reach_client(via, announce, trailers):
    body = chunked([b"hello ", b"world"], trailers)
    server, _ = via(fixed(answer(headers=[*announce, b"Transfer-Encoding: chunked"],
                                 body=body, length=False)))
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/t"))
        resp = conn.read_response(head_only=True)
        assert resp.status == 200
        assert resp.header("Transfer-Encoding") == "chunked"
        data, got = read_chunked_answer(conn)
    assert data == b"hello world"
    assert sorted(got) == sorted(trailers)
    announced = [n.strip() for v in resp.header_all("Trailer") for n in v.split(",")]
    if announce:
        assert len(resp.header_all("Trailer")) == 1
        assert sorted(announced) == sorted(t.split(b":")[0].decode() for t in trailers)


INTERIM = b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"


@pytest.mark.parametrize("interims", [[INTERIM], [b"HTTP/1.1 100 Continue\r\n\r\n"],
                                      [INTERIM] * 5],
                         ids=["103", "100", "five"])
def test_interim_answers_are_dropped(via, interims):
    server, _ = via(fixed(b"".join(interims) + answer(body=b"final")))
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/i"))
        resp = conn.read_response()
        assert resp.status_line == b"HTTP/1.1 200 OK"
        assert resp.header("Link") is None
        assert resp.body == b"final"
        assert conn.request(get("/i")).body == b"final"


def test_sixth_interim_answer_fails(via):
    server, _ = via(fixed(INTERIM * 6 + answer(body=b"final")))
    assert_failure_answer(send(server, get("/i")))
    assert_one_proxy_error(server, r".+")
    assert_still_serving(server)


def event_stream_script(content_type: bytes, acks: threading.Semaphore, waited: list):
    """Sends the head and two events, each time waiting until the client saw the last part."""
    def script(peer):
        peer.read_request()
        peer.send(b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
                  b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        for event in (b"data: one\n\n", b"data: two\n\n"):
            waited.append(acks.acquire(timeout=3))
            peer.send(b"%x\r\n%s\r\n" % (len(event), event))
        waited.append(acks.acquire(timeout=3))
        peer.send(b"0\r\n\r\n")
    return script


def test_event_stream_flushes_head_and_each_event(via):
    acks, waited = threading.Semaphore(0), []
    server, _ = via(event_stream_script(b"text/event-stream", acks, waited))
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/events"))
        resp = conn.read_response(head_only=True, timeout=2)
        assert resp.header("Content-Type") == "text/event-stream"
        assert resp.header("Transfer-Encoding") == "chunked"
        acks.release()
        for event in (b"data: one\n\n", b"data: two\n\n"):
            assert conn._take_until(b"\r\n", 2) == b"%x" % len(event)
            assert conn._take(len(event) + 2, 2) == event + b"\r\n"
            acks.release()
        assert conn._take_until(b"\r\n\r\n", 2) == b"0"
    assert waited == [True, True, True]


def test_event_stream_with_parameter_is_not_flushed_early(via):
    acks, waited = threading.Semaphore(0), []
    server, _ = via(event_stream_script(b"text/event-stream; charset=utf-8", acks, waited))
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/events"))
        with pytest.raises(TimeoutError):
            conn.read_response(head_only=True, timeout=0.5)
        acks.release(3)
        resp = conn.read_response(timeout=5)
    assert resp.body == b"data: one\n\ndata: two\n\n"
    assert waited == [True, True, True]


@pytest.mark.parametrize("headers, body, client_extra, content_type", [
    ([], b"<html><body>hi</body></html>", b"", "text/html; charset=utf-8"),
    ([], b"  plain words", b"", "text/plain; charset=utf-8"),
    ([], b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", b"", "image/png"),
    ([b"Content-Type: application/x-thing"], b"<html>", b"", "application/x-thing"),
    ([b"Content-Encoding: br"], b"\x0b\x02\x80hi\x03", b"Accept-Encoding: br\r\n", None),
    ([], b"", b"", None),
], ids=["html", "text", "png", "given", "encoded", "empty"])
def test_content_type_sniffed_when_missing(via, headers, body, client_extra, content_type):
    server, _ = via(fixed(answer(headers=headers, body=body)))
    resp = send(server, get("/sniff", extra=client_extra))
    assert resp.body == body
    assert resp.header_all("Content-Type") == ([content_type] if content_type else [])


# --- Protocol switch ------------------------------------------------------------------------

@pytest.fixture
def websocket_echo():
    echo = upstreams.WebSocketEcho()
    yield echo
    echo.stop()


def test_websocket_echo_through_proxy(front, websocket_echo):
    server = front(backend=websocket_echo.address)

    async def talk():
        uri = f"ws://127.0.0.1:{server.plain_port}/chat?room=1"
        async with websockets.connect(uri, max_size=None) as ws:
            replies = []
            for message in ("hello", b"\x00\x01binary", "x" * 200000):
                await ws.send(message)
                replies.append(await ws.recv())
            return replies
    replies = asyncio.run(asyncio.wait_for(talk(), 10))
    assert replies == ["hello", b"\x00\x01binary", "x" * 200000]
    assert websocket_echo.paths == ["/chat?room=1"]
    assert access_status(server, '"/chat?room=1"') == "200"


def raw_switch_script(seen: list):
    """Switches to a line protocol that answers each line in upper case until 'bye'."""
    def script(peer):
        req = peer.read_head()
        seen.append(req)
        peer.send(b"HTTP/1.1 101 Switching Over\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"X-Extra: 1\r\n\r\nearly\n")
        while (line := peer.read_until(b"\n")) != b"bye":
            peer.send(line.upper() + b"\n")
    return script


UPGRADE_REQUEST = get("/up", extra=b"Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                      b"Keep-Alive: timeout=5\r\n")


def test_switch_relays_head_and_bytes_both_ways(via):
    seen = []
    server, _ = via(raw_switch_script(seen))
    with Conn.plain(server.plain_port) as conn:
        conn.send(UPGRADE_REQUEST)
        resp = conn.read_response(head_only=True)
        assert resp.status_line == b"HTTP/1.1 101 Switching Over"
        assert sorted(resp.headers) == [("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                        ("X-Extra", "1")]
        assert conn._take_until(b"\n", 2) == b"early"
        conn.send(b"ping\n")
        assert conn._take_until(b"\n", 2) == b"PING"
        conn.send(b"bye\n")
        assert conn.closed_by_peer(3)
    req = seen[0]
    assert req.header_all("Connection") == ["Upgrade"]
    assert req.header_all("Upgrade") == ["websocket"]
    assert req.header_all("Keep-Alive") == []
    assert_still_serving(server)


def test_switch_ends_when_client_closes(via):
    closed = []

    def script(peer):
        peer.read_head()
        peer.send(b"HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
        closed.append(peer.wait_closed(3))
    server, _ = via(script)
    with Conn.plain(server.plain_port) as conn:
        conn.send(UPGRADE_REQUEST)
        assert conn.read_response(head_only=True).status == 101
    assert upstreams.wait_until(lambda: closed, 4)
    assert closed == [True]


@pytest.mark.parametrize("request_extra, answer_headers, text", [
    (b"Connection: Upgrade\r\nUpgrade: websocket\r\n",
     [b"Upgrade: h2c", b"Connection: Upgrade"],
     'backend tried to switch protocol "h2c" when "websocket" was requested'),
    (b"", [b"Upgrade: foo", b"Connection: Upgrade"],
     'backend tried to switch protocol "foo" when "" was requested'),
    (b"", [], "internal error: 101 switching protocols response with non-writable body"),
], ids=["h2c for websocket", "unasked switch", "no stream"])
def test_bad_switch_gives_502(via, request_extra, answer_headers, text):
    server, _ = via(once(answer(b"HTTP/1.1 101 Switching Protocols", answer_headers,
                                length=False)))
    assert_failure_answer(send(server, get("/sw", extra=request_extra)))
    assert_one_proxy_error(server, re.escape(text))
    assert_still_serving(server)


# --- Streaming ------------------------------------------------------------------------------

RSS_LIMIT_KB = 64 * 1024
BLOCK = bytes(range(256)) * 4096


def peak_rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def assert_peak_rss_small(pid: int, what: str):
    peak = peak_rss_kb(pid)
    print(f"peak RSS after {what}: {peak} kB")
    if sanitized(pid):
        pytest.skip(f"peak RSS {peak} kB: the sanitizer's quarantine keeps freed memory, "
                    "so the peak says nothing about streaming")
    assert peak < RSS_LIMIT_KB


def expected_digest(blocks: int) -> str:
    digest = hashlib.sha256()
    for _ in range(blocks):
        digest.update(BLOCK)
    return digest.hexdigest()


def test_large_answer_streams(via):
    blocks = 256

    def script(peer):
        peer.read_request()
        peer.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Length: %d\r\n\r\n" % (blocks * len(BLOCK)))
        for _ in range(blocks):
            peer.send(BLOCK)
    server, _ = via(script)
    digest, total = hashlib.sha256(), 0
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/big"))
        resp = conn.read_response(head_only=True)
        assert resp.header("Content-Length") == str(blocks * len(BLOCK))
        digest.update(conn.buf)
        total = len(conn.buf)
        conn.sock.settimeout(10)
        while total < blocks * len(BLOCK):
            piece = conn.sock.recv(MIB)
            assert piece, f"answer ended after {total} bytes"
            digest.update(piece)
            total += len(piece)
    assert digest.hexdigest() == expected_digest(blocks)
    assert_peak_rss_small(server.pid, f"a {blocks} MiB answer")


def test_large_chunked_request_body_streams(via):
    blocks = 256

    def script(peer):
        req = peer.read_head()
        digest = hashlib.sha256()
        total = peer.read_body(req, sink=digest.update)
        peer.send(answer(body=b"%d %s" % (total, digest.hexdigest().encode())))
    server, up = via(script)
    with Conn.plain(server.plain_port) as conn:
        conn.send(b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        for _ in range(blocks):
            conn.send(b"%x\r\n" % len(BLOCK) + BLOCK + b"\r\n")
        conn.send(b"0\r\n\r\n")
        resp = conn.read_response(timeout=10)
    assert resp.body == b"%d %s" % (blocks * len(BLOCK), expected_digest(blocks).encode())
    assert up.requests[0].is_chunked()
    assert_peak_rss_small(server.pid, f"a {blocks} MiB chunked request body")


# --- Faults ---------------------------------------------------------------------------------

def broken_body_script(framing: str, ending: str):
    """Sends part of an answer body, then resets or closes the connection."""
    def script(peer):
        peer.read_request()
        part = b"p" * (5 if framing == "small" else 40000)
        if framing == "length":
            peer.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + part)
        else:
            peer.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      + b"%x\r\n%s\r\n" % (len(part), part))
        time.sleep(0.3)
        if ending == "reset":
            peer.reset()
    return script


def read_rest(conn: Conn, timeout: float):
    """Everything the server sends until it closes, and whether it closed in time."""
    try:
        return conn.read_until_close(timeout), True
    except TimeoutError:
        data, conn.buf = conn.buf, b""
        return data, False


def assert_cut_answer(resp, rest: bytes, framing: str):
    """The client must be able to tell that the answer is not whole."""
    if framing == "length":
        assert resp.header("Content-Length") == "100000"
        assert 0 < len(rest) < 100000
    elif framing == "chunked":
        assert resp.header("Transfer-Encoding") == "chunked"
        data, complete = parse_chunked(rest)
        assert not complete, "the cut answer ends like a whole one"
        assert 0 < len(data) <= 40000
    elif resp.status == 200:
        # Five bytes stay in the server's buffer until the failure, so no framing was chosen
        # yet: a declared length would make the cut answer look whole.
        assert resp.header("Content-Length") is None, ("the cut answer looks whole", resp)
        assert not parse_chunked(rest)[1], "the cut answer ends like a whole one"
    else:
        assert resp.status_line == b"HTTP/1.1 500 Internal Server Error"


@pytest.mark.parametrize("framing", ["length", "chunked", "small"])
@pytest.mark.parametrize("ending", ["reset", "close"])
def test_upstream_breaks_mid_body(via, framing, ending):
    server, _ = via(broken_body_script(framing, ending))
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/broken"))
        resp = conn.read_response(head_only=True)
        # The connection ends once the recovery layer is done with the failure, which takes
        # as long as listing the stack does: wait for that rather than guess its time.
        server.wait_for(READ_ERROR, stream="stderr")
        server.wait_for(RECOVERY, stream="stderr")
        rest, closed = read_rest(conn, 3)
    assert_cut_answer(resp, rest, framing)
    assert closed, "the connection stays open after a cut answer"
    assert len(re.findall(READ_ERROR, server.stderr())) == 1
    assert proxy_error_lines(server) == []
    assert access_status(server, '"/broken"') == "500"
    assert_still_serving(server)


def test_bad_gzip_body_gives_500(via):
    packed = b"\x1f\x8b\x08\x00" + b"not gzip at all" * 10
    headers = [b"Content-Encoding: gzip", b"Transfer-Encoding: chunked"]
    server, _ = via(fixed(answer(headers=headers, body=chunked([packed]), length=False)))
    resp = send(server, get("/gz"))
    # Nothing decoded, so nothing was sent before the failure: the recovery answer goes out.
    assert resp.status_line == b"HTTP/1.1 500 Internal Server Error"
    assert resp.body == b""
    server.wait_for(READ_ERROR, stream="stderr")
    server.wait_for(RECOVERY, stream="stderr")
    assert_still_serving(server)


BIG_HEAD = b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (10 * MIB + 16) + b"\r\n\r\n"


@pytest.mark.parametrize("raw", [
    b"HTTP/1.1 2x0 OK\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
    b"SPDY/3 200 OK\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
    b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
    b"",
    BIG_HEAD,
], ids=["bad code", "no colon", "bad version", "two lengths", "negative length",
        "closed at once", "head over 10 MiB"])
def test_malformed_answer_head_gives_502(via, raw):
    server, _ = via(once(raw))
    assert_failure_answer(send(server, get("/m")))
    assert_one_proxy_error(server, r".+")
    assert_still_serving(server)


def test_large_head_under_limit_passes(via):
    value = b"a" * (9 * MIB)
    server, _ = via(once(answer(headers=[b"X-Big: " + value], body=b"ok")))
    resp = send(server, get("/m"), timeout=20)
    assert resp.status == 200
    assert resp.header("X-Big") == value.decode()


def test_client_leaving_before_answer_cancels(via):
    closed = []

    def script(peer):
        peer.read_head()
        closed.append(peer.wait_closed(4))
    server, up = via(script)
    conn = Conn.plain(server.plain_port)
    conn.send(get("/wait"))
    up.wait_requests(1)
    conn.close()
    assert_one_proxy_error(server, "context canceled")
    assert upstreams.wait_until(lambda: closed, 5)
    assert closed == [True], "the upstream connection stays open"
    assert access_status(server, '"/wait"') == "502"
    assert_still_serving(server)


# --- Connection reuse -----------------------------------------------------------------------

@pytest.mark.parametrize("first_extra, answer_headers, connections", [
    (b"", [], 1),
    (b"Connection: close, X-Debug\r\nX-Debug: 1\r\n", [], 1),
    (b"", [b"Connection: close"], 2),
], ids=["plain", "client asks to close", "upstream asks to close"])
def test_upstream_connection_reuse(via, first_extra, answer_headers, connections):
    server, up = via(answer_each(lambda req: answer(headers=answer_headers, body=b"r")))
    assert send(server, get("/one", extra=first_extra)).body == b"r"
    assert send(server, get("/two")).body == b"r"
    assert len(up.wait_requests(2)) == 2
    assert up.connections == connections


def test_requests_on_one_client_connection_share_upstream_connection(via):
    server, up = via()
    with Conn.plain(server.plain_port) as conn:
        for _ in range(3):
            assert conn.request(get("/k")).status == 200
    assert up.connections == 1


def drop_second_request_script():
    """Answers the first request of the first connection, then drops the connection when
    the next request arrives on it; later connections are answered normally."""
    connection_count = []

    def script(peer):
        connection_count.append(1)
        first = len(connection_count) == 1
        while (req := peer.read_request()) is not None:
            if first and len(peer.upstream.requests) > 1:
                return
            peer.send(answer(body=b"served " + req.method))
    return script


@pytest.mark.parametrize("data, retried", [
    (get("/r"), True),
    (get("/r", method=b"HEAD"), True),
    (get("/r", method=b"POST"), False),
    (get("/r", method=b"POST", extra=b"Idempotency-Key: k1\r\n"), True),
    (get("/r", method=b"DELETE", extra=b"X-Idempotency-Key: k2\r\n"), True),
    (get("/r", method=b"DELETE"), False),
    (get("/r", method=b"PUT", extra=b"Idempotency-Key: k3\r\nContent-Length: 2\r\n") + b"hi",
     False),
], ids=["GET", "HEAD", "POST", "POST with key", "DELETE with key", "DELETE", "PUT body"])
def test_exchange_repeated_only_when_safe(via, data, retried):
    server, up = via(drop_second_request_script())
    assert send(server, get("/warm")).status == 200
    head_only = data.startswith(b"HEAD")
    resp = send(server, data, head_only=head_only)
    if retried:
        assert resp.status == 200
        assert up.connections == 2
        assert len(up.requests) == 3
    else:
        assert_failure_answer(resp)
        assert up.connections == 1
        assert_one_proxy_error(server, r".+")


# --- Expect: 100-continue -------------------------------------------------------------------

EXPECTING = get("/e", method=b"POST", extra=b"Content-Length: 5\r\nExpect: 100-continue\r\n")


@pytest.mark.parametrize("upstream_reply", ["none", "continue"])
def test_expect_continue(via, upstream_reply):
    head_seen, go_on_sent = threading.Event(), threading.Event()

    def script(peer):
        req = peer.read_head()
        head_seen.set()
        if upstream_reply == "continue":
            go_on_sent.set()
            peer.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        peer.read_body(req, keep=True)
        peer.send(answer(body=b"got " + req.body))
    server, up = via(script)
    with Conn.plain(server.plain_port) as conn:
        sent_at = time.monotonic()
        conn.send(EXPECTING)
        assert conn._take_until(b"\r\n\r\n", 4) == b"HTTP/1.1 100 Continue"
        # The client hears "go on" only once the head is up and the upstream said so...
        assert head_seen.is_set()
        if upstream_reply == "continue":
            assert go_on_sent.is_set()
        else:
            # ...or, from an upstream that stays silent, once the second has passed: a lower
            # bound that a slow machine can only lengthen.
            assert time.monotonic() - sent_at >= 1.0
        conn.send(b"hello")
        resp = conn.read_response()
    assert resp.body == b"got hello"
    req = up.requests[0]
    assert req.header("Expect") == "100-continue"
    assert req.body == b"hello"


def test_expect_continue_body_stays_back_after_a_final_answer(via):
    upstream_saw = {}

    def script(peer):
        peer.read_head()
        peer.send(answer(b"HTTP/1.1 403 Forbidden", body=b"no"))
        upstream_saw["closed"] = peer.wait_closed()
        upstream_saw["after head"] = peer.buf
    server, _ = via(script)
    with Conn.plain(server.plain_port) as conn:
        conn.send(EXPECTING)
        resp = conn.read_response()
        assert (resp.status_line, resp.body) == (b"HTTP/1.1 403 Forbidden", b"no")
        # A client may send its body without waiting for "100 Continue"; the upstream did not
        # ask for it, so it goes nowhere, and the client is not told to go on.
        conn.send(b"hello")
        assert conn.read_until_close() == b""
    assert upstreams.wait_until(lambda: len(upstream_saw) == 2)
    assert upstream_saw == {"closed": True, "after head": b""}
