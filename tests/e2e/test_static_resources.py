"""The static branch under load and change: large files over both listeners, files that
change while they are sent, permission failures of an unprivileged server, and descriptors
that must all come back."""

import hashlib
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from email.utils import formatdate
from pathlib import Path
from typing import NamedTuple

import pytest

import wire
from server import ARGS, BINARY, LOG_PREFIX
from wire import Conn, assert_static_error, get

RELEASE = {"RP_MODE": "release"}
BIG_SIZE = 64 << 20
CHANGING_SIZE = 32 << 20
SMALL = b"small file\n"
TEN = b"0123456789"
FUTURE = b"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"
NOBODY = 65534
SETPRIV = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
SLOW_READER_BUFFER = 16 << 10
TRANSFER_TIMEOUT = 60.0


def pattern(size: int) -> bytes:
    return random.Random(size).randbytes(size)


class Tree(NamedTuple):
    www: Path
    big_digest: str


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    www = tmp_path_factory.mktemp("static-resources")
    big = pattern(BIG_SIZE)
    (www / "big.bin").write_bytes(big)
    (www / "small.txt").write_bytes(SMALL)
    (www / "ten.txt").write_bytes(TEN)
    (www / "dir").mkdir()
    for name in ("one", "two", "three"):
        (www / "dir" / name).write_bytes(name.encode())
    yield Tree(www, hashlib.sha256(big).hexdigest())
    # Large files would pile up in the kept temporary folders of earlier sessions.
    for path in www.glob("*.bin"):
        path.unlink()


@pytest.fixture
def server(rp, tree):
    return rp.shared(*ARGS, "-root=x", env=RELEASE, cwd=tree.www)


