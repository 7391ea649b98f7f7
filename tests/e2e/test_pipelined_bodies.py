"""Request bodies on kept-alive connections: a body that arrives after its head, behind an
earlier request, goes up byte for byte; a client that leaves mid-body ends its connection; an
unread body is dropped up to a limit; a closing connection still delivers its whole answer."""

import hashlib
import os
import random
import socket
import struct
import time

import pytest

import upstreams
from server import ARGS
from test_static_resources import settled_fd_count
from upstreams import Request, Upstream, answer, answer_each, chunked
from wire import HOST, IO_TIMEOUT, Conn, get, not_found_body, tls_context

RELEASE = {"RP_MODE": "release"}

# Bytes of a body that would read as a request if they were taken for one.
LOOKALIKE = b"GET /smuggled HTTP/1.1\r\nHost: ab\r\n\r\n"
BODY = b"hi" + LOOKALIKE + b"xx"
# Short enough to keep the tests quick, long enough for each piece to be read on its own.
PIECE_PAUSE = 0.01

DRAIN_LIMIT = 256 * 1024


def summary(target: bytes, body: bytes) -> bytes:
    """The recording upstream's answer: the target it saw and the body's length and digest."""
    return b"%s %d %s" % (target, len(body), hashlib.sha256(body).hexdigest().encode())


def answer_with_summary(req: Request) -> bytes:
    return answer(body=summary(req.target, req.body))


@pytest.fixture(scope="module")
def recorder():
    up = Upstream(answer_each(answer_with_summary))
    yield up
    up.stop()


@pytest.fixture
def server(rp, recorder):
    """Paths under /quillbrook/v1 go to the recorder; with no backend, others are answered
    here with the not-found answer, which never reads the request body."""
    return rp.shared(*ARGS, f"-gateway={recorder.address}", env=RELEASE)


class Received:
    """What an upstream receives from the moment this view is made."""

    def __init__(self, up: Upstream):
        self.up = up
        self.raw_from = len(up.raw)
        self.requests_from = len(up.requests)
        self.errors_from = len(up.errors)

    def raw(self) -> bytes:
        with self.up.changed:
            return self.up.raw[self.raw_from:]

    def wait_heads(self, count: int):
        """Waits until `count` request heads have arrived."""
        self.up.wait_requests(self.requests_from + count)

    def errors(self) -> list:
        with self.up.changed:
            return self.up.errors[self.errors_from:]


def request(method: bytes, target: bytes, extra: bytes = b"") -> bytes:
    return get(target, host=b"a", method=method, extra=b"User-Agent: t\r\n" + extra)


def upstream_head(method: bytes, target: bytes, framing_line: bytes = b"") -> bytes:
    """The head the upstream receives for `request(method, target)` with that framing."""
    return (method + b" " + target + b" HTTP/1.1\r\nHost: a\r\nUser-Agent: t\r\n" + framing_line
            + b"X-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n")


def framed(body: bytes, framing: str, chunk_sizes=(2, 36)):
    """The framing header line and the bytes on the wire of a body sent by length or chunked;
    chunks take the sizes given, then the rest."""
    if framing == "length":
        return b"Content-Length: %d\r\n" % len(body), body
    pieces, rest = [], body
    for size in chunk_sizes:
        pieces.append(rest[:size])
        rest = rest[size:]
    return b"Transfer-Encoding: chunked\r\n", chunked([*pieces, rest])


def dechunk(raw: bytes):
    """Decodes one chunked body with no trailers at the start of raw: (body, bytes after it)."""
    body = b""
    while True:
        size_line, found, raw = raw.partition(b"\r\n")
        assert found, f"chunk size line cut short: {size_line!r}"
        size = int(size_line, 16)
        if size == 0:
            assert raw.startswith(b"\r\n"), raw[:100]
            return body, raw[2:]
        assert raw[size:size + 2] == b"\r\n", raw[:size + 2]
        body, raw = body + raw[:size], raw[size + 2:]


