"""Static answers from the working directory: serving paths and redirects, index files,
listings, error answers, and the files that no request path may reach."""

import os
from email.utils import formatdate
from pathlib import Path

import pytest

import upstreams
from server import ACCESS_LINE, ARGS
from wire import Conn, assert_static_error, get, unframed_names

RELEASE = {"RP_MODE": "release"}
HTML = "text/html; charset=utf-8"

NOTES = b"hello notes\n"
SECRET = b"TOP SECRET above the served directory\n"
SHARED = b"placed outside by the operator\n"
DOCS_INDEX = b"<p>docs index</p>\n"
INDEX_MTIME = 1_500_000_000
LIST_MTIME_NS = 1_600_000_000_750_000_000  # fraction of a second on purpose
LIST_DATE = "Sun, 13 Sep 2020 12:26:40 GMT"

LIST_NAMES = ("b", "A", "a b", "c?d", "x:y", "&")
LIST_HTML = (b'<pre>\n'
             b'<a href="&">&amp;</a>\n'
             b'<a href="A">A</a>\n'
             b'<a href="a%20b">a b</a>\n'
             b'<a href="b">b</a>\n'
             b'<a href="c%3Fd">c?d</a>\n'
             b'<a href="sub/">sub/</a>\n'
             b'<a href="./x:y">x:y</a>\n'
             b'</pre>\n')

ODD_NAMES = ("*", "#x", "100%", "q\"t'", "<i>", "é", "-._~$+,;=@", "n\nl")
ODD_HTML = ('<pre>\n'
            '<a href="%23x">#x</a>\n'
            '<a href="*">*</a>\n'
            '<a href="-._~$+,;=@">-._~$+,;=@</a>\n'
            '<a href="100%25">100%</a>\n'
            '<a href="%3Ci%3E">&lt;i&gt;</a>\n'
            '<a href="./d:x/">d:x/</a>\n'
            '<a href="n%0Al">n\nl</a>\n'
            '<a href="q%22t%27">q&#34;t&#39;</a>\n'
            '<a href="%C3%A9">é</a>\n'
            '</pre>\n').encode()


def build_tree(base: Path) -> Path:
    """The served directory `www` and, beside it, files that must stay out of reach."""
    (base / "secret.txt").write_bytes(SECRET)
    (base / "outside").mkdir()
    (base / "outside" / "shared.txt").write_bytes(SHARED)
    www = base / "www"
    www.mkdir()
    (www / "notes.txt").write_bytes(NOTES)
    for directory in ("docs", "a", "a b", "é", "list/sub", "odd/d:x", "misc/real", "keydir",
                      "linkidx", "quillbrook/v1"):
        (www / directory).mkdir(parents=True)
    (www / "docs" / "index.html").write_bytes(DOCS_INDEX)
    os.utime(www / "docs" / "index.html", (INDEX_MTIME, INDEX_MTIME))
    (www / "a" / "b.txt").write_bytes(b"bee\n")
    (www / "quillbrook" / "v1" / "notes.txt").write_bytes(b"local copy\n")
    for name in LIST_NAMES:
        (www / "list" / name).write_bytes(name.encode())
    os.utime(www / "list", ns=(LIST_MTIME_NS, LIST_MTIME_NS))
    for name in ODD_NAMES:
        (www / "odd" / name).write_bytes(b"odd")
    (www / "misc" / ".hidden").write_bytes(b"hidden")
    os.symlink("../docs", www / "misc" / "linkdir")
    os.symlink("nowhere", www / "misc" / "broken")
    os.symlink("../key.pem", www / "keydir" / "index.html")
    os.symlink("../notes.txt", www / "linkidx" / "index.html")
    os.symlink("key.pem", www / "keylink.pem")
    os.symlink(www / "key.pem", www / "keyabs.pem")
    os.symlink(".", www / "self")
    os.symlink("../outside/shared.txt", www / "ext.txt")
    return www


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    return build_tree(tmp_path_factory.mktemp("static-files"))


@pytest.fixture(scope="module")
def gateway():
    up = upstreams.Upstream(upstreams.fixed(upstreams.answer(body=b"from the gateway")))
    yield up
    up.stop()


@pytest.fixture
def server(rp, tree, gateway):
    return rp.shared(*ARGS, "-root=x", f"-gateway={gateway.address}", env=RELEASE, cwd=tree)


