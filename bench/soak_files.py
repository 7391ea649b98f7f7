"""The files lane of the soak traffic: a directory of files made for it, and requests for them
(whole, by ranges, conditional, listings, redirects) whose answers are checked against the
bytes on disk."""
import os
import random
import re

from soak_clients import H1, check, h2_rounds

# name: size; the sizes sit around the server's 4 KiB inline limit and go up to a few MiB.
FILES = {
    "empty.txt": 0, "one.txt": 1, "page.html": 300, "1k.bin": 1024, "4k.bin": 4096,
    "5k.bin": 5000, "64k.bin": 65536, "300k.bin": 300_000, "3m.bin": 3 << 20,
    "5m.bin": (5 << 20) + 17, "sub/index.html": 700, "sub/notes.txt": 12_345,
}
# An index file is served as its directory; its own path redirects there.
SERVED = tuple(name for name in FILES if not name.endswith("index.html"))
OLD_DATE = "Mon, 01 Jan 2001 00:00:00 GMT"
CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+)$")


def make(directory):
    rng = random.Random(7)
    for name, size in FILES.items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(rng.randbytes(size))


def load(directory):
    files = {}
    for name in FILES:
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files


def check_whole(answer, name, data, method="GET"):
    check(answer.status == 200, f"{method} /{name}: status {answer.status}")
    check(answer.header("content-length") in (None, str(len(data))),
          f"{method} /{name}: Content-Length {answer.header('content-length')}, size {len(data)}")
    if method == "HEAD":
        check(not answer.body, f"HEAD /{name}: {len(answer.body)} body bytes")
    else:
        check(answer.body == data, f"GET /{name}: {len(answer.body)} bytes that are not the file's")


