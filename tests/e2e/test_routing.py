"""The catch-all route, the dispatch rule and the router's own answers."""

import pytest

import wire
from server import ACCESS_LINE, ARGS
from wire import Conn, get, not_found_body

RELEASE = {"RP_MODE": "release"}
CLOSED_PORT_GATEWAY = "-gateway=127.0.0.1:9"


@pytest.fixture
def server(rp):
    return rp.shared(*ARGS, env=RELEASE)


def access_lines(out: bytes) -> list:
    return list(ACCESS_LINE.finditer(out.decode("utf-8", "surrogateescape")))


def assert_dispatched(out: bytes, trimmed: bytes, method: str, quoted: str):
    assert out.startswith(trimmed + b"\n"), out
    lines = access_lines(out[len(trimmed) + 1:])
    assert len(lines) == 1, out
    assert lines[0].group(0).encode() == out[len(trimmed) + 1:]
    assert (lines[0]["method"].rstrip(), lines[0]["path"]) == (method, f'"{quoted}"')


def assert_not_found_answer(resp, trimmed: bytes, head_only=False):
    body = not_found_body(trimmed)
    assert resp.status_line == b"HTTP/1.1 404 Not Found"
    assert resp.header_names() == {"content-type", "content-length", "date"}
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert resp.header("Content-Length") == str(len(body))
    wire.assert_fresh_date(resp.header("Date"))
    assert resp.body == (b"" if head_only else body)


@pytest.mark.parametrize("target, trimmed, quoted", [
    ("/", b"", "/"),
    ("//a/b", b"a/b", "//a/b"),
    ("/a/b?x=1", b"a/b", "/a/b?x=1"),
    ("/%E4%BD%A0", "你".encode(), "/你"),
    ("/a/./../b/", b"a/./../b/", "/a/./../b/"),
    ("/a%20b", b"a b", "/a b"),
    ("/%2F%2Fx", b"x", "///x"),
    ("/a%0Ab", b"a\nb", "/a\\nb"),
    ("/quillbrook", b"quillbrook", "/quillbrook"),
    ("/Quillbrook/v1/x", b"Quillbrook/v1/x", "/Quillbrook/v1/x"),
    ("/quillbrook/V1", b"quillbrook/V1", "/quillbrook/V1"),
    ("/x/quillbrook/v1", b"x/quillbrook/v1", "/x/quillbrook/v1"),
    ("/quillbrook/", b"quillbrook/", "/quillbrook/"),
])
def test_not_found_answer_names_the_trimmed_path(server, target, trimmed, quoted):
    resp, out = server.ask(get(target))
    assert_not_found_answer(resp, trimmed)
    assert_dispatched(out, trimmed, "GET", quoted)


@pytest.mark.parametrize("method", [
    "GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE",
])
def test_every_routed_method_reaches_dispatch(server, method):
    head_only = method == "HEAD"
    resp, out = server.ask(get("/m/x", method=method.encode()), head_only=head_only)
    assert_not_found_answer(resp, b"m/x", head_only=head_only)
    assert_dispatched(out, b"m/x", method, "/m/x")


def test_head_answer_matches_get_without_body(server):
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/h", method=b"HEAD") + get("/h"))
        head = conn.read_response(head_only=True)
        full = conn.read_response()
    assert head.status_line == full.status_line
    assert head.header_names() == full.header_names()
    for name in ("Content-Type", "Content-Length"):
        assert head.header(name) == full.header(name)
    assert full.body == not_found_body(b"h")


def test_dispatch_over_tls(server):
    resp, out = server.ask(get("/secure/x"), tls=True)
    assert_not_found_answer(resp, b"secure/x")
    assert_dispatched(out, b"secure/x", "GET", "/secure/x")


@pytest.mark.parametrize("data, method", [
    (get("/a", method=b"PROPFIND"), "PROPFIND"),
    (get("/a", method=b"get"), "get"),
    (get("/a", method=b"Get"), "Get"),
    (get("*"), "GET"),
    (get("example.com:443", host=b"example.com:443", method=b"CONNECT"), "CONNECT"),
    (b"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT"),
], ids=["PROPFIND", "lower-case get", "mixed-case Get", "asterisk", "CONNECT authority",
        "CONNECT without Host"])
def test_router_404(server, data, method):
    resp, out = server.ask(data)
    assert resp.status == 404
    assert resp.header("Content-Type") == "text/plain"
    assert resp.body == wire.ROUTER_404_BODY
    lines = access_lines(out)
    assert len(lines) == 1 and lines[0].group(0).encode() == out, out
    assert (lines[0]["status"], lines[0]["method"].rstrip()) == ("404", method)