def ask(server, target, method=b"GET", extra=b"", tls=False):
    """One request on a fresh connection, without waiting for the server's log lines."""
    conn = Conn.tls() if tls else Conn.plain(server.plain_port)
    with conn:
        conn.send(get(target, method=method, extra=extra))
        return conn.read_response(head_only=method == b"HEAD")


def http_date(seconds: int) -> str:
    return formatdate(seconds, usegmt=True)


@pytest.mark.parametrize("method, target, location", [
    (b"GET", "/index.html", "./"),
    (b"GET", "/index.html?", "./"),
    (b"GET", "/docs/index.html?x=1", "./?x=1"),
    (b"GET", "/docs/index.html?a=%20b&c", "./?a=%20b&c"),
    (b"GET", "/nothere/index.html", "./"),
    (b"GET", "/docs", "docs/"),
    (b"GET", "/docs?q=1", "docs/?q=1"),
    (b"GET", "/docs?", "docs/"),
    (b"GET", "//docs", "docs/"),
    (b"GET", "/a/../docs", "docs/"),
    (b"GET", "/docs/.", "./"),
    (b"GET", "/docs/..", "../"),
    (b"GET", "/a%20b", "a b/"),
    (b"GET", "/%C3%A9", "é/"),
    (b"GET", "/misc/linkdir", "linkdir/"),
    (b"GET", "/a/b.txt/", "../b.txt"),
    (b"GET", "/a/b.txt//", "../b.txt"),
    (b"GET", "/a/b.txt/?q=%2F", "../b.txt?q=%2F"),
    (b"POST", "/docs", "docs/"),
    (b"DELETE", "/notes.txt/", "../notes.txt"),
    (b"HEAD", "/docs", "docs/"),
])
def test_redirect_to_canonical_form(server, method, target, location):
    resp = ask(server, target, method)
    assert resp.status_line == b"HTTP/1.1 301 Moved Permanently"
    assert resp.header("Location").encode("latin-1") == location.encode()
    assert unframed_names(resp) == {"location", "date"}
    assert resp.body == b""


@pytest.mark.parametrize("target, body, mtime", [
    ("/docs/", DOCS_INDEX, INDEX_MTIME),
    ("/docs/?x=1", DOCS_INDEX, INDEX_MTIME),
    ("//docs//", DOCS_INDEX, INDEX_MTIME),
    ("/a/b.txt/.", b"bee\n", None),
    ("/linkidx/", NOTES, None),
])
def test_index_file_and_dotted_names(server, tree, target, body, mtime):
    resp = ask(server, target)
    assert resp.status == 200
    assert resp.body == body
    if mtime is not None:
        assert resp.header("Last-Modified") == http_date(mtime)
    if target.endswith("/"):
        # The index file's type comes from its own name, whatever the link points at.
        assert resp.header("Content-Type") == HTML


def test_root_serves_index_file_or_listing(server, tree):
    listing = ask(server, "/")
    assert listing.status == 200
    assert listing.header("Content-Type") == HTML
    assert listing.body.startswith(b"<pre>\n") and listing.body.endswith(b"</pre>\n")
    for line in (b'<a href="cert.pem">cert.pem</a>\n', b'<a href="key.pem">key.pem</a>\n',
                 b'<a href="docs/">docs/</a>\n', b'<a href="keylink.pem">keylink.pem</a>\n'):
        assert line in listing.body

    index = tree / "index.html"
    index.write_bytes(b"<h1>root</h1>\n")
    os.utime(index, (INDEX_MTIME, INDEX_MTIME))
    try:
        page = ask(server, "/")
        redirect = ask(server, "/index.html")
    finally:
        index.unlink()
    assert page.status == 200 and page.body == b"<h1>root</h1>\n"
    assert page.header("Last-Modified") == http_date(INDEX_MTIME)
    assert page.header("Content-Type") == HTML
    assert (redirect.status, redirect.header("Location")) == (301, "./")


@pytest.mark.parametrize("target, body", [
    ("/list/", LIST_HTML),
    ("/odd/", ODD_HTML),
    ("/misc/", b'<pre>\n<a href=".hidden">.hidden</a>\n<a href="broken">broken</a>\n'
               b'<a href="linkdir">linkdir</a>\n<a href="real/">real/</a>\n</pre>\n'),
    ("/keydir/", b'<pre>\n<a href="index.html">index.html</a>\n</pre>\n'),
])
def test_listing_is_exact(server, target, body):
    resp = ask(server, target)
    assert resp.status_line == b"HTTP/1.1 200 OK"
    assert resp.header("Content-Type") == HTML
    assert unframed_names(resp) == {"content-type", "last-modified", "date"}
    assert resp.body == body