def random_ranges(rng, size, count):
    """`count` ranges in order with gaps between them (so none merges with the next)."""
    cuts = sorted(rng.sample(range(size), 2 * count)) if size >= 2 * count + 2 else []
    pairs = [(cuts[2 * i], cuts[2 * i + 1]) for i in range(len(cuts) // 2)]
    return [(a, b) for i, (a, b) in enumerate(pairs) if i == 0 or a > pairs[i - 1][1] + 1]


def range_request(rng, size):
    """A Range value and the (first, last) byte pairs it asks for; none when unsatisfiable."""
    shape = rng.random()
    if shape < 0.1:
        return f"bytes={size + rng.randint(0, 100)}-", None
    if shape < 0.3:
        n = rng.randint(1, size)
        return f"bytes=-{n}", [(size - n, size - 1)]
    if shape < 0.45:
        first = rng.randrange(size)
        return f"bytes={first}-", [(first, size - 1)]
    pairs = random_ranges(rng, size, 1 if shape < 0.7 else rng.randint(2, 4))
    if not pairs:
        return "bytes=0-0", [(0, 0)]
    return "bytes=" + ",".join(f"{a}-{b}" for a, b in pairs), pairs


def parse_multipart(answer):
    """The parts of a multipart/byteranges body, as (first, last, size, data)."""
    content_type = answer.header("content-type") or ""
    check(content_type.startswith("multipart/byteranges; boundary="),
          f"Content-Type {content_type!r} for several ranges")
    delimiter = b"--" + content_type.split("boundary=", 1)[1].encode()
    body = bytes(answer.body)
    parts = []
    at = body.find(delimiter)
    while True:
        check(at >= 0, "a multipart body without its next delimiter")
        at += len(delimiter)
        if body[at:at + 2] == b"--":
            check(body[at + 2:] in (b"", b"\r\n"), "bytes after the closing delimiter")
            return parts
        head_end = body.find(b"\r\n\r\n", at)
        check(head_end > 0, "a part without the end of its head")
        fields = dict(line.split(": ", 1) for line in
                      body[at + 2:head_end].decode("latin-1").split("\r\n"))
        match = CONTENT_RANGE.match(fields.get("Content-Range", ""))
        check(match, f"a part with Content-Range {fields.get('Content-Range')!r}")
        first, last, size = map(int, match.groups())
        data = body[head_end + 4:head_end + 4 + last - first + 1]
        parts.append((first, last, size, data))
        at = head_end + 4 + len(data)
        check(body[at:at + 2] == b"\r\n", "a part not followed by a line end")
        at = body.find(delimiter, at)


def check_ranges(answer, name, data, value, pairs):
    what = f"GET /{name} Range {value}"
    if pairs is None:
        check(answer.status == 416, f"{what}: status {answer.status}, expected 416")
        check(answer.header("content-range") == f"bytes */{len(data)}",
              f"{what}: Content-Range {answer.header('content-range')!r}")
        return
    check(answer.status == 206, f"{what}: status {answer.status}")
    if len(pairs) == 1:
        first, last = pairs[0]
        check(answer.header("content-range") == f"bytes {first}-{last}/{len(data)}",
              f"{what}: Content-Range {answer.header('content-range')!r}")
        check(answer.body == data[first:last + 1], f"{what}: bytes that are not the file's")
        return
    parts = parse_multipart(answer)
    check([(p[0], p[1]) for p in parts] == pairs, f"{what}: parts {[(p[0], p[1]) for p in parts]}")
    for first, last, size, part in parts:
        check(size == len(data) and part == data[first:last + 1],
              f"{what}: part {first}-{last}/{size} holds bytes that are not the file's")


async def h1_files_session(ctx, tls):
    rng = ctx.rng
    conn = await H1.connect(ctx.port, tls)
    try:
        for _ in range(rng.randint(1, 10)):
            name = rng.choice(SERVED)
            method = "HEAD" if rng.random() < 0.15 else "GET"
            answer = await conn.exchange(method, "/" + name)
            ctx.answered(answer)
            check_whole(answer, name, ctx.files[name], method)
            if not conn.open:
                ctx.note("connection closed by the server after an answer")
                break
    finally:
        conn.close()


async def h1_files(ctx):
    await h1_files_session(ctx, tls=False)


async def tls_files(ctx):
    await h1_files_session(ctx, tls=True)


async def ranges(ctx):
    """Single and multiple ranges, suffixes, open ends and unsatisfiable ones."""
    rng = ctx.rng
    conn = await H1.connect(ctx.port, tls=rng.random() < 0.25)
    try:
        for _ in range(rng.randint(1, 6)):
            name = rng.choice([n for n in SERVED if FILES[n] > 0])
            data = ctx.files[name]
            value, pairs = range_request(rng, len(data))
            answer = await conn.exchange("GET", "/" + name, [("Range", value)])
            ctx.answered(answer)
            check_ranges(answer, name, data, value, pairs)
            if not conn.open:
                break
    finally:
        conn.close()


async def conditional(ctx):
    """The validators of a file in every precondition, on one keep-alive connection."""
    rng = ctx.rng
    name = rng.choice([n for n in SERVED if FILES[n] > 1])
    data = ctx.files[name]
    conn = await H1.connect(ctx.port, tls=rng.random() < 0.25)
    try:
        answer = await conn.exchange("GET", "/" + name)
        ctx.answered(answer)
        check_whole(answer, name, data)
        modified = answer.header("last-modified")
        check(modified, f"GET /{name}: no Last-Modified")
        cases = [
            ([("If-Modified-Since", modified)], 304),
            ([("If-Modified-Since", OLD_DATE)], 200),
            ([("If-Unmodified-Since", OLD_DATE)], 412),
            ([("If-None-Match", "*")], 304),
            ([("If-Match", '"soak"')], 412),
            ([("If-Range", modified), ("Range", "bytes=1-1")], 206),
            ([("If-Range", OLD_DATE), ("Range", "bytes=1-1")], 200),
        ]
        rng.shuffle(cases)
        for fields, status in cases:
            answer = await conn.exchange("GET", "/" + name, fields)
            ctx.answered(answer)
            check(answer.status == status, f"GET /{name} {fields}: status {answer.status}, "
                                           f"expected {status}")
            if status == 200:
                check_whole(answer, name, data)
            elif status == 206:
                check(answer.body == data[1:2], f"GET /{name} {fields}: wrong byte")
            elif status == 304:
                check(not answer.body, f"GET /{name} {fields}: a body with 304")
    finally:
        conn.close()


async def h2_file_stream(ctx, conn, rng):
    name = rng.choice(SERVED)
    data = ctx.files[name]
    shape = rng.random()
    if shape < 0.5 or not data:
        method = "HEAD" if shape < 0.1 else "GET"
        answer = await conn.exchange(method, "/" + name)
        ctx.answered(answer)
        check_whole(answer, name, data, method)
    elif shape < 0.85:
        value, pairs = range_request(rng, len(data))
        answer = await conn.exchange("GET", "/" + name, [("range", value)])
        ctx.answered(answer)
        check_ranges(answer, name, data, value, pairs)
    else:
        first = await conn.exchange("GET", "/" + name)
        ctx.answered(first)
        answer = await conn.exchange("GET", "/" + name,
                                     [("if-modified-since", first.header("last-modified"))])
        ctx.answered(answer)
        check(answer.status == 304 and not answer.body,
              f"h2 GET /{name} If-Modified-Since: status {answer.status}")


async def h2_files(ctx):
    """HTTP/2 over TLS: a few rounds of 2 to 8 streams at once on one connection."""
    await h2_rounds(ctx, h2_file_stream)


async def listing(ctx):
    """The directory listing, a redirect to a directory's canonical path, its index file, and
    names that must not be served."""
    conn = await H1.connect(ctx.port, tls=ctx.rng.random() < 0.25)
    try:
        answer = await conn.exchange("GET", "/")
        ctx.answered(answer)
        check(answer.status == 200, f"GET /: status {answer.status}")
        for name in ("1k.bin", "5m.bin", "sub/", "cert.pem"):
            check(f'<a href="{name}">'.encode() in answer.body, f"GET /: no entry for {name}")
        answer = await conn.exchange("GET", "/sub")
        ctx.answered(answer)
        check(answer.status == 301 and answer.header("location") == "sub/",
              f"GET /sub: status {answer.status}, Location {answer.header('location')!r}")
        answer = await conn.exchange("GET", "/sub/")
        ctx.answered(answer)
        check(answer.status == 200 and answer.body == ctx.files["sub/index.html"],
              f"GET /sub/: status {answer.status}, not the index file")
        answer = await conn.exchange("GET", "/sub/index.html")
        ctx.answered(answer)
        check(answer.status == 301 and answer.header("location") == "./",
              f"GET /sub/index.html: status {answer.status}, "
              f"Location {answer.header('location')!r}")
        for path in ("/key.pem", "/sub/../key.pem", "/missing.bin"):
            answer = await conn.exchange("GET", path)
            ctx.answered(answer)
            check(answer.status == 404, f"GET {path}: status {answer.status}")
    finally:
        conn.close()
