"""The pool of idle upstream connections: how many are kept (RP_UPSTREAM_IDLE_PER_HOST raises
the count per upstream), reuse under concurrent clients, and connections the upstream closed
while they were idle."""

import threading

import pytest

import upstreams
from test_forwarding import front, upstream, via  # noqa: F401 - fixtures
from upstreams import answer, answer_each
from wire import Conn, get

VARIABLE = "RP_UPSTREAM_IDLE_PER_HOST"


def answer_small():
    return answer_each(lambda _req: answer(body=b"ok"))


def load(server, clients: int, requests_each: int):
    """Sends requests from concurrent keep-alive clients; returns the statuses seen."""
    statuses = []
    lock = threading.Lock()

    def client():
        with Conn.plain(server.plain_port) as conn:
            for i in range(requests_each):
                resp = conn.request(get(f"/load/{i}"))
                with lock:
                    statuses.append(resp.status)
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    return statuses


def test_raised_idle_count_reuses_connections_under_concurrent_clients(via):
    clients, requests_each = 32, 25
    opened = {}
    for setting in (None, "64"):
        server, up = via(answer_small(), env={VARIABLE: setting} if setting else None)
        statuses = load(server, clients, requests_each)
        assert statuses == [200] * (clients * requests_each)
        opened[setting] = up.connections
        server.stop()
    # Every connection opened is kept, so new ones come only while the clients ramp up: at most
    # one dial per client beside the connection it got from another forward meanwhile.
    assert opened["64"] <= 2 * clients, opened
    assert opened["64"] * 4 < opened[None], opened


@pytest.mark.parametrize("setting, kept", [(None, 2), ("1", 1), ("3", 3)],
                         ids=["default", "one", "three"])
def test_idle_connections_kept_per_upstream(via, setting, kept):
    concurrent = kept + 1
    together = threading.Barrier(concurrent, timeout=5)
    closed = []

    def script(peer):
        peer.read_request()
        together.wait()
        peer.send(answer(body=b"x"))
        closed.append(peer.wait_closed(1.5))
    server, up = via(script, env={VARIABLE: setting} if setting else None)
    conns = [Conn.plain(server.plain_port) for _ in range(concurrent)]
    try:
        for conn in conns:
            conn.send(get("/pool"))
        assert [conn.read_response().body for conn in conns] == [b"x"] * concurrent
    finally:
        for conn in conns:
            conn.close()
    assert upstreams.wait_until(lambda: len(closed) == concurrent, 5)
    assert up.connections == concurrent
    assert sorted(closed) == [False] * kept + [True]


def close_after_first_answer(closed: threading.Event):
    """Answers the first request of every connection, then closes it; later connections too."""
    def script(peer):
        req = peer.read_request()
        if req is None:
            return
        peer.send(answer(body=b"first " + req.method))
        peer.sock.close()
        closed.set()
    return script


def close_reached_server(upstream_port: int) -> bool:
    """True once the server's side of every connection to the upstream has the upstream's FIN
    (none is still established): the close is in its socket, if not yet seen by its loop."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].split(":")[1], 16) == upstream_port and fields[3] == "01":
                    return False
    return True


@pytest.mark.parametrize("data", [
    get("/p", method=b"POST", extra=b"Content-Length: 4\r\n") + b"body",
    get("/p", method=b"PUT", extra=b"Transfer-Encoding: chunked\r\n") + b"4\r\nbody\r\n0\r\n\r\n",
    get("/p", method=b"DELETE"),
], ids=["POST with body", "PUT chunked", "DELETE"])
@pytest.mark.parametrize("setting", [None, "64"], ids=["default", "raised"])
def test_connection_closed_while_idle_never_carries_unrepeatable_request(via, data, setting):
    closed = threading.Event()
    server, up = via(close_after_first_answer(closed), env={VARIABLE: setting} if setting else None)
    for round_ in range(5):
        closed.clear()
        with Conn.plain(server.plain_port) as conn:
            assert conn.request(get("/warm")).status == 200
        assert closed.wait(5)
        # A FIN still on its way through the host cannot be known to anyone; once it is in the
        # server's socket, the server may still not have seen it when the request arrives.
        assert upstreams.wait_until(lambda: close_reached_server(up.port), 5)
        with Conn.plain(server.plain_port) as conn:
            resp = conn.request(data)
        assert (resp.status, resp.body) == (200, b"first " + data.split(b" ")[0]), round_
    assert up.connections == 10
    assert len(up.requests) == 10


@pytest.mark.parametrize("value", ["0", "10001", "", "abc", "-1", " 5", "5 ", "1.5", "99999999999"])
def test_bad_idle_count_stops_start_up(rp, value):
    done = rp.run("-port=8081", "-backend=", env={"RP_MODE": "release", VARIABLE: value})
    assert (done.rc, done.stdout) == (2, b"")
    assert done.stderr == (f'fatal: {VARIABLE} must be a whole number from 1 to 10000, '
                           f'not "{value}"\n').encode()
    assert sorted(p.name for p in done.cwd.iterdir()) == []