def messages(raw: bytes) -> list:
    """Splits what an upstream received into (head, body) pairs by their framing. Every byte
    must belong to a whole message: stray or missing bytes fail here."""
    found = []
    while raw:
        head, end, raw = raw.partition(b"\r\n\r\n")
        assert end, f"a head cut short: {head!r}"
        req = Request(head)
        if req.is_chunked():
            body, raw = dechunk(raw)
        else:
            length = int(req.header("Content-Length") or 0)
            assert len(raw) >= length, f"body of {req.request_line!r} short: {raw!r}"
            body, raw = raw[:length], raw[length:]
        found.append((head + end, body))
    return found


def connect(server, tls: bool, receive_buffer=None) -> Conn:
    """A client connection that sends each write at once; a small receive buffer keeps most of
    a large answer on the server's side until the client reads."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(IO_TIMEOUT)
    raw.connect((HOST, server.tls_port if tls else server.plain_port))
    if tls:
        raw = tls_context().wrap_socket(raw, server_hostname="localhost")
    return Conn(raw)


def holds_connection_from(pid: int, port: int) -> bool:
    """Whether the process has a socket open whose peer is our local port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as fh:
            for line in fh.readlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[9] in inodes:
                    return True
    return False


def assert_let_go(server, port: int):
    assert upstreams.wait_until(lambda: not holds_connection_from(server.pid, port)), (
        f"the server still holds the connection from port {port}")


def send_pieces(conn: Conn, pieces):
    for piece in pieces:
        time.sleep(PIECE_PAUSE)
        conn.send(piece)


def split(data: bytes, delivery: str) -> list:
    """The rest of a body in the pieces that `delivery` names."""
    if delivery == "1 piece":
        return [data]
    if delivery == "2 pieces":
        return [data[:-2], data[-2:]]
    return [data[i:i + 3] for i in range(0, len(data), 3)]


# --- A body that arrives after its head -------------------------------------------------------

# The request ahead of the POST: what the client sends, what goes up, and the answer to it.
FIRST_REQUESTS = {
    "forwarded": (request(b"GET", b"/quillbrook/v1/a"),
                  [(upstream_head(b"GET", b"/quillbrook/v1/a"), b"")],
                  summary(b"/quillbrook/v1/a", b"")),
    "forwarded with a body": (
        request(b"PUT", b"/quillbrook/v1/a", b"Content-Length: 2\r\n") + b"ok",
        [(upstream_head(b"PUT", b"/quillbrook/v1/a", b"Content-Length: 2\r\n"), b"ok")],
        summary(b"/quillbrook/v1/a", b"ok")),
    "local": (request(b"GET", b"/local/a"), [], not_found_body(b"local/a")),
}


@pytest.mark.parametrize("delivery", ["one write", "1 piece", "2 pieces", "many pieces"])
@pytest.mark.parametrize("framing", ["length", "chunked"])
@pytest.mark.parametrize("first", FIRST_REQUESTS)
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_pipelined_body_goes_up_exactly(server, recorder, tls, first, framing, delivery):
    seen = Received(recorder)
    first_request, first_upstream, first_answer = FIRST_REQUESTS[first]
    framing_line, body_bytes = framed(BODY, framing)
    opening = first_request + request(b"POST", b"/quillbrook/v1/b", framing_line)
    with connect(server, tls) as conn:
        if delivery == "one write":
            conn.send(opening + body_bytes)
        else:
            conn.send(opening + body_bytes[:2])
            # Once the upstream has the head, the rest of the body must come from the socket.
            seen.wait_heads(len(first_upstream) + 1)
            send_pieces(conn, split(body_bytes[2:], delivery))
        assert conn.read_response().body == first_answer
        assert conn.read_response().body == summary(b"/quillbrook/v1/b", BODY), seen.raw()
        last = conn.request(request(b"GET", b"/quillbrook/v1/c"))
        assert last.body == summary(b"/quillbrook/v1/c", b"")
    assert messages(seen.raw()) == [
        *first_upstream,
        (upstream_head(b"POST", b"/quillbrook/v1/b", framing_line), BODY),
        (upstream_head(b"GET", b"/quillbrook/v1/c"), b"")]
    assert seen.errors() == []


