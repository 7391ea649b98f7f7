"""The forward lane of the soak traffic: requests that the server forwards to the soak upstreams
(soak_upstream.py), to the backend (any path) or to the gateway (paths under its prefix), and
the checks of their answers."""
import hashlib
import random
import time

from soak_clients import H1, check, h2_rounds

PREFIXES = {"backend": "", "gateway": "/quillbrook/v1"}
LARGE_SIZES = (1 << 20, 2 << 20, 4 << 20)
LARGE_SEEDS = 4
_large_digests = {}


def large_digest(n, seed):
    if (n, seed) not in _large_digests:
        _large_digests[(n, seed)] = hashlib.sha256(random.Random(seed).randbytes(n)).hexdigest()
    return _large_digests[(n, seed)]


def pick_upstream(rng, endpoint, query):
    upstream = rng.choice(tuple(PREFIXES))
    return upstream, f"{PREFIXES[upstream]}/soak/{endpoint}?{query}"


def random_body(rng):
    if rng.random() < 0.1:
        return b""
    return rng.randbytes(int(2 ** rng.uniform(0, 18)))


def random_chunks(rng, body):
    cuts = sorted(rng.randint(0, len(body)) for _ in range(rng.randint(0, 7)))
    edges = [0, *cuts, len(body)]
    return [body[a:b] for a, b in zip(edges, edges[1:])]


def expected_echo(upstream, rid, method, target, body) -> bytes:
    return (f"upstream={upstream} id={rid} method={method} target={target} length={len(body)} "
            f"sha256={hashlib.sha256(body).hexdigest()}\n").encode()


def check_echo(answer, upstream, rid, method, target, body):
    check(answer.status == 200, f"{method} {target}: status {answer.status}, body "
                                f"{bytes(answer.body[:200])!r}")
    expected = expected_echo(upstream, rid, method, target, body)
    check(answer.body == expected, f"{method} {target}: echo {bytes(answer.body[:300])!r}, "
                                   f"expected {expected!r}")


async def h1_session(ctx, tls, chunked_share):
    """Up to 8 forwards on one keep-alive connection, with and without bodies."""
    rng = ctx.rng
    conn = await H1.connect(ctx.port, tls)
    try:
        for i in range(rng.randint(1, 8)):
            frame = rng.choice(("length", "length", "chunked", "close"))
            upstream, target = pick_upstream(rng, "echo", f"frame={frame}&i={i}")
            method = rng.choice(("GET", "POST", "POST", "PUT", "PATCH", "DELETE"))
            rid = ctx.new_id()
            fields = [("X-Soak-Id", rid)]
            body = b"" if method in ("GET", "DELETE") else random_body(rng)
            if method in ("GET", "DELETE"):
                answer = await conn.exchange(method, target, fields)
            elif rng.random() < chunked_share:
                answer = await conn.exchange(method, target, fields,
                                             chunks=random_chunks(rng, body))
            else:
                answer = await conn.exchange(method, target, fields, body=body,
                                             expect_continue=body and rng.random() < 0.15)
            ctx.answered(answer)
            check_echo(answer, upstream, rid, method, target, body)
            if not conn.open:
                ctx.note("connection closed by the server after an answer")
                break
    finally:
        conn.close()


async def h1_forward(ctx):
    await h1_session(ctx, tls=False, chunked_share=0)


async def h1_forward_chunked(ctx):
    await h1_session(ctx, tls=False, chunked_share=1)


async def tls_forward(ctx):
    await h1_session(ctx, tls=True, chunked_share=0.4)


async def large_answer(ctx):
    """A few MiB forwarded from an upstream, over plain TCP or TLS, checked by its digest."""
    rng = ctx.rng
    conn = await H1.connect(ctx.port, tls=rng.random() < 0.3)
    try:
        for _ in range(rng.randint(1, 2)):
            n, seed = rng.choice(LARGE_SIZES), rng.randrange(LARGE_SEEDS)
            upstream, target = pick_upstream(rng, "big", f"n={n}&seed={seed}")
            answer = await conn.exchange("GET", target)
            ctx.answered(answer)
            check(answer.status == 200, f"GET {target}: status {answer.status}")
            check(hashlib.sha256(answer.body).hexdigest() == large_digest(n, seed),
                  f"GET {target}: {len(answer.body)} bytes that are not the upstream's")
            if not conn.open:
                break
    finally:
        conn.close()