GET_BODY = b'<a href="http://example.com/">Moved Permanently</a>.\n\n'


@pytest.mark.parametrize("method, target, prefix, status_line, location, body", [
    (b"GET", "http://example.com", None, b"HTTP/1.1 301 Moved Permanently",
     "http://example.com/", GET_BODY),
    (b"GET", "http://example.com?q=1", None, b"HTTP/1.1 301 Moved Permanently",
     "http://example.com/?q=1", b'<a href="http://example.com/?q=1">Moved Permanently</a>.\n\n'),
    (b"POST", "http://example.com", None, b"HTTP/1.1 307 Temporary Redirect",
     "http://example.com/", b""),
    (b"DELETE", "http://example.com", None, b"HTTP/1.1 307 Temporary Redirect",
     "http://example.com/", b""),
    (b"GET", "http://example.com", b"/a//b/../c/", b"HTTP/1.1 301 Moved Permanently",
     "http://example.com/a/c", b'<a href="http://example.com/a/c">Moved Permanently</a>.\n\n'),
    (b"GET", "http://example.com", b"/../x/.", b"HTTP/1.1 301 Moved Permanently",
     "http://example.com/x", b'<a href="http://example.com/x">Moved Permanently</a>.\n\n'),
    (b"GET", "http://example.com", b"./", b"HTTP/1.1 301 Moved Permanently",
     "http://example.com/", GET_BODY),
    (b"GET", "http://example.com", b"/a&b", b"HTTP/1.1 301 Moved Permanently",
     "http://example.com/a&b", b'<a href="http://example.com/a&amp;b">Moved Permanently</a>.\n\n'),
])
def test_trailing_slash_redirect(server, method, target, prefix, status_line, location, body):
    extra = b"X-Forwarded-Prefix: " + prefix + b"\r\n" if prefix is not None else b""
    resp, out = server.ask(get(target, host=b"example.com", method=method, extra=extra))
    assert resp.status_line == status_line
    assert resp.header("Location") == location
    expected_type = "text/html; charset=utf-8" if method == b"GET" else None
    assert resp.header("Content-Type") == expected_type
    assert resp.body == body
    assert out == b""


def test_head_redirect_is_307_with_html_type_and_no_body(server):
    data = get("http://example.com", host=b"example.com", method=b"HEAD")
    with Conn.plain(server.plain_port) as conn:
        conn.send(data + get("/after"))
        head = conn.read_response(head_only=True)
        assert head.status_line == b"HTTP/1.1 307 Temporary Redirect"
        assert head.header("Location") == "http://example.com/"
        assert head.header("Content-Type") == "text/html; charset=utf-8"
        assert conn.read_response().body == not_found_body(b"after")


def test_static_branch_when_root_is_set(rp):
    server = rp.start(*ARGS, "-root=x", env=RELEASE)
    mark = server.mark()
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/a", extra=b"Connection: close\r\n"))
        answer = conn.read_until_close()
    assert answer.startswith(b"HTTP/1.1 ")
    assert not_found_body(b"a") not in answer
    assert server.sync(mark, '"/a"').startswith(b"a\n")


@pytest.mark.parametrize("gateway, target, trimmed", [
    (gateway, target, trimmed)
    for gateway in (CLOSED_PORT_GATEWAY, "-gateway=")
    for target, trimmed in (
        ("/quillbrook/v1", b"quillbrook/v1"),
        ("/quillbrook/v10/x", b"quillbrook/v10/x"),
        ("//quillbrook/v1/x", b"quillbrook/v1/x"),
        ("/%2Fquillbrook/v1/x", b"quillbrook/v1/x"),
        ("/quillbrook%2Fv1", b"quillbrook/v1"),
        ("/quillbrook/v1?x=1", b"quillbrook/v1"),
    )
])
def test_gateway_prefix_is_not_answered_locally(rp, gateway, target, trimmed):
    server = rp.shared(*ARGS, gateway, env=RELEASE)
    mark = server.mark()
    with Conn.plain(server.plain_port) as conn:
        conn.send(get(target, extra=b"Connection: close\r\n"))
        try:
            answer = conn.read_until_close()
        except TimeoutError:
            answer = conn.buf
    assert not_found_body(b"") not in answer
    assert server.wait_for(r"^[^\n]*\n", since=mark).group(0).encode() == trimmed + b"\n"
    assert server.alive()