def slow_reader(port: int, tls: bool) -> Conn:
    """A client with a small receive buffer, so the server cannot run far ahead of it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_READER_BUFFER)
    sock.settimeout(wire.IO_TIMEOUT)
    sock.connect((wire.HOST, wire.TLS_PORT if tls else port))
    if tls:
        sock = wire.tls_context().wrap_socket(sock, server_hostname="localhost")
    return Conn(sock)


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_big_file_is_byte_exact(server, tree, tls):
    digest = hashlib.sha256()
    with Conn.tls() if tls else Conn.plain(server.plain_port) as conn:
        conn.send(get("/big.bin"))
        head = conn.read_response(head_only=True)
        assert head.status == 200
        assert head.header("Content-Length") == str(BIG_SIZE)
        assert head.header("Content-Type") == "application/octet-stream"
        assert conn.stream(BIG_SIZE, digest.update, TRANSFER_TIMEOUT) == BIG_SIZE
        conn.send(get("/small.txt"))
        after = conn.read_response()
    assert digest.hexdigest() == tree.big_digest
    assert after.body == SMALL


def test_range_in_the_middle_of_a_big_file(server, tree):
    first, last = (BIG_SIZE // 2) - 12345, (BIG_SIZE // 2) + 987654
    with Conn.plain(server.plain_port) as conn:
        conn.send(get("/big.bin", extra=b"Range: bytes=%d-%d\r\n" % (first, last)))
        resp = conn.read_response(timeout=TRANSFER_TIMEOUT)
    assert resp.status == 206
    assert resp.header("Content-Range") == f"bytes {first}-{last}/{BIG_SIZE}"
    with open(tree.www / "big.bin", "rb") as fh:
        fh.seek(first)
        assert resp.body == fh.read(last - first + 1)


def start_slow_download(server, path: Path, data: bytes, tls: bool):
    """Writes the file, asks for it with a slow reader and takes the first bytes."""
    path.write_bytes(data)
    conn = slow_reader(server.plain_port, tls)
    conn.send(get("/" + path.name))
    head = conn.read_response(head_only=True)
    assert head.header("Content-Length") == str(len(data))
    got = bytearray()
    assert conn.stream(1 << 16, got.extend) == 1 << 16
    return conn, got


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_file_truncated_while_sent_ends_the_connection(server, tree, tls):
    data = pattern(CHANGING_SIZE)
    path = tree.www / "shrinking.bin"
    kept = 1 << 20
    conn, got = start_slow_download(server, path, data, tls)
    with conn:
        os.truncate(path, kept)
        # Ends at the close; a server that kept the connection open would time out here.
        conn.stream(len(data) - len(got), got.extend, TRANSFER_TIMEOUT)
    assert kept <= len(got) < len(data)
    # Bytes past the new end that were on their way may not be the old ones: a zero-copy
    # send hands out pages that the truncation clears.
    assert got[:kept] == data[:kept]
    assert wire.exchange(server.plain_port, get("/small.txt")).body == SMALL


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_file_grown_while_sent_is_cut_at_the_announced_length(server, tree, tls):
    data = pattern(CHANGING_SIZE)
    path = tree.www / "growing.bin"
    conn, got = start_slow_download(server, path, data, tls)
    with conn:
        with open(path, "ab") as fh:
            fh.write(b"X" * (1 << 20))
        conn.stream(len(data) - len(got), got.extend, TRANSFER_TIMEOUT)
        assert got == data
        # Had the server sent more than it announced, this answer would not parse.
        conn.send(get("/small.txt"))
        assert conn.read_response().body == SMALL


def fd_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fd_count(pid: int, target=None, timeout=10.0) -> int:
    """Polls until the count equals `target` or, without one, holds still for a while."""
    deadline = time.monotonic() + timeout
    last, since = fd_count(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        count = fd_count(pid)
        if count == target or (target is None and count == last
                                and time.monotonic() - since > 0.3):
            return count
        if count != last:
            last, since = count, time.monotonic()
    return last


LOAD_MIX = [
    (get("/small.txt"), 200),
    (get("/missing"), 404),
    (get("/ten.txt", extra=b"Range: bytes=2-5\r\n"), 206),
    (get("/ten.txt", extra=b"Range: bytes=0-1,4-5\r\n"), 206),
    (get("/dir/"), 200),
    (get("/ten.txt", extra=FUTURE), 304),
    (get("/dir/", extra=FUTURE), 304),
    (get("/dir"), 301),
    (get("/ten.txt", method=b"HEAD"), 200),
    (get("/key.pem"), 404),
    (get("/ten.txt", extra=b"Range: bytes=20-\r\n"), 416),
    (get("/dir/one/"), 301),
]
BATCH = b"".join(data for data, _ in LOAD_MIX)


def run_batches(port: int, batches: int, per_connection: int):
    """Sends the mix pipelined, keeping each connection for a number of batches."""
    left = batches
    while left:
        with Conn.plain(port) as conn:
            for _ in range(min(per_connection, left)):
                conn.send(BATCH)
                for data, status in LOAD_MIX:
                    resp = conn.read_response(head_only=data.startswith(b"HEAD"))
                    assert resp.status == status, (data, resp.status_line)
                left -= 1


def abandon_downloads(port: int, count: int):
    for _ in range(count):
        with Conn.plain(port) as conn:
            conn.send(get("/big.bin"))
            conn.read_response(head_only=True)
            conn.stream(1 << 16, lambda _chunk: None)


def test_descriptors_come_back_after_mixed_load(server):
    run_batches(server.plain_port, 1, 1)
    abandon_downloads(server.plain_port, 1)
    start = settled_fd_count(server.pid)

    errors = []

    def guarded(work, *args):
        try:
            work(*args)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    workers = 4
    batches = 10_000 // len(LOAD_MIX) // workers + 1
    threads = [threading.Thread(target=guarded, args=(run_batches, server.plain_port, batches, 20))
               for _ in range(workers)]
    threads.append(threading.Thread(target=guarded,
                                    args=(abandon_downloads, server.plain_port, 40)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TRANSFER_TIMEOUT)
    assert not errors, errors
    assert not any(thread.is_alive() for thread in threads)
    assert settled_fd_count(server.pid, target=start) == start


def unprivileged_problem():
    """Why an unprivileged server cannot run here, or None."""
    if shutil.which("setpriv") is None:
        return "setpriv is not installed"
    try:
        # Per network namespace, so this only affects the namespace of the tests.
        Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").write_text("0\n")
    except OSError as exc:
        return f"cannot let unprivileged servers listen on low ports: {exc}"
    probe = subprocess.run([*SETPRIV, "test", "-x", str(BINARY)], capture_output=True)
    if probe.returncode != 0:
        return (f"user {NOBODY} cannot run {BINARY} through setpriv: "
                f"{probe.stderr.decode(errors='replace').strip() or 'not executable'}")
    return None


@pytest.fixture(scope="module")
def private_tree():
    problem = unprivileged_problem()
    if problem:
        pytest.skip(problem)
    # Under /tmp, since the test's own temporary folders are closed to other users.
    root = Path(tempfile.mkdtemp(prefix="rp-static-", dir="/tmp"))
    root.chmod(0o755)
    os.chown(root, NOBODY, NOBODY)
    (root / "readable.txt").write_bytes(SMALL)
    (root / "unreadable.txt").write_bytes(b"for root only\n")
    (root / "unreadable.txt").chmod(0)
    for directory in ("closed", "noexec", "lockedidx"):
        (root / directory).mkdir()
    (root / "closed" / "x.txt").write_bytes(b"x")
    (root / "noexec" / "entry.txt").write_bytes(b"entry")
    (root / "lockedidx" / "index.html").write_bytes(b"<p>locked</p>")
    (root / "lockedidx" / "index.html").chmod(0)
    (root / "lockedidx" / "other.txt").write_bytes(b"other")
    (root / "closed").chmod(0)
    (root / "noexec").chmod(0o444)
    yield root
    shutil.rmtree(root)


@pytest.fixture
def nobody_server(rp, private_tree):
    return rp.shared(*ARGS, "-root=x", env=RELEASE, cwd=private_tree, wrapper=SETPRIV)


def ask(port: int, target: str, extra: bytes = b""):
    return wire.exchange(port, get(target, extra=extra))


def test_permission_failures(nobody_server):
    port = nobody_server.plain_port
    assert (nobody_server.cwd / "key.pem").stat().st_uid == NOBODY
    assert ask(port, "/readable.txt").body == SMALL
    for target in ("/unreadable.txt", "/closed", "/closed/", "/closed/x.txt",
                   "/noexec/entry.txt"):
        assert_static_error(ask(port, target), 403, b"403 Forbidden")
    listing = ask(port, "/lockedidx/")
    assert (listing.status, listing.header("Content-Type")) == (200, "text/html; charset=utf-8")
    assert listing.body == (b'<pre>\n<a href="index.html">index.html</a>\n'
                            b'<a href="other.txt">other.txt</a>\n</pre>\n')


def test_unreadable_directory_entries(nobody_server):
    port = nobody_server.plain_port
    before = len(nobody_server.stderr_bytes())
    # The not-modified test comes before the entries are read.
    assert ask(port, "/noexec/", FUTURE).status == 304
    resp = ask(port, "/noexec/")
    assert_static_error(resp, 500, b"Error reading directory", extra=("Last-Modified",))
    mtime = int((nobody_server.cwd / "noexec").stat().st_mtime)
    assert resp.header("Last-Modified") == formatdate(mtime, usegmt=True)
    line = nobody_server.wait_for("^" + LOG_PREFIX + r"http: error reading directory: .+\n",
                                  stream="stderr", since=before)
    assert nobody_server.stderr_bytes()[before:].decode() == line.group(0)