# --- A client that leaves mid-body ----------------------------------------------------------

LEFT_MID_BODY = (request(b"GET", b"/quillbrook/v1/a")
                 + request(b"POST", b"/quillbrook/v1/b", b"Content-Length: 40\r\n") + b"hi")
UPSTREAM_MID_BODY = (upstream_head(b"GET", b"/quillbrook/v1/a")
                     + upstream_head(b"POST", b"/quillbrook/v1/b", b"Content-Length: 40\r\n")
                     + b"hi")


def reset(conn: Conn):
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def half_close(conn: Conn):
    conn.sock.shutdown(socket.SHUT_WR)


def leave_mid_body(server, seen: Received, tls: bool, ending):
    """Forwards a GET, then starts a POST whose body stops after 2 of 40 bytes and ends the
    connection as `ending` does once the upstream is reading that body. Returns the connection
    and its local port."""
    conn = connect(server, tls)
    port = conn.local_port()
    conn.send(LEFT_MID_BODY)
    assert conn.read_response().body == summary(b"/quillbrook/v1/a", b"")
    assert upstreams.wait_until(lambda: len(seen.raw()) >= len(UPSTREAM_MID_BODY)), seen.raw()
    ending(conn)
    return conn, port


@pytest.mark.parametrize("ending", [Conn.close, reset, half_close],
                         ids=["close", "reset", "half-close"])
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_client_leaving_mid_body_ends_the_connection(server, recorder, tls, ending):
    seen = Received(recorder)
    conn, port = leave_mid_body(server, seen, tls, ending)
    with conn:
        if ending is half_close:
            # Whatever the server still says about the POST, it then closes.
            conn.read_until_close()
    assert_let_go(server, port)
    # The forward stops too: the upstream sees its connection end inside the body.
    assert upstreams.wait_until(lambda: seen.errors())
    assert [type(e) for e in seen.errors()] == [EOFError]
    assert seen.raw() == UPSTREAM_MID_BODY
    with connect(server, tls) as again:
        assert again.request(request(b"GET", b"/quillbrook/v1/c")).status == 200


def test_connections_left_mid_body_give_back_their_descriptors(server, recorder):
    kinds = [(tls, ending) for tls in (False, True) for ending in (Conn.close, reset, half_close)]
    conns = []
    try:
        # Warm up every path, and use up upstream connections idling from earlier tests.
        for tls, ending in kinds:
            conns.append(leave_mid_body(server, Received(recorder), tls, ending)[0])
        start = settled_fd_count(server.pid)
        for _ in range(40):
            for tls, ending in kinds:
                conns.append(leave_mid_body(server, Received(recorder), tls, ending)[0])
        # The half-closed ones are still open on our side: the server must end them itself.
        assert settled_fd_count(server.pid, target=start, timeout=30) == start
    finally:
        for conn in conns:
            conn.close()


# --- An unread body, and the close after an answer --------------------------------------------

