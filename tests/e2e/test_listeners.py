"""What the two listeners do with connections before a request reaches the router."""

import os
import resource
import socket
import ssl
import subprocess
import threading
import time

import pytest

import wire
from server import ACCESS_LINE, ARGS, LOG_PREFIX
from wire import Conn, get, not_found_body, raw_error

RELEASE = {"RP_MODE": "release"}
HEAD_LIMIT = 1_052_672
HTTPS_REJECT = b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
BAD_REQUEST = raw_error(b"400 Bad Request")


@pytest.fixture
def server(rp):
    return rp.shared(*ARGS, env=RELEASE)


def handshake_error_line(port: int) -> str:
    return "^" + LOG_PREFIX + rf"http: TLS handshake error from 127\.0\.0\.1:{port}: .+\n"


def assert_not_found(resp, trimmed: bytes):
    assert (resp.status, resp.body) == (404, not_found_body(trimmed))


@pytest.mark.parametrize("data, answer", [
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HTTPS_REJECT),
    (b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", HTTPS_REJECT),
    (b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", HTTPS_REJECT),
    (b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", HTTPS_REJECT),
    (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", HTTPS_REJECT),
    (b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", None),
    (b"PATCH / HTTP/1.1\r\nHost: x\r\n\r\n", None),
    (b"GET  HTTP/1.1\r\nHost: x\r\n\r\n", None),
], ids=wire.first_line_id)
def test_plain_http_sent_to_tls_port(server, data, answer):
    err_mark = len(server.stderr_bytes())
    with Conn.plain(wire.TLS_PORT) as conn:
        port = conn.local_port()
        conn.send(data)
        assert conn.read_until_close() == (answer or b"")
    if answer is None:
        server.wait_for(handshake_error_line(port), stream="stderr", since=err_mark)
    else:
        server.before_marker(server.mark())
        assert server.stderr_bytes()[err_mark:] == b""


def _client_hello_then_garbage(conn: Conn):
    outgoing = ssl.MemoryBIO()
    tls = wire.tls_context().wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    conn.send(outgoing.read() + b"\x17\x03\x03\x00\x05abcde")
    conn.read_until_close()


def _bad_record(conn: Conn):
    conn.send(b"\x16\x03\x01\x00\x05hello")
    conn.read_until_close()


def _verifying_client(conn: Conn):
    ctx = wire.tls_context(verify=True)
    with pytest.raises(ssl.SSLCertVerificationError):
        ctx.wrap_socket(conn.sock, server_hostname="localhost")


def _hang_up(conn: Conn):
    conn.close()


@pytest.mark.parametrize("client", [
    _verifying_client, _client_hello_then_garbage, _bad_record, _hang_up,
], ids=lambda f: f.__name__.strip("_"))
def test_failed_handshake_writes_one_line(server, client):
    err_mark = len(server.stderr_bytes())
    conn = Conn.plain(wire.TLS_PORT)
    port = conn.local_port()
    client(conn)
    conn.close()
    server.wait_for(handshake_error_line(port), stream="stderr", since=err_mark)
    assert_not_found(Conn.tls().request(get("/after")), b"after")
    lines = server.stderr_bytes()[err_mark:].decode().splitlines()
    assert len([line for line in lines if f"127.0.0.1:{port}:" in line]) == 1


@pytest.mark.parametrize("version, name", [
    (ssl.TLSVersion.TLSv1, "TLSv1"),
    (ssl.TLSVersion.TLSv1_1, "TLSv1.1"),
    (ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
    (ssl.TLSVersion.TLSv1_3, "TLSv1.3"),
])
def test_tls_versions(server, version, name):
    with Conn.tls(wire.tls_context(version=version)) as conn:
        assert conn.sock.version() == name
        assert_not_found(conn.request(get("/v")), b"v")


@pytest.mark.parametrize("options, version", [
    (["--tlsv1.0", "--tls-max", "1.0", "--ciphers", "DEFAULT@SECLEVEL=0"], "TLSv1"),
    (["--tlsv1.3"], "TLSv1.3"),
])
def test_curl_tls_versions(server, options, version):
    done = subprocess.run(
        ["curl", "-sSkv", "--max-time", "5", *options, "https://127.0.0.1/curl"],
        capture_output=True, timeout=10)
    assert done.returncode == 0, done.stderr
    assert done.stdout == not_found_body(b"curl")
    assert f"SSL connection using {version} /" in done.stderr.decode()


@pytest.mark.parametrize("offered, chosen", [
    (["http/1.1"], "http/1.1"),
    (["foo"], None),
    (None, None),
])
def test_alpn(server, offered, chosen):
    with Conn.tls(wire.tls_context(alpn=offered)) as conn:
        assert conn.sock.selected_alpn_protocol() == chosen
        assert_not_found(conn.request(get("/alpn")), b"alpn")


def _head_of_size(size: int) -> bytes:
    prefix = b"GET /big HTTP/1.1\r\nHost: x\r\nX-Pad: "
    suffix = b"\r\n\r\n"
    return prefix + b"p" * (size - len(prefix) - len(suffix)) + suffix


def _send_in_background(conn: Conn, data: bytes) -> threading.Thread:
    def send():
        try:
            conn.send(data)
        except OSError:
            pass  # The server may stop reading once it has seen enough.
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def test_oversized_head_gets_431(server):
    mark = server.mark()
    with Conn.plain(server.plain_port) as conn:
        sender = _send_in_background(conn, _head_of_size(HEAD_LIMIT + 100))
        answer = conn.read_until_close()
        sender.join(wire.IO_TIMEOUT)
    assert answer == raw_error(b"431 Request Header Fields Too Large")
    assert server.before_marker(mark) == b""


def test_head_just_below_limit_is_served(server):
    with Conn.plain(server.plain_port) as conn:
        sender = _send_in_background(conn, _head_of_size(HEAD_LIMIT - 100))
        assert_not_found(conn.read_response(), b"big")
        sender.join(wire.IO_TIMEOUT)


MALFORMED = {
    "no blanks in request line": b"GARBAGE\r\n\r\n",
    "no version": b"GET /\r\n\r\n",
    "bad version": b"GET / HTTP/1.x\r\nHost: x\r\n\r\n",
    "header without colon": b"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n",
    "blank in header name": b"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
    "leading folded line": b"GET / HTTP/1.1\r\n folded\r\nHost: x\r\n\r\n",
    "length not a number": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    "negative length": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
    "two lengths":
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
}


@pytest.mark.parametrize("data, answer", [
    *(pytest.param(data, BAD_REQUEST, id=name) for name, data in MALFORMED.items()),
    pytest.param(b"GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n",
                 raw_error(b"400 Bad Request: missing required Host header"), id="no Host"),
    pytest.param(b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                 b"HTTP/1.1 501 Not Implemented" + wire.RAW_HEADER_TAIL
                 + b"Unsupported transfer encoding", id="unknown transfer coding"),
])
def test_requests_the_server_cannot_take(server, data, answer):
    mark = server.mark()
    assert wire.exchange_raw(server.plain_port, data) == answer
    assert server.before_marker(mark) == b""


def test_options_asterisk_is_answered_by_the_server(server):
    mark = server.mark()
    with Conn.plain(server.plain_port) as conn:
        resp = conn.request(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        assert resp.status_line == b"HTTP/1.1 200 OK"
        assert resp.header("Content-Length") == "0"
        wire.assert_fresh_date(resp.header("Date"))
        assert resp.body == b""
        assert_not_found(conn.request(get("/next")), b"next")
    out = server.sync(mark, '"/next"')
    assert out.startswith(b"next\n"), out
    assert [m["path"] for m in ACCESS_LINE.finditer(out.decode())] == ['"/next"']


def test_keep_alive_and_pipelining(server):
    with Conn.plain(server.plain_port) as conn:
        assert_not_found(conn.request(get("/one")), b"one")
        assert_not_found(conn.request(get("/two")), b"two")
        conn.send(get("/three") + get("/four") + get("/five"))
        for name in (b"three", b"four", b"five"):
            assert_not_found(conn.read_response(), name)


# Between requests a connection first waits with its task kept, for 50 to 100 ms, and then as a
# small waiter: the next request, or the client's end, must be seen in either wait.
@pytest.mark.parametrize("pause", [0.0, 0.02, 0.3], ids=["at once", "while kept", "after"])
def test_keep_alive_survives_each_wait_between_requests(server, pause):
    with Conn.plain(server.plain_port) as conn:
        for name in (b"first", b"second", b"third"):
            assert_not_found(conn.request(get("/" + name.decode())), name)
            time.sleep(pause)
        conn.sock.shutdown(socket.SHUT_WR)
        assert conn.closed_by_peer()


@pytest.mark.parametrize("data, version", [
    (b"GET /old HTTP/1.0\r\n\r\n", b"HTTP/1.0"),
    (get("/old", extra=b"Connection: close\r\n"), b"HTTP/1.1"),
])
def test_connection_closes_when_asked(server, data, version):
    with Conn.plain(server.plain_port) as conn:
        resp = conn.request(data)
        assert resp.version == version
        assert_not_found(resp, b"old")
        assert conn.closed_by_peer()


@pytest.mark.parametrize("body_request", [
    b"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    b"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n",
    b"PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
], ids=["content-length", "chunked-trailer", "chunked-extension"])
def test_unread_request_body_is_consumed(server, body_request):
    with Conn.plain(server.plain_port) as conn:
        conn.send(body_request + get("/next"))
        assert_not_found(conn.read_response(), b"c")
        assert_not_found(conn.read_response(), b"next")


def test_expect_continue_gets_the_answer_without_100(server):
    with Conn.plain(server.plain_port) as conn:
        conn.send(b"POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        assert_not_found(conn.read_response(), b"e")
        try:
            conn.send(b"0123456789" + get("/after"))
            follow_up = conn.read_response()
        except (EOFError, OSError):
            return  # Closing instead of draining the announced body is allowed.
        assert_not_found(follow_up, b"after")


def test_client_leaving_mid_head_does_not_hurt(server):
    partial_requests = (b"GET /x HTTP/1.1\r\nHo",
                        b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc")
    for partial in partial_requests:
        with Conn.plain(server.plain_port) as conn:
            conn.send(partial)
    assert_not_found(wire.exchange(server.plain_port, get("/fine")), b"fine")
    assert server.alive()


def test_many_idle_connections(server):
    idle = 2000
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 2 * idle + 200:
        pytest.skip(f"open-file limit {soft} is too low for {idle} connections on both ends")
    conns = []
    try:
        for _ in range(idle):
            sock = socket.create_connection((wire.HOST, server.plain_port), timeout=5)
            conns.append(sock)
        assert_not_found(wire.exchange(server.plain_port, get("/busy")), b"busy")
        assert_not_found(Conn.tls().request(get("/busy")), b"busy")
    finally:
        for sock in conns:
            sock.close()


def test_accept_retries_when_descriptors_run_out(rp):
    # Each I/O loop, one per processor, holds three descriptors of its own.
    loops = len(os.sched_getaffinity(0))
    server = rp.start(*ARGS, env=RELEASE, open_files=48 + 3 * loops)
    conns = []
    try:
        for _ in range(60):
            conns.append(socket.create_connection((wire.HOST, server.plain_port), timeout=5))
        server.wait_for("^" + LOG_PREFIX + r"http: Accept error: accept tcp \[::\]:8081: "
                        r"accept4: too many open files; retrying in 5ms\n", stream="stderr")
        server.wait_for(r"retrying in 10ms\n", stream="stderr")
    finally:
        for conn in conns:
            conn.close()
    assert_not_found(wire.exchange(server.plain_port, get("/again")), b"again")