async def protocol_switch(ctx):
    """An Upgrade that the upstream accepts with 101, a few bytes each way, and a close."""
    rng = ctx.rng
    tls = rng.random() < 0.25
    conn = await H1.connect(ctx.port, tls)
    try:
        upstream, target = pick_upstream(rng, "upgrade", "switch=1")
        answer = await conn.exchange("GET", target, [("Connection", "Upgrade"),
                                                     ("Upgrade", "soak-echo")])
        ctx.answered(answer)
        check(answer.status == 101, f"GET {target} with Upgrade: status {answer.status}")
        check((answer.header("upgrade") or "").lower() == "soak-echo",
              f"101 names the protocol {answer.header('upgrade')!r}")
        for _ in range(rng.randint(1, 4)):
            data = rng.randbytes(rng.randint(1, 20000))
            conn.send(data)
            await conn.drain()
            echoed = await conn.reader.readexactly(len(data))
            check(echoed == data, f"the switched connection sent back {len(data)} other bytes")
        if not tls:
            conn.writer.write_eof()
            rest = await conn.reader.read()
            check(rest == b"", f"{len(rest)} bytes after the tunnel's end")
    finally:
        conn.close()


def expected_events(upstream, n) -> bytes:
    return b"".join(b"id: %d\ndata: %s event %d\n\n" % (i, upstream.encode(), i) for i in range(n))


async def event_stream(ctx):
    """An event stream that the upstream trickles; the events must arrive as they are sent,
    not all at the end."""
    rng = ctx.rng
    conn = await H1.connect(ctx.port, tls=rng.random() < 0.3)
    try:
        n, gap = rng.randint(3, 6), rng.randint(100, 200)
        upstream, target = pick_upstream(rng, "events", f"n={n}&gap={gap}")
        conn.send(H1.head("GET", target, [("Accept", "text/event-stream")]))
        answer = await conn.read_head()
        ctx.answered(answer)
        check(answer.status == 200, f"GET {target}: status {answer.status}")
        check((answer.header("content-type") or "").startswith("text/event-stream"),
              f"GET {target}: Content-Type {answer.header('content-type')!r}")
        arrivals = []

        def take(piece):
            arrivals.append(time.monotonic())
            answer.body.extend(piece)
        await conn.read_body(answer, "GET", sink=take)
        check(answer.body == expected_events(upstream, n),
              f"GET {target}: events {bytes(answer.body[:300])!r}")
        if arrivals[-1] - arrivals[0] < gap / 2000:
            ctx.note("event stream arrived in one burst")
    finally:
        conn.close()


async def h2_stream(ctx, conn, rng):
    """One request of a mix on an HTTP/2 connection, checked."""
    choice = rng.random()
    rid = ctx.new_id()
    if choice < 0.6:
        method = rng.choice(("GET", "POST", "PUT"))
        body = b"" if method == "GET" else random_body(rng)
        upstream, target = pick_upstream(rng, "echo", f"frame={rng.choice(('length', 'chunked'))}")
        answer = await conn.exchange(method, target, [("x-soak-id", rid)], body)
        ctx.answered(answer)
        check_echo(answer, upstream, rid, method, target, body)
    elif choice < 0.8:
        n, seed = 1 << 20, rng.randrange(LARGE_SEEDS)
        upstream, target = pick_upstream(rng, "big", f"n={n}&seed={seed}")
        answer = await conn.exchange("GET", target)
        ctx.answered(answer)
        check(answer.status == 200, f"h2 GET {target}: status {answer.status}")
        check(hashlib.sha256(answer.body).hexdigest() == large_digest(n, seed),
              f"h2 GET {target}: {len(answer.body)} bytes that are not the upstream's")
    else:
        n = rng.randint(2, 4)
        upstream, target = pick_upstream(rng, "events", f"n={n}&gap=50")
        answer = await conn.exchange("GET", target)
        ctx.answered(answer)
        check(answer.status == 200, f"h2 GET {target}: status {answer.status}")
        check(answer.body == expected_events(upstream, n),
              f"h2 GET {target}: events {bytes(answer.body[:300])!r}")


async def h2_forward(ctx):
    """HTTP/2 over TLS: a few rounds of 2 to 8 streams at once on one connection."""
    await h2_rounds(ctx, h2_stream)
