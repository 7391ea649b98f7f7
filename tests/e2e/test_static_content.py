"""File content answers: Last-Modified, preconditions, content types, byte ranges and the
methods, checked byte for byte on raw sockets and with curl."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from server import ARGS
from wire import Conn, assert_static_error, get, unframed_names

RELEASE = {"RP_MODE": "release"}
TEN = b"0123456789"
MTIME_NS = 1_600_000_000_500_000_000  # half a second: dates compare in whole seconds
LAST_MODIFIED = "Sun, 13 Sep 2020 12:26:40 GMT"
RFC850 = "Sunday, 13-Sep-20 12:26:40 GMT"
ASCTIME = "Sun Sep 13 12:26:40 2020"
SECOND_BEFORE = "Sun, 13 Sep 2020 12:26:39 GMT"
SECOND_AFTER = "Sun, 13 Sep 2020 12:26:41 GMT"
PAST = "Sun, 06 Nov 1994 08:49:37 GMT"
FUTURE = "Fri, 01 Jan 2100 00:00:00 GMT"
TEXT = "text/plain; charset=utf-8"

BUILT_IN_TYPES = {
    ".css": "text/css; charset=utf-8", ".gif": "image/gif",
    ".htm": "text/html; charset=utf-8", ".html": "text/html; charset=utf-8",
    ".jpeg": "image/jpeg", ".jpg": "image/jpeg", ".js": "text/javascript; charset=utf-8",
    ".json": "application/json", ".mjs": "text/javascript; charset=utf-8",
    ".pdf": "application/pdf", ".png": "image/png", ".svg": "image/svg+xml",
    ".wasm": "application/wasm", ".webp": "image/webp", ".xml": "text/xml; charset=utf-8",
}
SYSTEM_TYPE_FILES = ("/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types")
TOKEN = r"[!#$%&'*+.^_`|~0-9A-Za-z-]+"
MEDIA_TYPE = re.compile(TOKEN + "/" + TOKEN)
PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 8

# Files whose extension no table holds, so their type comes from their first bytes.
SNIFFED = {
    "page.rpq1": (b"  <HTML><body>hi", "text/html; charset=utf-8"),
    "image.rpq2": (PNG, "image/png"),
    "blob.rpq3": (b"ab\x00cd", "application/octet-stream"),
    "feed.rpq4": (b"\n<?xml version='1.0'?><a/>", "text/xml; charset=utf-8"),
    "README": (b"plain words\n", TEXT),
    "empty.rpq5": (b"", TEXT),
    "late-nul.rpq6": (b"a" * 549 + b"\x00" + b"a" * 50, TEXT),
    "early-nul.rpq7": (b"a" * 500 + b"\x00" + b"a" * 99, "application/octet-stream"),
}
TYPED = ("style.css", "APP.JS", "page.html", "Upper.HTML", "data.json", "a.gif", "a.jpg",
         "a.jpeg", "a.htm", "a.mjs", "doc.pdf", "pic.png", "mod.wasm", "img.webp", "x.xml",
         "x.svg", "notes.txt")


def system_type_table() -> dict:
    """The extension table as the server builds it: built-in entries, then the system files."""
    table = dict(BUILT_IN_TYPES)
    for name in SYSTEM_TYPE_FILES:
        try:
            lines = Path(name).read_text(encoding="utf-8", errors="replace").splitlines()
        except OSError:
            continue
        for fields in (line.split() for line in lines):
            if len(fields) < 2 or fields[0].startswith("#") or not MEDIA_TYPE.fullmatch(fields[0]):
                continue
            media = fields[0]
            if media.startswith("text/"):
                media = media.lower() + "; charset=utf-8"
            for ext in fields[1:]:
                if ext.startswith("#"):
                    break
                table["." + ext] = table["." + ext.lower()] = media
    return table


def expected_type(name: str):
    table = system_type_table()
    ext = name[name.rfind("."):] if "." in name else ""
    return table.get(ext) or table.get(ext.lower())


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    www = tmp_path_factory.mktemp("static-content")
    for name in TYPED:
        (www / name).write_bytes(PNG if name == "pic.png" else b"typed " + name.encode())
    for name, (content, _) in SNIFFED.items():
        (www / name).write_bytes(content)
    (www / "ten.txt").write_bytes(TEN)
    os.utime(www / "ten.txt", ns=(MTIME_NS, MTIME_NS))
    (www / "epoch.txt").write_bytes(b"epoch\n")
    os.utime(www / "epoch.txt", (0, 0))
    return www


@pytest.fixture
def server(rp, tree):
    return rp.shared(*ARGS, "-root=x", env=RELEASE, cwd=tree)


def ask(server, target="/ten.txt", method=b"GET", extra="", tls=False):
    """One request on a fresh connection; `extra` holds header lines separated by CRLF."""
    head = b"".join(line.encode("latin-1") + b"\r\n" for line in extra.split("\r\n") if line)
    conn = Conn.tls() if tls else Conn.plain(server.plain_port)
    with conn:
        conn.send(get(target, method=method, extra=head))
        return conn.read_response(head_only=method == b"HEAD")


def assert_whole_ten(resp, method=b"GET"):
    assert resp.status_line == b"HTTP/1.1 200 OK"
    assert resp.header_names() == {
        "accept-ranges", "content-length", "content-type", "last-modified", "date"}
    assert resp.header("Accept-Ranges") == "bytes"
    assert resp.header("Content-Length") == "10"
    assert resp.header("Content-Type") == TEXT
    assert resp.header("Last-Modified") == LAST_MODIFIED
    assert resp.body == (b"" if method == b"HEAD" else TEN)


def test_whole_file(server):
    assert_whole_ten(ask(server))


@pytest.mark.parametrize("method", [b"POST", b"PUT", b"DELETE", b"PATCH", b"OPTIONS"])
def test_other_methods_get_the_file(server, method):
    assert_whole_ten(ask(server, method=method), method)


def test_head_matches_get_and_keeps_the_connection(server):
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/ten.txt", method=b"HEAD") + get("/ten.txt"))
        head = conn.read_response(head_only=True)
        full = conn.read_response()
        conn.send(get("/ten.txt", method=b"HEAD", extra=b"Range: bytes=0-1,5-6\r\n")
                  + get("/ten.txt", extra=b"Range: bytes=2-3\r\n"))
        ranged_head = conn.read_response(head_only=True)
        ranged = conn.read_response()
    assert_whole_ten(head, b"HEAD")
    assert_whole_ten(full)
    assert ranged_head.status == 206
    assert ranged_head.header("Content-Type").startswith("multipart/byteranges; boundary=")
    assert (ranged.status, ranged.body) == (206, b"23")


def test_request_body_is_skipped_on_keep_alive(server):
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/ten.txt", method=b"POST", extra=b"Content-Length: 5\r\n") + b"hello"
                  + get("/notes.txt"))
        first = conn.read_response()
        second = conn.read_response()
    assert_whole_ten(first)
    assert (second.status, second.body) == (200, b"typed notes.txt")


def test_epoch_modification_time_sends_no_last_modified(server):
    for extra in (f"If-Modified-Since: {FUTURE}", f"If-Unmodified-Since: {PAST}"):
        resp = ask(server, "/epoch.txt", extra=extra)
        assert (resp.status, resp.body) == (200, b"epoch\n"), extra
        assert resp.header("Last-Modified") is None


@pytest.mark.parametrize("name, method, extra, status", [
    ("if-match star", b"GET", "If-Match: *", 200),
    ("if-match star after a tag", b"GET", 'If-Match: W/"a", *', 200),
    ("if-match empty", b"GET", "If-Match: ", 200),
    ("if-match tag", b"GET", 'If-Match: "abc"', 412),
    ("if-match weak tag", b"POST", 'If-Match: W/"abc"', 412),
    ("if-match malformed", b"GET", "If-Match: abc", 412),
    ("if-match tag beats if-modified-since", b"GET",
     f'If-Match: "x"\r\nIf-Modified-Since: {LAST_MODIFIED}', 412),
    ("unmodified-since past", b"GET", f"If-Unmodified-Since: {PAST}", 412),
    ("unmodified-since past rfc850", b"GET",
     "If-Unmodified-Since: Sunday, 06-Nov-94 08:49:37 GMT", 412),
    ("unmodified-since past asctime", b"GET", "If-Unmodified-Since: Sun Nov  6 08:49:37 1994",
     412),
    ("unmodified-since a second before", b"HEAD", f"If-Unmodified-Since: {SECOND_BEFORE}", 412),
    ("unmodified-since past on post", b"POST", f"If-Unmodified-Since: {PAST}", 412),
    ("unmodified-since equal", b"GET", f"If-Unmodified-Since: {LAST_MODIFIED}", 200),
    ("unmodified-since unreadable", b"GET", "If-Unmodified-Since: soon", 200),
    ("unmodified-since under if-match star", b"GET",
     f"If-Match: *\r\nIf-Unmodified-Since: {PAST}", 200),
    ("none-match star get", b"GET", "If-None-Match: *", 304),
    ("none-match star head", b"HEAD", "If-None-Match: *", 304),
    ("none-match star post", b"POST", "If-None-Match: *", 412),
    ("none-match star put", b"PUT", "If-None-Match: *", 412),
    ("none-match star delete", b"DELETE", "If-None-Match: *", 412),
    ("none-match tag hides modified-since", b"GET",
     f'If-None-Match: "x"\r\nIf-Modified-Since: {LAST_MODIFIED}', 200),
    ("none-match malformed hides modified-since", b"GET",
     f"If-None-Match: x\r\nIf-Modified-Since: {LAST_MODIFIED}", 200),
    ("none-match empty", b"GET", f"If-None-Match: \r\nIf-Modified-Since: {LAST_MODIFIED}", 304),
    ("none-match first value counts", b"GET", 'If-None-Match: "x"\r\nIf-None-Match: *', 200),
    ("none-match first value star", b"GET", 'If-None-Match: *\r\nIf-None-Match: "x"', 304),
    ("modified-since equal", b"GET", f"If-Modified-Since: {LAST_MODIFIED}", 304),
    ("modified-since equal head", b"HEAD", f"If-Modified-Since: {LAST_MODIFIED}", 304),
    ("modified-since rfc850", b"GET", f"If-Modified-Since: {RFC850}", 304),
    ("modified-since asctime", b"GET", f"If-Modified-Since: {ASCTIME}", 304),
    ("modified-since future", b"GET", f"If-Modified-Since: {FUTURE}", 304),
    ("modified-since a second before", b"GET", f"If-Modified-Since: {SECOND_BEFORE}", 200),
    ("modified-since unreadable", b"GET", "If-Modified-Since: 2020-09-13", 200),
    ("modified-since on post", b"POST", f"If-Modified-Since: {LAST_MODIFIED}", 200),
    ("modified-since first value counts", b"GET",
     f"If-Modified-Since: never\r\nIf-Modified-Since: {LAST_MODIFIED}", 200),
])
def test_preconditions(server, name, method, extra, status):
    resp = ask(server, method=method, extra=extra)
    if status == 200:
        assert_whole_ten(resp, method)
    elif status == 304:
        assert resp.status_line == b"HTTP/1.1 304 Not Modified"
        assert unframed_names(resp) == {"last-modified", "date"}
        assert resp.header("Content-Length") is None
        assert resp.header("Last-Modified") == LAST_MODIFIED
    else:
        assert resp.status_line == b"HTTP/1.1 412 Precondition Failed"
        assert unframed_names(resp) == {"last-modified", "date"}
        assert resp.body == b""


@pytest.mark.parametrize("name", TYPED)
def test_content_type_from_the_extension(server, name):
    expected = expected_type(name)
    assert expected is not None, f"no type for {name} in the built-in or system tables"
    resp = ask(server, "/" + name)
    assert resp.status == 200
    assert resp.header("Content-Type") == expected
    assert resp.body == (PNG if name == "pic.png" else b"typed " + name.encode())


@pytest.mark.parametrize("name", SNIFFED)
def test_content_type_from_the_content(server, name):
    content, sniffed = SNIFFED[name]
    assert expected_type(name) is None, f"a type table knows {name}; pick another name"
    resp = ask(server, "/" + name)
    assert (resp.status, resp.header("Content-Type")) == (200, sniffed)
    assert resp.header("Content-Length") == str(len(content))
    assert resp.body == content


@pytest.mark.parametrize("value, first, last", [
    ("bytes=0-0", 0, 0),
    ("bytes=-3", 7, 9),
    ("bytes=-20", 0, 9),
    ("bytes=5-", 5, 9),
    ("bytes=5-100", 5, 9),
    ("bytes=9-9", 9, 9),
    ("bytes= 2 - 4 ", 2, 4),
    ("bytes=+2-+4", 2, 4),
    ("bytes=10-,0-1", 0, 1),
    ("bytes=,3-3,", 3, 3),
    ("bytes=0-1,20-30", 0, 1),
])
def test_single_range(server, value, first, last):
    for method in (b"GET", b"HEAD"):
        resp = ask(server, method=method, extra=f"Range: {value}")
        assert resp.status_line == b"HTTP/1.1 206 Partial Content"
        assert resp.header("Content-Range") == f"bytes {first}-{last}/10"
        assert resp.header("Content-Length") == str(last - first + 1)
        assert resp.header("Content-Type") == TEXT
        assert resp.header("Accept-Ranges") == "bytes"
        assert resp.header("Last-Modified") == LAST_MODIFIED
        assert resp.body == (b"" if method == b"HEAD" else TEN[first:last + 1])


@pytest.mark.parametrize("value, text", [
    ("bytes=10-", "invalid range: failed to overlap"),
    ("bytes=10-20,30-", "invalid range: failed to overlap"),
    ("bytes=9223372036854775807-", "invalid range: failed to overlap"),
    ("bytes=3-1", "invalid range"),
    ("bytes=x-1", "invalid range"),
    ("bytes=--5", "invalid range"),
    ("bytes=-", "invalid range"),
    ("bytes=5", "invalid range"),
    ("bytes=0-1,3-1", "invalid range"),
    ("bytes=10-,x", "invalid range"),
    ("bytes=0-99999999999999999999", "invalid range"),
    ("items=0-1", "invalid range"),
    ("Bytes=0-1", "invalid range"),
])
def test_unsatisfiable_range(server, value, text):
    resp = ask(server, extra=f"Range: {value}")
    overlap = text.endswith("overlap")
    extra = ("Last-Modified", "Content-Range") if overlap else ("Last-Modified",)
    assert_static_error(resp, 416, text.encode(), extra=extra)
    assert resp.header("Last-Modified") == LAST_MODIFIED
    assert resp.header("Content-Range") == ("bytes */10" if overlap else None)


@pytest.mark.parametrize("value", ["bytes=", "bytes=,", "bytes=0-9,0-9", "bytes=0-5,3-9",
                                   "bytes=0-,-1"])
def test_range_that_gives_the_whole_file(server, value):
    assert_whole_ten(ask(server, extra=f"Range: {value}"))


def multipart_body(boundary: bytes, ranges) -> bytes:
    out = b""
    for i, (first, last) in enumerate(ranges):
        out += (b"\r\n" if i else b"") + b"--" + boundary + b"\r\n"
        out += b"Content-Range: bytes %d-%d/10\r\n" % (first, last)
        out += b"Content-Type: " + TEXT.encode() + b"\r\n\r\n" + TEN[first:last + 1]
    return out + b"\r\n--" + boundary + b"--\r\n"


@pytest.mark.parametrize("value, ranges", [
    ("bytes=0-4,5-9", [(0, 4), (5, 9)]),
    ("bytes=-1,0-0", [(9, 9), (0, 0)]),
    ("bytes=5-5,1-2,5-5", [(5, 5), (1, 2), (5, 5)]),
    ("bytes=0-1,,3-4", [(0, 1), (3, 4)]),
    ("bytes=0-1, 20-30, 8-", [(0, 1), (8, 9)]),
])
def test_multipart_ranges(server, value, ranges):
    boundaries = set()
    for _ in range(2):
        resp = ask(server, extra=f"Range: {value}")
        assert resp.status_line == b"HTTP/1.1 206 Partial Content"
        match = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})",
                             resp.header("Content-Type"))
        assert match, resp.header("Content-Type")
        boundary = match[1].encode()
        boundaries.add(boundary)
        assert resp.body == multipart_body(boundary, ranges)
        assert resp.header("Content-Length") == str(len(resp.body))
        assert resp.header("Content-Range") is None
        assert resp.header("Last-Modified") == LAST_MODIFIED
    assert len(boundaries) == 2


@pytest.mark.parametrize("method, if_range, status", [
    (b"GET", '"tag"', 200),
    (b"GET", 'W/"tag"', 200),
    (b"GET", LAST_MODIFIED, 206),
    (b"HEAD", LAST_MODIFIED, 206),
    (b"GET", RFC850, 206),
    (b"GET", SECOND_AFTER, 200),
    (b"GET", "someday", 200),
    (b"POST", '"tag"', 206),
])
def test_if_range(server, method, if_range, status):
    resp = ask(server, method=method, extra=f"Range: bytes=1-2\r\nIf-Range: {if_range}")
    if status == 200:
        assert_whole_ten(resp, method)
    else:
        assert (resp.status, resp.header("Content-Range")) == (206, "bytes 1-2/10")
        assert resp.body == (b"" if method == b"HEAD" else b"12")


def curl(server, *args, tls=False) -> bytes:
    base = "https://127.0.0.1" if tls else f"http://127.0.0.1:{server.plain_port}"
    done = subprocess.run(["curl", "-sS", "--noproxy", "*", "--http1.1", "-k", "--max-time", "5",
                           *args[:-1], base + args[-1]], capture_output=True, check=True)
    return done.stdout


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_with_curl(server, tls):
    assert curl(server, "-r", "2-5", "/ten.txt", tls=tls) == b"2345"
    assert curl(server, "-r", "-4", "/ten.txt", tls=tls) == b"6789"
    code = ["-o", "/dev/null", "-w", "%{http_code}"]
    assert curl(server, *code, "-z", LAST_MODIFIED, "/ten.txt", tls=tls) == b"304"
    assert curl(server, *code, "-z", SECOND_BEFORE, "/ten.txt", tls=tls) == b"200"
    assert curl(server, *code, "-z", "-" + PAST, "/ten.txt", tls=tls) == b"412"
    head = curl(server, "-I", "/ten.txt", tls=tls).decode()
    assert head.startswith("HTTP/1.1 200 OK\r\n")
    for line in ("Accept-Ranges: bytes", "Content-Length: 10", f"Content-Type: {TEXT}",
                 f"Last-Modified: {LAST_MODIFIED}"):
        assert f"\r\n{line}\r\n" in head
    multipart = curl(server, "-r", "0-0,9-9", "/ten.txt", tls=tls)
    assert b"Content-Range: bytes 0-0/10\r\n" in multipart
    assert b"Content-Range: bytes 9-9/10\r\n" in multipart
