"""The access-log line written on standard output for every request the router runs."""

import re
import socket
import subprocess
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

from server import ACCESS_LINE, ARGS
from wire import Conn, get

# An offset zone tells local time apart from UTC; a terminal type would turn colours on if
# standard output were a terminal, which it is not here.
ENV = {"RP_MODE": "release", "TZ": "RPT-05:30", "TERM": "xterm-256color"}
ZONE = timezone(timedelta(hours=5, minutes=30))

LATENCY = re.compile(
    r"0s|[1-9]\d{0,2}ns|[1-9]\d{0,2}(\.\d{0,2}[1-9])?µs|[1-9]\d{0,2}(\.\d{0,5}[1-9])?ms"
    r"|(\d+h)?(\d+m)?\d+(\.\d{0,8}[1-9])?s")


@pytest.fixture
def server(rp):
    return rp.shared(*ARGS, env=ENV)


def only_access_line(out: bytes):
    """The single access-log line in a request's output, after its path line if any."""
    text = out.decode("utf-8", "surrogateescape")
    lines = list(ACCESS_LINE.finditer(text))
    assert len(lines) == 1, text
    assert text.endswith(lines[0].group(0)), text
    return lines[0]


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_line_layout(server):
    before = datetime.now(ZONE).replace(tzinfo=None, microsecond=0)
    _, out = server.ask(get("/a?x=1"))
    after = datetime.now(ZONE).replace(tzinfo=None)
    line = only_access_line(out).group(0)
    match = re.fullmatch(
        r"\[RP\] (\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \| 404 \| (.{13}) \|       127\.0\.0\.1 \| "
        r"GET      \"/a\?x=1\"\n", line)
    assert match, line
    stamp = datetime.strptime(match[1], "%Y/%m/%d - %H:%M:%S")
    assert before <= stamp <= after
    latency = match[2]
    assert latency == latency.lstrip().rjust(13)
    assert LATENCY.fullmatch(latency.lstrip()), latency
    assert "\x1b" not in server.stdout()


@pytest.mark.parametrize("target, quoted", [
    ("/a?x=1", "/a?x=1"),
    ("/a?", "/a"),
    ("/a?q=%20x&y", "/a?q=%20x&y"),
    ("//a", "//a"),
    ("/a%20b", "/a b"),
    ("/a%0Ab", "/a\\nb"),
    ("/a%22b", '/a\\"b'),
    ("/a%5Cb", "/a\\\\b"),
    ("/a%09b%0D", "/a\\tb\\r"),
    ("/a%07%08%0C%0B", "/a\\a\\b\\f\\v"),
    ("/a%01%1Fb", "/a\\x01\\x1fb"),
    ("/a%FFb", "/a\\xffb"),
    ("/a%ED%A0%80", "/a\\xed\\xa0\\x80"),
    ("/a%7Fb", "/a\\u007fb"),
    ("/a%C2%A0b", "/a\\u00a0b"),
    ("/a%CD%B8", "/a\\u0378"),
    ("/a%F4%8F%BF%BF", "/a\\U0010ffff"),
    ("/%E4%BD%A0%C3%A9", "/你é"),
    ("/%F0%9F%98%80", "/😀"),
])
def test_path_and_query(server, target, quoted):
    _, out = server.ask(get(target))
    assert only_access_line(out)["path"] == f'"{quoted}"'


@pytest.mark.parametrize("method, status", [
    ("POST", "404"),
    ("DELETE", "404"),
    ("OPTIONS", "404"),
    ("CONNECT", "404"),
    ("PROPFIND", "404"),
])
def test_method_column(server, method, status):
    _, out = server.ask(get("/m", method=method.encode()))
    line = only_access_line(out)
    assert (line["method"], line["status"]) == (method.ljust(7), status)


@pytest.mark.parametrize("host, family, shown", [
    ("127.0.0.1", socket.AF_INET, "127.0.0.1"),
    ("127.0.0.2", socket.AF_INET, "127.0.0.2"),
    ("::1", socket.AF_INET6, "::1"),
    ("::ffff:127.0.0.1", socket.AF_INET6, "127.0.0.1"),
])
def test_client_address(server, host, family, shown):
    if family == socket.AF_INET6 and not ipv6_loopback():
        pytest.skip("no IPv6 loopback in this namespace")
    _, out = server.ask(get("/peer", extra=b"X-Forwarded-For: 10.0.0.7\r\n"),
                        family=family, host=host, source=host)
    assert only_access_line(out)["client"] == shown.rjust(15)


def test_tls_request_is_logged(server):
    _, out = server.ask(get("/secure"), tls=True)
    line = only_access_line(out)
    assert (line["client"], line["path"]) == ("127.0.0.1".rjust(15), '"/secure"')


def test_concurrent_requests_leave_whole_lines(server):
    count = 20
    mark = server.mark()
    errors = []

    def one(i):
        try:
            server.ask(get(f"/c/{i}"))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not errors
    text = server.since(mark).decode()
    logged = sorted(m["path"] for m in ACCESS_LINE.finditer(text) if m["path"].startswith('"/c/'))
    assert logged == sorted(f'"/c/{i}"' for i in range(count))
    path_lines = [line for line in text.split("\n") if re.fullmatch(r"c/\d+", line)]
    assert sorted(path_lines) == sorted(f"c/{i}" for i in range(count))
    assert "\x1b" not in text


def _traced_calls(path):
    """(thread, call, text) for each write and send the trace holds, in the order each thread
    made them; a call cut by another thread's shows its arguments on its first line."""
    calls = []
    for line in path.read_text(errors="replace").splitlines():
        match = re.match(r"(\d+)\s+(write|sendmsg|sendto)\((\d+),(.*)", line)
        if match:
            calls.append((match[1], match[2] if match[3] != "1" else "stdout", match[4]))
    return calls


# The server's own system calls, in the order its threads make them, show whether a request's
# lines were written before the bytes that complete its answer left: with many answers ending
# in one round of the loop, one write carries the lines of all of them.
def test_lines_are_written_before_their_answers_leave(server, tmp_path):
    trace = tmp_path / "trace.txt"
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-s", "65536", "-e", "trace=write,sendmsg,sendto", "-o",
         str(trace), "-p", str(server.pid)], stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while "order-probe" not in (trace.read_text(errors="replace") if trace.exists() else ""):
            assert time.monotonic() < deadline, "strace did not attach"
            server.ask(get("/order-probe"))
        errors = []

        def client(t):
            try:
                with Conn.plain(server.plain_port) as conn:
                    for i in range(20):
                        conn.request(get(f"/order-{t}-{i}"))
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        threads = [threading.Thread(target=client, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert not errors
    finally:
        tracer.terminate()
        tracer.wait(10)
    written = {}
    answered = 0
    for thread, call, text in _traced_calls(trace):
        names = set(re.findall(r"order-\d+-\d+", text))
        if call == "stdout":
            written.setdefault(thread, set()).update(names)
            continue
        for name in names:
            assert name in written.get(thread, set()), f"{name} answered before its lines"
            answered += 1
    assert answered == 8 * 20