@pytest.mark.parametrize("size, kept", [(DRAIN_LIMIT, True), (DRAIN_LIMIT + 1, False)],
                         ids=["at the limit", "over the limit"])
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_unread_body_is_dropped_up_to_the_limit(server, recorder, framing, size, kept):
    seen = Received(recorder)
    body = (LOOKALIKE * (size // len(LOOKALIKE) + 1))[:size]
    framing_line, body_bytes = framed(body, framing, chunk_sizes=[4096] * (size // 4096))
    with connect(server, tls=False) as conn:
        conn.send(request(b"POST", b"/local/d", framing_line) + body_bytes
                  + request(b"GET", b"/quillbrook/v1/next"))
        first = conn.read_response()
        assert (first.status, first.body) == (404, not_found_body(b"local/d"))
        if kept:
            assert conn.read_response().body == summary(b"/quillbrook/v1/next", b"")
            assert messages(seen.raw()) == [(upstream_head(b"GET", b"/quillbrook/v1/next"), b"")]
        else:
            assert conn.read_until_close() == b""
            assert seen.raw() == b""


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_closing_connection_delivers_the_whole_answer(server, tls):
    name = b"x" * DRAIN_LIMIT
    with connect(server, tls, receive_buffer=4096) as conn:
        port = conn.local_port()
        conn.send(request(b"GET", b"/" + name, b"Connection: close\r\n")
                  + request(b"GET", b"/never-read"))
        # Nothing is read until the server has closed its socket, with most of the answer still
        # on its side: had it closed with our input unread, the reset would have dropped that.
        assert_let_go(server, port)
        assert conn.read_response().body == not_found_body(name)
        assert conn.read_until_close() == b""


# --- Random pipelines ----------------------------------------------------------------------------

RANDOM_SECONDS = 8.0
RANDOM_CONNECTIONS = 400
MAX_BODY = 100 * 1024


class Planned:
    """One random request: what the client sends and what the upstream must receive."""

    def __init__(self, rng: random.Random, index: int):
        self.target = b"/quillbrook/v1/r%d" % index
        kind = rng.choice(["none", "length", "chunked"])
        if kind == "none":
            self.method, self.body = b"GET", b""
            self.framing_line, body_bytes = b"", b""
        else:
            self.method = rng.choice([b"POST", b"PUT"])
            size = int(MAX_BODY * rng.random() ** 3)
            if kind == "chunked":
                size += 1  # an empty body is the length framing's case here
            self.body = rng.randbytes(size)
            cuts = sorted(rng.randrange(size + 1) for _ in range(rng.randrange(4)))
            sizes = [b - a for a, b in zip([0, *cuts], cuts)]
            self.framing_line, body_bytes = framed(self.body, kind, sizes)
        self.wire = request(self.method, self.target, self.framing_line) + body_bytes
        self.head_end = len(self.wire) - len(body_bytes)

    def upstream_head(self) -> bytes:
        return upstream_head(self.method, self.target, self.framing_line)


def random_pieces(rng: random.Random, plans: list) -> list:
    """The pipeline of the plans cut at random points, and often right after a head."""
    data = b"".join(p.wire for p in plans)
    cuts, offset = set(), 0
    for plan in plans:
        if rng.random() < 0.5:
            cuts.add(offset + plan.head_end)
        offset += len(plan.wire)
    cuts.update(rng.randrange(1, len(data)) for _ in range(rng.randrange(6)))
    bounds = [0, *sorted(cuts), len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]


def run_random_pipelines(server, up: Upstream, rng: random.Random):
    sent = []
    deadline = time.monotonic() + RANDOM_SECONDS
    for _ in range(RANDOM_CONNECTIONS):
        if time.monotonic() > deadline:
            break
        plans = [Planned(rng, len(sent) + i) for i in range(rng.randint(1, 5))]
        with connect(server, tls=rng.random() < 0.3) as conn:
            for piece in random_pieces(rng, plans):
                time.sleep(rng.choice([0, 0, 0.001, 0.005]))
                conn.send(piece)
            for plan in plans:
                resp = conn.read_response()
                assert (resp.status, resp.body) == (200, summary(plan.target, plan.body)), (
                    plan.target, resp.status_line, resp.body[:200])
        sent.extend(plans)
    got = up.wait_requests(len(sent))
    assert up.errors == []
    assert len(got) == len(sent)
    for plan, req in zip(sent, got):
        assert req.head + b"\r\n\r\n" == plan.upstream_head()
        assert req.body == plan.body, plan.target


def test_random_pipelines_reach_the_upstream_intact(rp):
    seed = int(os.environ.get("RP_E2E_SEED") or random.randrange(1 << 32))
    up = Upstream(answer_each(answer_with_summary))
    try:
        server = rp.start(*ARGS, f"-gateway={up.address}", env=RELEASE)
        try:
            run_random_pipelines(server, up, random.Random(seed))
        except Exception as exc:
            raise AssertionError(
                f"random pipelines failed with seed {seed}; RP_E2E_SEED={seed} repeats them"
            ) from exc
    finally:
        up.stop()
