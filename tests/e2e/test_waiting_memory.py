"""Clients that hold connections open and send nothing more cost the server little memory: there
are no time-outs, so every waiting connection stays for as long as its client likes."""

import os
import socket
import time

import pytest

from h2wire import rss_kib
from server import ARGS, sanitized
from test_forwarding import front, upstream, via  # noqa: F401 - fixtures
from upstreams import answer, answer_each
from wire import HOST, TLS_PORT, get, not_found_body

RELEASE = {"RP_MODE": "release"}
CONNECTIONS = 2000
# What one waiting connection may add to the server's resident memory, beyond what it sent.
BOUND_KIB_EACH = 2


def idle_after_request(port: int) -> socket.socket:
    sock = socket.create_connection((HOST, port), timeout=5)
    sock.sendall(get("/idle"))
    answer = b""
    while not answer.endswith(not_found_body(b"idle")):
        chunk = sock.recv(4096)
        assert chunk, "the server closed the connection"
        answer += chunk
    return sock


def sending(data: bytes, tls: bool):
    def open_one(plain_port: int) -> socket.socket:
        sock = socket.create_connection((HOST, TLS_PORT if tls else plain_port), timeout=5)
        if data:
            sock.sendall(data)
        return sock
    return open_one


STATES = {
    "idle after a request": idle_after_request,
    "inside a head": sending(b"GET /slow HTTP/1.1\r\nHost: a\r\nX-A: ", tls=False),
    "before a TLS record": sending(b"", tls=True),
    "inside a TLS record": sending(b"\x16\x03\x01\x02\x00\x01", tls=True),
}


def is_socket(path: str) -> bool:
    try:
        return os.readlink(path).startswith("socket:")
    except OSError:
        return False


def sockets_of(pid: int) -> int:
    return sum(is_socket(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd"))


def hold(open_one, port: int, count: int) -> list:
    return [open_one(port) for _ in range(count)]


@pytest.mark.parametrize("state", STATES)
def test_waiting_connections_cost_little(rp, state):
    server = rp.start(*ARGS, "-backend=", env=RELEASE)
    if sanitized(server.pid):
        pytest.skip("the sanitizer's shadow memory and quarantine say nothing of a connection")
    open_one = STATES[state]
    # A first round makes what every I/O thread keeps for good: its heap, its spare buffers.
    for sock in hold(open_one, server.plain_port, 200):
        sock.close()
    time.sleep(0.5)
    base_sockets = sockets_of(server.pid)
    base = rss_kib(server.pid)
    held = hold(open_one, server.plain_port, CONNECTIONS)
    try:
        deadline = time.monotonic() + 20
        while sockets_of(server.pid) < base_sockets + CONNECTIONS:
            assert time.monotonic() < deadline, "the server did not accept every connection"
            time.sleep(0.1)
        time.sleep(0.5)
        grown = rss_kib(server.pid) - base
        assert grown < CONNECTIONS * BOUND_KIB_EACH, (
            f"{CONNECTIONS} connections {state} added {grown} KiB")
    finally:
        for sock in held:
            sock.close()


def closed_after_answer(port: int, count: int):
    """Forwards that ask for the close; each client reads its answer to the end and keeps its
    own end open past the moment the server gives up waiting for it, then closes."""
    socks = []
    for _ in range(count):
        sock = socket.create_connection((HOST, port), timeout=5)
        sock.sendall(b"GET /bye HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        socks.append(sock)
    for sock in socks:
        while sock.recv(65536):
            pass
    time.sleep(1.0)
    for sock in socks:
        sock.close()


def test_connections_closed_after_the_linger_leave_nothing(via):
    # The watch for the client's close stays on while the server lingers for the client's end;
    # a close by the server must end it, or every such connection stays in memory for good.
    server, _ = via(answer_each(lambda _req: answer(body=b"ok")))
    if sanitized(server.pid):
        pytest.skip("the sanitizer's shadow memory and quarantine say nothing of a connection")
    rounds, each = 4, 300
    closed_after_answer(server.plain_port, each)
    base = rss_kib(server.pid)
    for _ in range(rounds - 1):
        closed_after_answer(server.plain_port, each)
    grown = rss_kib(server.pid) - base
    assert grown < 1536, f"{(rounds - 1) * each} closed connections left {grown} KiB behind"
