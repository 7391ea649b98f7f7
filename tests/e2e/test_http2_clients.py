"""Real HTTP/2 clients over TLS: curl, nghttp and a headless browser against static files,
listings, ranges, forwarding, event streams and trailers; and what ALPN chooses."""

import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import threading
import time
import tty
import zlib

import pytest

import upstreams
from h2wire import Client, serve_tree
from server import ACCESS_LINE
from wire import Conn, get, tls_context

TEN = b"0123456789"
URL = "https://127.0.0.1"
CLIENT_TIMEOUT = 20
LISTING = b'<pre>\n<a href="a.txt">a.txt</a>\n<a href="b%20c.txt">b c.txt</a>\n</pre>\n'
UPLOAD = os.urandom(256 * 1024)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("h2-clients")
    (root / "ten.txt").write_bytes(TEN)
    (root / "docs").mkdir()
    for name in ("a.txt", "b c.txt"):
        (root / "docs" / name).write_bytes(name.encode())
    (root / "upload.bin").write_bytes(UPLOAD)
    site = root / "site"
    site.mkdir()
    for name, content in SITE.items():
        (site / name).write_bytes(content)
    return root


@pytest.fixture
def server(rp, tree, board):
    return serve_tree(rp, tree, board)


def run(args, **kw) -> subprocess.CompletedProcess:
    done = subprocess.run(args, capture_output=True, timeout=CLIENT_TIMEOUT, **kw)
    assert done.returncode == 0, (args, done.stderr.decode(errors="replace")[-2000:])
    return done


def curl(path, *options, cwd=None):
    """Status, negotiated HTTP version and body of one curl request."""
    done = run(["curl", "-sSk", "--max-time", "10", *options, "-o", "-",
                "-w", "\n%{http_version} %{response_code}", URL + path], cwd=cwd)
    body, _, summary = done.stdout.rpartition(b"\n")
    version, status = summary.decode().split()
    return int(status), version, body


def nghttp(path, *options, cwd=None):
    """Status and body of one nghttp request, and its verbose frame log."""
    frames = run(["nghttp", "-nv", *options, URL + path], cwd=cwd).stdout.decode()
    body = run(["nghttp", *options, URL + path], cwd=cwd).stdout
    status = re.findall(r"recv \(stream_id=\d+\) :status: (\d+)", frames)
    assert len(status) == 1, frames
    return int(status[0]), frames, body


# --- Static files and forwarding, two clients -----------------------------------------------

@pytest.mark.parametrize("path, headers, status, body", [
    ("/ten.txt", [], 200, TEN),
    ("/docs/", [], 200, LISTING),
    ("/ten.txt", ["range: bytes=2-5"], 206, b"2345"),
    ("/missing.txt", [], 404, b"404 page not found\n"),
])
@pytest.mark.parametrize("client", ["curl", "nghttp"])
def test_static_answers(server, client, path, headers, status, body):
    if client == "curl":
        options = [opt for h in headers for opt in ("-H", h)]
        got_status, version, got_body = curl(path, "--http2", *options)
        assert version == "2"
    else:
        got_status, frames, got_body = nghttp(path, *(f"--header={h}" for h in headers))
        assert "END_STREAM" in frames
    assert (got_status, got_body) == (status, body)


def test_curl_head_over_http2(server):
    done = run(["curl", "-sSkI", "--http2", URL + "/ten.txt"])
    head = done.stdout.decode()
    assert re.match(r"HTTP/2 200 ?\r\n", head), head
    assert "content-length: 10\r\n" in head


@pytest.mark.parametrize("client", ["curl", "nghttp"])
def test_upload_is_forwarded_as_http1(server, board, tree, client):
    def answer(peer, req):
        peer.read_body(req, keep=True)
        peer.send(upstreams.answer(body=b"stored"))
    path = board.route(f"upload-{client}", answer)
    if client == "curl":
        status, _, body = curl(path, "--http2", "--data-binary", "@upload.bin", cwd=tree)
    else:
        status, _, body = nghttp(path, "--data=upload.bin", cwd=tree)
    assert (status, body) == (200, b"stored")
    up = board.requests_for(path)[0]
    assert up.request_line == b"POST %s HTTP/1.1" % path.encode()
    assert up.header("Host") == "127.0.0.1"
    assert up.body == UPLOAD


