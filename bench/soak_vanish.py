"""Clients that vanish halfway, for both lanes of the soak traffic: during the request head,
during a body upload, during a large answer, inside the TLS handshake, on an HTTP/2 stream (a
reset, after which the connection must still serve) or with HTTP/2 streams open. Half of the
TCP ones end with a reset instead of an orderly close. Nothing is checked of what the server
sent before the client left, except where the connection must go on."""
import asyncio
import ssl

from soak_clients import H1, H2, HOST, TLS_PORT, check, client_hello, reset_on_close
from soak_forward import check_echo, pick_upstream

REQUEST = b"POST /soak/echo HTTP/1.1\r\nHost: soak\r\nContent-Length: 5\r\n\r\nhello"
# What the server may do to a client that leaves: close or reset first.
GONE = (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, EOFError)


async def pause(rng):
    await asyncio.sleep(rng.choice((0, 0, 0.001, 0.01, 0.05)))


def leave(conn: H1, rng):
    conn.close(reset=rng.random() < 0.5)


async def during_head(ctx, target_prefix=b""):
    conn = await H1.connect(ctx.port)
    request = REQUEST.replace(b"/soak", target_prefix + b"/soak", 1)
    conn.send(request[:ctx.rng.randint(1, request.index(b"\r\n\r\n") + 3)])
    await conn.drain()
    await pause(ctx.rng)
    leave(conn, ctx.rng)


async def during_upload(ctx, path):
    rng = ctx.rng
    conn = await H1.connect(ctx.port, tls=rng.random() < 0.3)
    size = 1 << 20
    conn.send(H1.head("POST", path, [("Content-Length", str(size))]))
    conn.send(rng.randbytes(rng.randint(0, size // 2)))
    try:
        await conn.drain()
        await pause(rng)
    except GONE:
        pass
    leave(conn, rng)


async def during_answer(ctx, path):
    rng = ctx.rng
    conn = await H1.connect(ctx.port, tls=rng.random() < 0.3)
    conn.send(H1.head("GET", path, []))
    try:
        await conn.read_head()
        await conn.reader.read(rng.randint(1, 1 << 20))
        await pause(rng)
    except GONE:
        pass
    leave(conn, rng)


async def inside_tls_handshake(ctx):
    rng = ctx.rng
    hello = client_hello()
    reader, writer = await asyncio.open_connection(HOST, TLS_PORT)
    writer.write(hello[:rng.randint(1, len(hello))])
    try:
        await writer.drain()
        if rng.random() < 0.5:
            await asyncio.wait_for(reader.read(rng.randint(1, 4096)), 5)
        await pause(rng)
    except (*GONE, asyncio.TimeoutError):
        pass
    if rng.random() < 0.5:
        reset_on_close(writer)
    writer.close()


async def after_tls_handshake(ctx):
    """A whole handshake, then part of a request or nothing, and gone."""
    conn = await H1.connect(ctx.port, tls=True)
    conn.send(REQUEST[:ctx.rng.randint(0, len(REQUEST) - 1)])
    try:
        await conn.drain()
        await pause(ctx.rng)
    except GONE:
        pass
    if ctx.rng.random() < 0.5:
        conn.abort()
    else:
        conn.close()


async def h2_reset(ctx, large_path, follow_up):
    """Resets a stream with a large answer in flight; the connection must then still answer."""
    conn = await H2.connect()
    try:
        sid = await conn.start("GET", large_path)
        for _ in range(200):
            if conn.received(sid) or conn.ended:
                break
            await asyncio.sleep(0.005)
        conn.reset(sid)
        await follow_up(conn)
    finally:
        conn.close()


async def h2_drop(ctx, paths):
    """Opens several streams, one with a body still being sent, and drops the connection."""
    rng = ctx.rng
    conn = await H2.connect()
    try:
        for path in paths:
            await conn.start("GET", path)
        upload = asyncio.create_task(conn.start("POST", paths[0], body=rng.randbytes(3 << 20)))
        await asyncio.sleep(rng.choice((0.001, 0.01, 0.05, 0.2)))
        upload.cancel()
        # The server may have refused the upload's stream already; either way it is over.
        await asyncio.gather(upload, return_exceptions=True)
    finally:
        conn.abort()


def forward_follow_up(ctx):
    async def follow_up(conn):
        upstream, target = pick_upstream(ctx.rng, "echo", "after=reset")
        rid = ctx.new_id()
        answer = await conn.exchange("POST", target, [("x-soak-id", rid)], b"still here")
        ctx.answered(answer)
        check_echo(answer, upstream, rid, "POST", target, b"still here")
    return follow_up


def files_follow_up(ctx):
    async def follow_up(conn):
        answer = await conn.exchange("GET", "/1k.bin")
        ctx.answered(answer)
        check(answer.status == 200 and answer.body == ctx.files["1k.bin"],
              f"GET /1k.bin after a reset: status {answer.status}")
    return follow_up


FORWARD_VARIANTS = {
    "head": lambda ctx: during_head(ctx, ctx.rng.choice((b"", b"/quillbrook/v1"))),
    "upload": lambda ctx: during_upload(ctx, pick_upstream(ctx.rng, "echo", "cut=upload")[1]),
    "answer": lambda ctx: during_answer(
        ctx, pick_upstream(ctx.rng, "big", f"n={8 << 20}&seed=9")[1]),
    "event stream": lambda ctx: during_answer(
        ctx, pick_upstream(ctx.rng, "events", "n=10&gap=100")[1]),
    "tls handshake": inside_tls_handshake,
    "after tls handshake": after_tls_handshake,
    "h2 reset": lambda ctx: h2_reset(ctx, pick_upstream(ctx.rng, "big", f"n={8 << 20}&seed=9")[1],
                                     forward_follow_up(ctx)),
    "h2 drop": lambda ctx: h2_drop(ctx, [pick_upstream(ctx.rng, "big", f"n={4 << 20}&seed=8")[1],
                                         pick_upstream(ctx.rng, "events", "n=10&gap=100")[1]]),
}

FILES_VARIANTS = {
    "head": during_head,
    "upload": lambda ctx: during_upload(ctx, "/upload.bin"),
    "answer": lambda ctx: during_answer(ctx, "/" + ctx.rng.choice(("3m.bin", "5m.bin"))),
    "tls handshake": inside_tls_handshake,
    "after tls handshake": after_tls_handshake,
    "h2 reset": lambda ctx: h2_reset(ctx, "/5m.bin", files_follow_up(ctx)),
    "h2 drop": lambda ctx: h2_drop(ctx, ["/5m.bin", "/3m.bin"]),
}


def lane(variants):
    async def operation(ctx):
        name = ctx.variant or ctx.rng.choice(tuple(variants))
        ctx.note(name)
        await variants[name](ctx)
    operation.variants = list(variants)
    return operation


forward_lane = lane(FORWARD_VARIANTS)
files_lane = lane(FILES_VARIANTS)