@pytest.mark.parametrize("method, extra, status", [
    (b"GET", f"If-Modified-Since: {LIST_DATE}", 304),
    (b"HEAD", f"If-Modified-Since: {LIST_DATE}", 304),
    (b"GET", "If-Modified-Since: Sunday, 13-Sep-20 12:26:40 GMT", 304),
    (b"GET", "If-Modified-Since: Sun Sep 13 12:26:40 2020", 304),
    (b"GET", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", 304),
    (b"GET", f"If-None-Match: \"x\"\r\nIf-Modified-Since: {LIST_DATE}", 304),
    (b"GET", "If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT", 200),
    (b"HEAD", "If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT", 200),
    (b"GET", "If-Modified-Since: yesterday", 200),
    (b"POST", f"If-Modified-Since: {LIST_DATE}", 200),
    (b"GET", "If-None-Match: *", 200),
    (b"GET", "If-Match: \"x\"", 200),
    (b"GET", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 200),
    (b"GET", "Range: bytes=0-3", 200),
])
def test_listing_conditions(server, method, extra, status):
    resp = ask(server, "/list/", method, extra.encode() + b"\r\n")
    assert resp.status == status
    if status == 304:
        assert unframed_names(resp) == {"date"}
        assert resp.body == b""
    else:
        assert resp.header("Last-Modified") == LIST_DATE
        assert resp.header("Accept-Ranges") is None
        assert resp.body == (b"" if method == b"HEAD" else LIST_HTML)


@pytest.mark.parametrize("method, target", [
    (b"GET", "/missing.txt"),
    (b"GET", "/notes.txt/x"),
    (b"GET", "/a/b.txt/c/d/"),
    (b"GET", "/list/sub/missing/"),
    (b"GET", "/misc/broken"),
    (b"POST", "/missing.txt"),
    (b"HEAD", "/missing.txt"),
])
def test_missing_file_answer(server, method, target):
    resp = ask(server, target, method)
    assert resp.status_line == b"HTTP/1.1 404 Not Found"
    assert_static_error(resp, 404, b"404 page not found", head_only=method == b"HEAD")


def secret_targets(tree: Path) -> list:
    parent = str(tree.parent).encode()
    return [
        (b"/../secret.txt", 404),
        (b"/../../../secret.txt", 404),
        (b"/%2e%2e/secret.txt", 404),
        (b"/%2E%2E%2Fsecret.txt", 404),
        (b"/..%2Fsecret.txt", 404),
        (b"/.%2e/secret.txt", 404),
        (b"//../secret.txt", 404),
        (b"/%2F..%2F..%2Fsecret.txt", 404),
        (b"/docs/../../secret.txt", 404),
        (b"/docs/%2e%2e/%2e%2e/secret.txt", 404),
        (b"/self/../secret.txt", 404),
        (b"/self/%2e%2e/secret.txt", 404),
        (b"/misc/linkdir/../../secret.txt", 404),
        (b"/..\\secret.txt", 404),
        (b"/..%5Csecret.txt", 404),
        (b"/%5C..%5C..%5Csecret.txt", 404),
        (b"/" + b"../" * 2000 + b"secret.txt", 404),
        (b"/" + parent + b"/secret.txt", 404),
        (b"//" + parent + b"/secret.txt", 404),
        (b"/%2F" + parent.replace(b"/", b"%2F") + b"%2Fsecret.txt", 404),
        (b"http://x/../secret.txt", 404),
        (b"/../secret.txt%00", 500),
        (b"/%00../secret.txt", 500),
        (b"/notes.txt%00", 500),
    ]


def test_nothing_above_the_served_directory_is_reachable(server, tree):
    for target, status in secret_targets(tree):
        resp = ask(server, target)
        assert SECRET not in resp.body and NOTES not in resp.body, target
        assert resp.status == status, target
        text = b"404 page not found" if status == 404 else b"500 Internal Server Error"
        assert_static_error(resp, status, text)


@pytest.mark.parametrize("target, status", [
    ("/" + "a" * 255, 404),
    ("/" + "a" * 256, 500),
    ("/notes.txt/" + "a" * 300, 404),
    ("/" + "x/" * 2100 + "y", 500),
    ("/notes.txt/" + "x/" * 2100 + "y", 404),
], ids=["element of 255", "element of 256", "long element behind a file",
        "path over 4096", "long path behind a file"])
def test_overlong_names(server, target, status):
    text = b"404 page not found" if status == 404 else b"500 Internal Server Error"
    assert_static_error(ask(server, target), status, text)


KEY_TARGETS = ["/key.pem", "//key.pem", "/./key.pem", "/x/../key.pem", "/docs/../key.pem",
               "/%6Bey.pem", "/key.pem?x=1", "/key.pem/", "/key.pem//", "/key.pem/.",
               "/self/key.pem", "/self/self/../key.pem", "/keylink.pem", "/keyabs.pem"]


KEY_CASES = [(target, b"GET", b"", False) for target in KEY_TARGETS] + [
    ("/key.pem", b"GET", b"Range: bytes=0-10\r\n", False),
    ("/key.pem", b"GET", b"If-None-Match: *\r\n", False),
    ("/key.pem", b"POST", b"", False),
    ("/key.pem", b"HEAD", b"", False),
    ("/key.pem", b"GET", b"", True),
]


def test_key_file_is_answered_as_missing(server, tree):
    assert b"PRIVATE KEY" in (tree / "key.pem").read_bytes()
    for target, method, extra, tls in KEY_CASES:
        case = (target, method, extra, tls)
        missing = ask(server, "/no-such-file", method, extra, tls)
        resp = ask(server, target, method, extra, tls)
        assert b"PRIVATE KEY" not in resp.body, case
        assert (resp.status_line, resp.body) == (missing.status_line, missing.body), case
        assert ([h for h in resp.headers if h[0] != "Date"]
                == [h for h in missing.headers if h[0] != "Date"]), case
        assert_static_error(resp, 404, b"404 page not found", head_only=method == b"HEAD")


def test_key_file_by_hard_link_and_after_replacement(server, tree):
    hard = tree / "keyhard.pem"
    os.link(tree / "key.pem", hard)
    try:
        assert_static_error(ask(server, "/keyhard.pem"), 404, b"404 page not found")
    finally:
        hard.unlink()
    # The key file is whatever key.pem names now, not what it named at start-up.
    key, saved = tree / "key.pem", tree / "key.pem.saved"
    key.rename(saved)
    try:
        key.write_bytes(b"-----BEGIN PRIVATE KEY-----\nreplacement\n")
        assert_static_error(ask(server, "/key.pem"), 404, b"404 page not found")
        assert_static_error(ask(server, "/keylink.pem"), 404, b"404 page not found")
        # The file it named before is an ordinary file now.
        assert ask(server, "/key.pem.saved").status == 200
    finally:
        saved.replace(key)


def test_operator_link_out_of_the_tree_is_served(server):
    resp = ask(server, "/ext.txt")
    assert (resp.status, resp.body) == (200, SHARED)


@pytest.mark.parametrize("target, path_line, quoted, status", [
    ("//x/../notes.txt", b"x/../notes.txt", '"//x/../notes.txt"', "200"),
    ("/%2e%2e/notes.txt", b"../notes.txt", '"/../notes.txt"', "200"),
    ("///docs?q=1", b"docs", '"///docs?q=1"', "301"),
    ("/list/", b"list/", '"/list/"', "200"),
    ("/missing%20file", b"missing file", '"/missing file"', "404"),
])
def test_path_line_and_access_line_show_the_path_as_received(server, target, path_line,
                                                             quoted, status):
    server.before_marker(server.mark())  # lets the lines of earlier requests come out first
    _, out = server.ask(get(target))
    assert out.startswith(path_line + b"\n"), out
    rest = out[len(path_line) + 1:].decode()
    lines = list(ACCESS_LINE.finditer(rest))
    assert len(lines) == 1 and lines[0].group(0) == rest, out
    assert (lines[0]["path"], lines[0]["status"]) == (quoted, status)


@pytest.mark.parametrize("target", ["/quillbrook/v1/notes.txt", "//quillbrook/v1/notes.txt"])
def test_gateway_prefix_goes_to_the_gateway(server, gateway, target):
    seen = len(gateway.requests)
    resp = ask(server, target)
    assert (resp.status, resp.body) == (200, b"from the gateway")
    assert gateway.wait_requests(seen + 1)[seen].target == target.encode()


def test_prefix_lookalike_is_served_locally(server, gateway):
    seen = len(gateway.requests)
    resp = ask(server, "/quillbrook/")
    assert resp.body == b'<pre>\n<a href="v1/">v1/</a>\n</pre>\n'
    assert len(gateway.requests) == seen