def test_access_log_line_for_an_http2_request(server):
    mark = server.mark()
    assert curl("/ten.txt?x=1", "--http2")[:2] == (200, "2")
    out = server.sync(mark, '"/ten.txt?x=1"').decode()
    assert out.startswith("ten.txt\n"), out
    line = ACCESS_LINE.search(out)
    assert (line["status"], line["client"], line["method"]) == \
        ("200", "127.0.0.1".rjust(15), "GET    ")


@pytest.mark.parametrize("path", ["/ten.txt", "/quillbrook/v1/h2load"])
def test_h2load_runs_many_streams_at_once(server, path):
    done = run(["h2load", "-n", "1000", "-c", "4", "-m", "50", URL + path])
    report = done.stdout.decode()
    assert "Application protocol: h2" in report, report
    assert "1000 succeeded, 0 failed, 0 errored, 0 timeout" in report, report
    assert "status codes: 1000 2xx" in report, report


# --- Event streams and trailers -------------------------------------------------------------

PIECES = [b"data: %d\n\n" % i for i in range(3)]


def event_stream(gates):
    """Sends each piece, then waits until the client has received it before the next one."""
    def handler(peer, req):
        peer.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        for piece, gate in zip(PIECES, gates):
            peer.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            if not gate.wait(upstreams.IO_TIMEOUT):
                raise AssertionError(f"the client never received {piece!r}")
        peer.send(b"0\r\n\r\n")
    return handler


def watch_process_output(args, gates):
    """Runs a client and opens each gate as its piece appears on the client's output, which
    is a terminal so that the client writes what it gets at once."""
    reader, writer = pty.openpty()
    tty.setraw(writer)
    with subprocess.Popen(args, stdout=writer, stderr=subprocess.DEVNULL) as proc:
        os.close(writer)
        seen = b""
        deadline = time.monotonic() + CLIENT_TIMEOUT
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([reader], [], [], 0.2)
                if not ready:
                    continue
                try:
                    chunk = os.read(reader, 65536)
                except OSError:  # The client has ended and closed its terminal.
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
                for piece, gate in zip(PIECES, gates):
                    if piece in seen:
                        gate.set()
        finally:
            proc.kill()
            os.close(reader)
    return seen


def watch_h2(path, gates):
    with Client() as client:
        sid = client.get(path)
        answer = client.answers[sid]
        for piece, gate in zip(PIECES, gates):
            client.wait(lambda: piece in answer.body, f"event {piece!r}")
            gate.set()
        return bytes(client.answer(sid).body)


EVENT_CLIENTS = {
    "curl": lambda url: ["curl", "-sSkN", "--http2", url],
    "nghttp": lambda url: ["nghttp", url],
}


@pytest.mark.parametrize("client", ["curl", "nghttp", "h2"])
def test_event_stream_pieces_arrive_one_by_one(server, board, client):
    gates = [threading.Event() for _ in PIECES]
    path = board.route(f"events-{client}", event_stream(gates))
    if client == "h2":
        seen = watch_h2(path, gates)
    else:
        seen = watch_process_output(EVENT_CLIENTS[client](URL + path), gates)
    assert seen == b"".join(PIECES)
    assert all(gate.is_set() for gate in gates)
    assert board.upstream.errors == []


def with_trailers(peer, req):
    peer.read_body(req)
    peer.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTrailer: X-Checksum\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n"
              + upstreams.chunked([b"body"], trailers=[b"X-Checksum: abc", b"X-Late: 1"]))


def test_trailers_reach_an_h2_client(server, board):
    path = board.route("trailers-h2", with_trailers)
    with Client() as client:
        answer = client.answer(client.get(path))
    assert answer.ended and bytes(answer.body) == b"body"
    assert set(answer.trailers) == {(b"x-checksum", b"abc"), (b"x-late", b"1")}


def test_trailers_reach_nghttp(server, board):
    path = board.route("trailers-nghttp", with_trailers)
    status, frames, body = nghttp(path)
    assert (status, body) == (200, b"body")
    tail = frames[frames.rindex("recv DATA frame"):]
    assert "x-checksum: abc" in tail and "x-late: 1" in tail, frames
    assert re.search(r"recv HEADERS frame <[^>]*flags=0x05", tail), frames


# --- ALPN -----------------------------------------------------------------------------------

@pytest.mark.parametrize("offered, chosen", [
    (["h2", "http/1.1"], "h2"),
    (["http/1.1", "h2"], "h2"),
    (["h2"], "h2"),
    (["http/1.1"], "http/1.1"),
    (["foo"], None),
    (None, None),
])
def test_alpn_chooses_the_protocol_spoken(server, offered, chosen):
    if chosen == "h2":
        with Client(alpn=offered) as client:
            assert bytes(client.answer(client.get("/ten.txt")).body) == TEN
        return
    with Conn.tls(tls_context(alpn=offered)) as conn:
        assert conn.sock.selected_alpn_protocol() == chosen
        resp = conn.request(get("/ten.txt"))
    assert (resp.status_line, resp.body) == (b"HTTP/1.1 200 OK", TEN)


@pytest.mark.parametrize("option, version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_curl_gets_the_version_it_asks_for(server, option, version):
    assert curl("/ten.txt", option) == (200, version, TEN)


# --- A browser ------------------------------------------------------------------------------

PAGE = b"""<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<link rel="icon" href="data:,">
<link rel="stylesheet" href="style.css">
</head>
<body>
<img src="pixel.png" alt="">
<pre id="out">waiting</pre>
<script src="app.js"></script>
<script>
window.addEventListener("load", function () {
  var entries = performance.getEntriesByType("navigation")
      .concat(performance.getEntriesByType("resource"));
  document.getElementById("out").textContent = JSON.stringify({
    protocols: entries.map(function (e) {
      return [e.name.split("/").pop(), e.nextHopProtocol];
    }),
    image: document.querySelector("img").naturalWidth,
    colour: getComputedStyle(document.body).backgroundColor,
    scripted: window.appRan === true
  });
});
</script>
</body>
</html>
"""


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


PIXEL = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
         + png_chunk(b"IDAT", zlib.compress(b"\x00\x28\xb4\x3c")) + png_chunk(b"IEND", b""))
SITE = {
    "page.html": PAGE,
    "style.css": b"body { background: rgb(32, 96, 160); }\n",
    "app.js": b"window.appRan = true;\n",
    "pixel.png": PIXEL,
}


def test_browser_loads_a_page_over_http2(server, tmp_path):
    browser = shutil.which("chromium")
    if browser is None:
        pytest.skip("chromium is not installed (scripts/install-deps.sh installs it)")
    mark = server.mark()
    home = tmp_path / "browser-home"
    home.mkdir()
    done = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={home}/data",
         "--no-first-run", "--no-proxy-server", "--disable-extensions",
         "--ignore-certificate-errors", "--virtual-time-budget=10000", "--dump-dom",
         URL + "/site/page.html"],
        env={"HOME": str(home), "PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
        capture_output=True, timeout=60, check=False)
    dom = done.stdout.decode(errors="replace")
    found = re.search(r'<pre id="out">(.*?)</pre>', dom, re.S)
    assert found and found[1] != "waiting", (dom[-2000:], done.stderr.decode()[-2000:])
    report = json.loads(found[1].replace("&quot;", '"'))
    assert sorted(map(tuple, report["protocols"])) == sorted((name, "h2") for name in SITE)
    assert report["image"] == 1
    assert report["colour"] == "rgb(32, 96, 160)"
    assert report["scripted"] is True
    for name in SITE:
        server.wait_access(f'"/site/{name}"', since=mark)
