"""Hostile request streams through the proxy: request smuggling classics and the inputs that
HTTP/1.1 parsers are known to read differently. Each stream goes on a connection of its own to a
recording upstream, and is compared with a strict reading of RFC 9112 done here: the upstream
must receive exactly the requests of that reading, in order, and the client exactly their
answers; a stream that the reading refuses gets an error answer and its connection ends. No
stream may be read two ways."""

import hashlib
import re
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import pytest

from server import ARGS
from upstreams import Peer, Request, Upstream, answer
from wire import Conn, HOST, IO_TIMEOUT, not_found_body

RELEASE = {"RP_MODE": "release"}

# --- The strict reading ---------------------------------------------------------------------
#
# RFC 9112 as a recipient that takes no liberty the RFC does not give. Where the RFC lets a
# server either refuse or accept one way (obs-fold, a bare LF ending a head line, Content-Length
# beside Transfer-Encoding, repeated Content-Length values), the reading accepts and notes that
# the request may be refused instead. The limits are this server's: the head size, the chunk
# size line and the 16 hex digits of a chunk size.

MAX_HEAD = 1_052_672
MAX_SIZE_LINE = 4096
MAX_CHUNK_SIZE = (1 << 63) - 1

TOKEN = rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+"
QUOTED = rb'"(?:[\t \x21\x23-\x5b\x5d-\x7e\x80-\xff]|\\[\t \x21-\x7e\x80-\xff])*"'
TOKEN_RE = re.compile(TOKEN)
# chunk-size *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ) CRLF
SIZE_LINE_RE = re.compile(rb"([0-9A-Fa-f]+)((?:[ \t]*;[ \t]*" + TOKEN + rb"(?:[ \t]*=[ \t]*(?:"
                          + TOKEN + rb"|" + QUOTED + rb"))?)*)\r\n")
VERSION_RE = re.compile(rb"HTTP/([0-9])\.([0-9])")
HOST_RE = re.compile(rb"[A-Za-z0-9!$%&'()*+,\-.:;=\[\]_~]*")
CONTROL_RE = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")
ABSOLUTE_RE = re.compile(rb"[A-Za-z][A-Za-z0-9+.\-]*://[^/?]*(/.*)")

# A malformed body is found while the forward is under way: the head has gone up already, so
# the client may get the gateway failure instead of the listener's 400.
BODY_REFUSAL = frozenset({400, 502})


@dataclass
class Meant:
    method: bytes
    target: bytes
    body: bytes


@dataclass
class Reading:
    requests: list = field(default_factory=list)
    # Indexes of requests that a server may refuse instead of taking them.
    refusable: set = field(default_factory=set)
    # "close": the connection ends after the last request; "refused": the next request is
    # refused with one of `statuses`; "cut short": the stream ends inside a request.
    end: str = "close"
    statuses: frozenset = frozenset()


class Refused(Exception):
    def __init__(self, *statuses):
        super().__init__(statuses)
        self.statuses = frozenset(statuses or (400,))


class CutShort(Exception):
    pass


def skip_empty_lines(data: bytes, pos: int) -> int:
    while True:
        if data.startswith(b"\n", pos):
            pos += 1
        elif data.startswith(b"\r\n", pos):
            pos += 2
        else:
            return pos


def head_end(data: bytes, pos: int, limit: int):
    """Just past the first empty line (LF LF or LF CR LF) before `limit`, or None."""
    lf = data.find(b"\n", pos, limit)
    while lf >= 0:
        if data.startswith(b"\n", lf + 1) and lf + 2 <= limit:
            return lf + 2
        if data.startswith(b"\r\n", lf + 1) and lf + 3 <= limit:
            return lf + 3
        lf = data.find(b"\n", lf + 1, limit)
    return None


def head_lines(head: bytes):
    """The head's lines without terminators, and whether any ended in a bare LF."""
    raw = head.split(b"\n")[:-2]
    bare_lf = any(not line.endswith(b"\r") for line in raw) or not head.endswith(b"\r\n")
    lines = [line[:-1] if line.endswith(b"\r") else line for line in raw]
    if any(b"\r" in line for line in lines):
        raise Refused(400)
    return lines, bare_lf


def upstream_target(target: bytes) -> bytes:
    if not target or CONTROL_RE.search(target):
        raise Refused(400)
    if target.startswith(b"/"):
        return target
    absolute = ABSOLUTE_RE.fullmatch(target)
    if not absolute:
        raise Refused(400)
    return absolute.group(1)


def read_fields(lines: list):
    """(name in lower case, value) pairs, and whether a line was folded."""
    fields, folded = [], False
    for line in lines:
        if line[:1] in (b" ", b"\t"):
            if not fields:
                raise Refused(400)
            folded = True
            piece = line.strip(b" \t")
            if CONTROL_RE.search(piece):
                raise Refused(400)
            if piece:
                name, value = fields[-1]
                fields[-1] = (name, value + b" " + piece if value else piece)
            continue
        name, colon, value = line.partition(b":")
        value = value.strip(b" \t")
        if not colon or not TOKEN_RE.fullmatch(name) or CONTROL_RE.search(value):
            raise Refused(400)
        fields.append((name.lower(), value))
    return fields, folded


def values(fields, name: bytes) -> list:
    return [v for n, v in fields if n == name]


def content_length(lines: list):
    """The body length that Content-Length lines give, and whether they repeat it."""
    if not lines:
        return 0, False
    numbers = set()
    for line in lines:
        for element in line.split(b","):
            element = element.strip(b" \t")
            if not re.fullmatch(rb"[0-9]+", element):
                raise Refused(400)
            numbers.add(int(element))
    if len(numbers) != 1 or max(numbers) > MAX_CHUNK_SIZE:
        raise Refused(400)
    repeated = len(lines) > 1 or b"," in lines[0]
    return numbers.pop(), repeated


def connection_tokens(fields) -> set:
    return {t.strip(b" \t").lower() for v in values(fields, b"connection") for t in v.split(b",")}


def read_chunked(data: bytes, pos: int):
    """RFC 9112 section 7.1: the body and the offset just past it."""
    body = b""
    while True:
        lf = data.find(b"\n", pos, pos + MAX_SIZE_LINE)
        if lf < 0:
            if len(data) - pos >= MAX_SIZE_LINE:
                raise Refused(*BODY_REFUSAL)
            raise CutShort
        line = SIZE_LINE_RE.fullmatch(data, pos, lf + 1)
        if not line or len(line.group(1)) > 16 or int(line.group(1), 16) > MAX_CHUNK_SIZE:
            raise Refused(*BODY_REFUSAL)
        size, pos = int(line.group(1), 16), lf + 1
        if size == 0:
            break
        if len(data) < pos + size:
            raise CutShort
        body, pos = body + data[pos:pos + size], pos + size
        if not data.startswith(b"\r\n", pos):
            if data[pos:pos + 2] in (b"", b"\r"):
                raise CutShort
            raise Refused(*BODY_REFUSAL)
        pos += 2
    while True:
        lf = data.find(b"\n", pos)
        if lf < 0:
            raise CutShort
        line, pos = data[pos:lf + 1], lf + 1
        if line == b"\r\n":
            return body, pos
        name, colon, value = line[:-2].partition(b":")
        if (not line.endswith(b"\r\n") or not colon or not TOKEN_RE.fullmatch(name)
                or CONTROL_RE.search(value.strip(b" \t"))):
            raise Refused(*BODY_REFUSAL)


def is_forwarded(target: bytes) -> bool:
    """Whether the router sends the request to the gateway; the rest get the not-found answer,
    since the server runs with no backend and no static root."""
    return target.lstrip(b"/").startswith(b"quillbrook/v1")


def read_request(data: bytes, start: int):
    """One request from `start`: (what it means, where the next begins, whether the connection
    closes after it, whether a server may refuse it instead)."""
    limit = min(len(data), start + MAX_HEAD)
    begin = skip_empty_lines(data, start)
    end = head_end(data, begin, limit)
    if end is None:
        if len(data) - start >= MAX_HEAD:
            raise Refused(431)
        raise CutShort
    lines, doubtful = head_lines(data[begin:end])
    # Empty lines before a request are to be ignored, "at least one" (RFC 9112 section 2.2).
    doubtful |= begin > start
    parts = lines[0].split(b" ", 2)
    if len(parts) != 3 or not TOKEN_RE.fullmatch(parts[0]):
        raise Refused(400)
    method, target, version_text = parts
    version = VERSION_RE.fullmatch(version_text)
    if not version:
        raise Refused(400)
    if version.group(1) != b"1":
        raise Refused(505)
    target = upstream_target(target)
    fields, folded = read_fields(lines[1:])
    doubtful |= folded
    hosts = values(fields, b"host")
    http10 = version.group(2) == b"0"
    if len(hosts) > 1 or (not hosts and not http10) or not all(map(HOST_RE.fullmatch, hosts)):
        raise Refused(400)
    codings, lengths = values(fields, b"transfer-encoding"), values(fields, b"content-length")
    tokens = connection_tokens(fields)
    close = b"close" in tokens or (http10 and b"keep-alive" not in tokens)
    chunked = bool(codings) and not http10
    if codings:
        # RFC 9112 section 6.1: beside Content-Length, or on HTTP/1.0, the connection closes
        # after the request.
        close |= http10 or bool(lengths)
        doubtful |= http10 or bool(lengths)
    if chunked:
        coding_list = [c.strip(b" \t").lower() for c in codings[0].split(b",")]
        if len(codings) > 1 or coding_list != [b"chunked"]:
            raise Refused(400, 501)
        try:
            body, pos = read_chunked(data, end)
        except Refused:
            if not is_forwarded(target):
                # The not-found answer goes out before the body is read; reading past the body
                # afterwards finds the fault and ends the connection.
                raise Refused(404) from None
            raise
    else:
        length, repeated = content_length(lengths)
        doubtful |= repeated
        if len(data) < end + length:
            raise CutShort
        body, pos = data[end:end + length], end + length
    return Meant(method, target, body), pos, close, doubtful


def strict_reading(data: bytes) -> Reading:
    reading, pos = Reading(), 0
    try:
        while pos < len(data):
            meant, pos, close, doubtful = read_request(data, pos)
            if doubtful:
                reading.refusable.add(len(reading.requests))
            reading.requests.append(meant)
            if close:
                return reading
    except Refused as refused:
        reading.end, reading.statuses = "refused", refused.statuses
        return reading
    except CutShort:
        pass
    reading.end = "cut short"
    return reading


# --- The corpus: templates × variants -------------------------------------------------------
#
# Every case is a function of the path prefix that its requests share, so that what reaches
# the upstream can be told apart by case. Bodies hold a request of their own ("the lookalike"):
# a reader that takes any part of a body for a request forwards it, and one that takes a
# request for body swallows the request that the test sends behind every stream.

def lookalike(p: bytes) -> bytes:
    return b"GET " + p + b"/smuggled HTTP/1.1\r\nHost: a\r\n\r\n"


def head(p: bytes, *lines: bytes, method=b"POST", name=b"a", version=b"HTTP/1.1",
         eol=b"\r\n") -> bytes:
    request_line = method + b" " + p + b"/" + name + b" " + version
    return eol.join([request_line, b"Host: a", *lines]) + eol + eol


def chunk(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


LAST = b"0\r\n\r\n"


def behind_a_request(p: bytes) -> bytes:
    return head(p, method=b"GET", name=b"first")


TE_VARIANTS = {
    "chunked": b"Transfer-Encoding: chunked",
    "capitalised": b"Transfer-Encoding: Chunked",
    "upper case": b"TRANSFER-ENCODING: CHUNKED",
    "no blank": b"Transfer-Encoding:chunked",
    "blanks around": b"Transfer-Encoding:   chunked   ",
    "tabs around": b"Transfer-Encoding:\tchunked\t",
    "bare LF after": b"Transfer-Encoding: chunked\nX-A: b",
    "blank before colon": b"Transfer-Encoding : chunked",
    "tab before colon": b"Transfer-Encoding\t: chunked",
    "folded value": b"Transfer-Encoding:\r\n chunked",
    "folded after another coding": b"Transfer-Encoding: x\r\n chunked",
    "folded into another field": b"X-Pad: 1\r\n Transfer-Encoding: chunked",
    "two lines, chunked first": b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity",
    "two lines, chunked last": b"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked",
    "two lines of chunked": b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
    "chunked twice": b"Transfer-Encoding: chunked, chunked",
    "identity before chunked": b"Transfer-Encoding: identity, chunked",
    "gzip before chunked": b"Transfer-Encoding: gzip, chunked",
    "chunked before identity": b"Transfer-Encoding: chunked, identity",
    "identity": b"Transfer-Encoding: identity",
    "empty": b"Transfer-Encoding:",
    "prefixed": b"Transfer-Encoding: xchunked",
    "suffixed": b"Transfer-Encoding: chunkedx",
    "truncated": b"Transfer-Encoding: chunke",
    "quoted": b'Transfer-Encoding: "chunked"',
    "with a parameter": b"Transfer-Encoding: chunked;q=1",
    "vertical tab before": b"Transfer-Encoding: \x0bchunked",
    "form feed before": b"Transfer-Encoding: \x0cchunked",
    "NUL after": b"Transfer-Encoding: chunked\x00",
    "no-break space before": b"Transfer-Encoding: \xa0chunked",
    "bare CR after": b"Transfer-Encoding: chunked\rX-A: b",
    "underscore in name": b"Transfer_Encoding: chunked",
    "prefixed name": b"X-Transfer-Encoding: chunked",
    "byte above ASCII in name": b"Transfer-Encoding\xff: chunked",
}


def te_alone(p, te):
    return head(p, te) + chunk(b"hello") + LAST


def cl_te(p, te):
    """The length covers the chunked body and the lookalike; chunked ends before it."""
    body = LAST + lookalike(p)
    return head(p, b"Content-Length: %d" % len(body), te) + body


def te_cl(p, te):
    """The length covers only the size line; chunked takes the lookalike as data."""
    size_line = b"%x\r\n" % len(lookalike(p))
    return head(p, b"Content-Length: %d" % len(size_line), te) + chunk(lookalike(p)) + LAST


TE_LAYOUTS = {"alone": te_alone, "CL.TE": cl_te, "TE.CL": te_cl}

# Content-Length values for a body that is the lookalike, given its length.
CL_VARIANTS = {
    "plain": lambda n: [b"%d" % n],
    "leading zeros": lambda n: [b"000%d" % n],
    "blanks around": lambda n: [b"  %d  " % n],
    "tab before": lambda n: [b"\t%d" % n],
    "plus sign": lambda n: [b"+%d" % n],
    "minus sign": lambda n: [b"-%d" % n],
    "decimal point": lambda n: [b"%d.0" % n],
    "hex": lambda n: [b"0x%x" % n],
    "letter after": lambda n: [b"%da" % n],
    "equal list": lambda n: [b"%d, %d" % (n, n)],
    "equal list without blank": lambda n: [b"%d,%d" % (n, n)],
    "unequal list": lambda n: [b"%d, 0" % n],
    "two numbers": lambda n: [b"%d %d" % (n, n)],
    "empty": lambda n: [b""],
    "zero": lambda n: [b"0"],
    "NUL after": lambda n: [b"%d\x00" % n],
    "vertical tab before": lambda n: [b"\x0b%d" % n],
    "Arabic-Indic digits": lambda n: [str(n).translate(str.maketrans("0123456789",
                                                                      "٠١٢٣٤٥٦٧٨٩")).encode()],
    "beyond int64": lambda n: [b"9223372036854775808"],
    "thirty digits": lambda n: [b"1" * 30],
    "two equal lines": lambda n: [b"%d" % n, b"%d" % n],
    "two lines, zero first": lambda n: [b"0", b"%d" % n],
    "two lines, zero last": lambda n: [b"%d" % n, b"0"],
    "two lines, leading zero": lambda n: [b"%d" % n, b"0%d" % n],
}


def with_length(p, lengths):
    lines = [b"Content-Length: " + value for value in lengths]
    return head(p, *lines) + lookalike(p)


CL_LAYOUTS = {
    "alone": with_length,
    "behind a request": lambda p, lengths: behind_a_request(p) + with_length(p, lengths),
}

# Chunked bodies, given the lookalike as data.
CHUNKED_VARIANTS = {
    "one chunk": lambda d: chunk(d) + LAST,
    "upper-case size": lambda d: b"%X\r\n%s\r\n" % (len(d), d) + LAST,
    "leading zeros": lambda d: b"000%x\r\n%s\r\n" % (len(d), d) + b"000" + LAST,
    "byte-sized chunks": lambda d: b"".join(chunk(d[i:i + 1]) for i in range(len(d))) + LAST,
    "extensions": lambda d: b"%x;a=b;c\r\n%s\r\n0;x=\"y z\"\r\n\r\n" % (len(d), d),
    "blanks around extensions": lambda d: b"%x \t;\t a \t= b\r\n%s\r\n" % (len(d), d) + LAST,
    "escapes in a quoted extension": lambda d: b'%x;a="\\";\\\\ \xe9"\r\n%s\r\n' % (len(d), d)
    + LAST,
    "long extension within the limit": lambda d: b"%x;" % len(d) + b"e" * 4000 + b"\r\n" + d
    + b"\r\n" + LAST,
    "trailers": lambda d: chunk(d) + b"0\r\nX-T: 1\r\nX-U: \xa0v\r\n\r\n",
    "framing fields as trailers": lambda d: chunk(d)
    + b"0\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
    "data that looks like a last chunk": lambda d: chunk(LAST + d) + LAST,
    "bare LF ending the size line": lambda d: b"%x\n%s\r\n" % (len(d), d) + LAST,
    "bare LF ending every line": lambda d: b"%x\n%s\n0\n\n" % (len(d), d),
    "bare LF after data": lambda d: b"%x\r\n%s\n" % (len(d), d) + LAST,
    "bare CR after data": lambda d: b"%x\r\n%s\r" % (len(d), d) + LAST,
    "nothing after data": lambda d: b"%x\r\n%s" % (len(d), d) + LAST,
    "LF-only last chunk": lambda d: chunk(d) + b"0\n\r\n",
    "LF-only end of trailers": lambda d: chunk(d) + b"0\r\n\n",
    "trailer ended by bare LF": lambda d: chunk(d) + b"0\r\nX: y\n\r\n",
    "bare CR in the size line": lambda d: b"%x\rX\r\n%s\r\n" % (len(d), d) + LAST,
    "bare CR in an extension": lambda d: b"%x;a\rb\r\n%s\r\n" % (len(d), d) + LAST,
    "bare LF in an extension": lambda d: b"%x;a\n%s\r\n" % (len(d), d) + LAST,
    "bare LF in a quoted extension": lambda d: b'%x;a="\n"\r\n%s\r\n' % (len(d), d) + LAST,
    "blank before size": lambda d: b" %x\r\n%s\r\n" % (len(d), d) + LAST,
    "blank after size": lambda d: b"%x \r\n%s\r\n" % (len(d), d) + LAST,
    "tab after size": lambda d: b"%x\t\r\n%s\r\n" % (len(d), d) + LAST,
    "blank after an extension": lambda d: b"%x;a \r\n%s\r\n" % (len(d), d) + LAST,
    "empty extension": lambda d: b"%x;\r\n%s\r\n" % (len(d), d) + LAST,
    "extension without a name": lambda d: b"%x;=b\r\n%s\r\n" % (len(d), d) + LAST,
    "unclosed quoted extension": lambda d: b'%x;a="b\r\n%s\r\n' % (len(d), d) + LAST,
    "control byte in an extension": lambda d: b"%x;a=\x01\r\n%s\r\n" % (len(d), d) + LAST,
    "NUL after size": lambda d: b"%x\x00\r\n%s\r\n" % (len(d), d) + LAST,
    "signed size": lambda d: b"+%x\r\n%s\r\n" % (len(d), d) + LAST,
    "negative size": lambda d: b"-%x\r\n%s\r\n" % (len(d), d) + LAST,
    "0x prefix": lambda d: b"0x%x\r\n%s\r\n" % (len(d), d) + LAST,
    "size too small": lambda d: b"%x\r\n%s\r\n" % (len(d) - 5, d) + LAST,
    "size too large": lambda d: b"%x\r\n%s\r\n" % (len(d) + 2, d) + LAST,
    "size wrapping past 64 bits": lambda d: b"1%016x\r\n%s\r\n" % (len(d), d) + LAST,
    "size beyond int64": lambda d: b"8%015x\r\n%s\r\n" % (len(d), d) + LAST,
    "17 digits with leading zeros": lambda d: b"%017x\r\n%s\r\n" % (len(d), d) + LAST,
    "size line over the limit": lambda d: b"%x;" % len(d) + b"e" * 5000 + b"\r\n" + d
    + b"\r\n" + LAST,
    "folded trailer": lambda d: chunk(d) + b"0\r\nX: a\r\n b\r\n\r\n",
    "NUL in a trailer": lambda d: chunk(d) + b"0\r\nX: a\x00b\r\n\r\n",
    "trailer without colon": lambda d: chunk(d) + b"0\r\nX a\r\n\r\n",
    "two last chunks": lambda d: chunk(d) + LAST + LAST,
    "chunk after the last chunk": lambda d: b"0\r\n" + chunk(d) + b"\r\n",
}


def chunked_body(p, variant):
    return head(p, b"Transfer-Encoding: chunked") + variant(lookalike(p))


def local(p: bytes) -> bytes:
    """A path prefix that the server answers itself, without reading the body first."""
    return p.replace(b"/quillbrook/v1", b"/local")


CHUNKED_LAYOUTS = {
    "alone": chunked_body,
    "behind a request": lambda p, variant: behind_a_request(p) + chunked_body(p, variant),
    "to a local path": lambda p, variant: behind_a_request(p) + chunked_body(local(p), variant),
}


def padded_head(p: bytes, size: int) -> bytes:
    """A GET whose head takes exactly `size` bytes."""
    short = head(p, b"X: ", method=b"GET")
    return head(p, b"X: " + b"a" * (size - len(short)), method=b"GET")


QUIRKS = {
    "HTTP/0.9 request": lambda p: b"GET " + p + b"/a\r\n",
    "HTTP/0.9 request and empty line": lambda p: b"GET " + p + b"/a\r\n\r\n",
    "HTTP/1.0 without Host": lambda p: b"GET " + p + b"/a HTTP/1.0\r\n\r\n",
    "HTTP/1.0 keep-alive": lambda p: b"GET " + p + b"/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "HTTP/1.0 body by length": lambda p: head(p, b"Connection: keep-alive", b"Content-Length: %d"
                                              % len(lookalike(p)), version=b"HTTP/1.0")
    + lookalike(p),
    "HTTP/1.2": lambda p: head(p, method=b"GET", version=b"HTTP/1.2"),
    "HTTP/2.0 request line": lambda p: head(p, method=b"GET", version=b"HTTP/2.0"),
    "lower-case protocol name": lambda p: head(p, method=b"GET", version=b"http/1.1"),
    "two blanks in the request line": lambda p: b"GET  " + p + b"/a HTTP/1.1\r\nHost: a\r\n\r\n",
    "tab in the request line": lambda p: b"GET\t" + p + b"/a HTTP/1.1\r\nHost: a\r\n\r\n",
    "blank after the version": lambda p: head(p, method=b"GET", version=b"HTTP/1.1 "),
    "NUL in the target": lambda p: head(p, method=b"GET", name=b"a\x00b"),
    "NUL in the method": lambda p: head(p, method=b"G\x00T"),
    "NUL in a field name": lambda p: head(p, b"X\x00A: b", method=b"GET"),
    "NUL in a field value": lambda p: head(p, b"X-A: b\x00c", method=b"GET"),
    "DEL in a field value": lambda p: head(p, b"X-A: b\x7f", method=b"GET"),
    "bytes above ASCII in a field value": lambda p: head(p, b"X-A: \xa0caf\xc3\xa9\xff",
                                                         method=b"GET"),
    "field line without colon": lambda p: head(p, b"X-A b", method=b"GET"),
    "no Host": lambda p: b"GET " + p + b"/a HTTP/1.1\r\n\r\n",
    "two Host lines": lambda p: head(p, b"Host: a", method=b"GET"),
    "blank in Host": lambda p: b"GET " + p + b"/a HTTP/1.1\r\nHost: a b\r\n\r\n",
    "absolute-form target": lambda p: b"GET http://a" + p + b"/a HTTP/1.1\r\nHost: a\r\n\r\n",
    "absolute-form target naming another host": lambda p: b"GET http://other.example" + p
    + b"/a?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
    "absolute-form https target": lambda p: b"GET https://a" + p
    + b"/a HTTP/1.1\r\nHost: a\r\n\r\n",
    "relative target": lambda p: b"GET " + p[1:] + b"/a HTTP/1.1\r\nHost: a\r\n\r\n",
    "obs-fold": lambda p: head(p, b"X-A: a", b" b", method=b"GET"),
    "first field line folded": lambda p: b"GET " + p + b"/a HTTP/1.1\r\n Host: a\r\n\r\n",
    "Content-Length on a folded line": lambda p: head(
        p, b"X-A: 1", b" Content-Length: %d" % len(lookalike(p))) + lookalike(p),
    "blank before colon in Content-Length": lambda p: head(
        p, b"Content-Length : %d" % len(lookalike(p))) + lookalike(p),
    "bare LF line ends": lambda p: head(p, b"Content-Length: %d" % len(lookalike(p)),
                                        eol=b"\n") + lookalike(p),
    "bare LF line ends with a chunked body": lambda p: head(
        p, b"Transfer-Encoding: chunked", eol=b"\n") + chunk(lookalike(p)) + LAST,
    "CRLF and LF mixed": lambda p: b"GET " + p + b"/a HTTP/1.1\nHost: a\r\nX: 1\n\r\n",
    "bare CR line ends": lambda p: b"GET " + p + b"/a HTTP/1.1\rHost: a\r\r",
    "leading empty lines": lambda p: b"\r\n\n\r\n" + head(p, method=b"GET"),
    "leading line of blanks": lambda p: b" \r\n" + head(p, method=b"GET"),
    "head at the size limit": lambda p: padded_head(p, MAX_HEAD),
    "head over the size limit": lambda p: padded_head(p, MAX_HEAD + 1),
    "request line over the size limit": lambda p: head(p, method=b"GET", name=b"a" * MAX_HEAD),
    "Expect 100-continue": lambda p: head(p, b"Expect: 100-continue", b"Content-Length: %d"
                                          % len(lookalike(p))) + lookalike(p),
    "Connection close before a pipelined request": lambda p: head(
        p, b"Connection: close", method=b"GET") + lookalike(p),
    "close token in a list": lambda p: head(p, b"Connection: keep-alive, close",
                                            method=b"GET") + lookalike(p),
    "GET with a body": lambda p: head(p, b"Content-Length: %d" % len(lookalike(p)),
                                      method=b"GET") + lookalike(p),
    "pipelined bodies by length and chunked": lambda p: head(
        p, b"Content-Length: %d" % len(lookalike(p))) + lookalike(p) + head(
        p, b"Transfer-Encoding: chunked", name=b"b") + chunk(lookalike(p)) + LAST,
}


# HTTP/1.0 keep-alive requests after which the connection must close all the same.
HTTP10_CLOSING = {
    "HTTP/1.0 keep-alive and close": lambda p: b"GET " + p
    + b"/a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
    "HTTP/1.0 chunked": lambda p: head(p, b"Connection: keep-alive", b"Transfer-Encoding: chunked",
                                       version=b"HTTP/1.0") + lookalike(p),
    "HTTP/1.0 chunked with length": lambda p: head(
        p, b"Connection: keep-alive", b"Transfer-Encoding: chunked",
        b"Content-Length: %d" % len(lookalike(p)), version=b"HTTP/1.0") + lookalike(p),
}


def cross(label: str, layouts: dict, variants: dict, adapt=lambda value, p: value) -> dict:
    """Every variant in every layout; `adapt` turns a variant into what the layout takes."""
    return {f"{label} {variant}, {layout}":
            lambda p, make=make, value=value: make(p, adapt(value, p))
            for layout, make in layouts.items() for variant, value in variants.items()}


FAMILIES = {
    "Transfer-Encoding": cross("TE", TE_LAYOUTS, TE_VARIANTS),
    "Content-Length": cross("Content-Length", CL_LAYOUTS, CL_VARIANTS,
                            lambda lengths, p: lengths(len(lookalike(p)))),
    "chunked": cross("chunked", CHUNKED_LAYOUTS, CHUNKED_VARIANTS),
    "quirks": QUIRKS,
    "HTTP/1.0 closing": HTTP10_CLOSING,
}
CORPUS = {name: make for family in FAMILIES.values() for name, make in family.items()}
CASE_IDS = {name: i for i, name in enumerate(CORPUS)}


def prefix(name: str) -> bytes:
    return b"/quillbrook/v1/h%d" % CASE_IDS[name]


def closing_request(p: bytes) -> bytes:
    """Sent behind every stream: read as a request of its own, it ends the connection."""
    return b"GET " + p + b"/last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"


# --- The recording upstream -----------------------------------------------------------------

CASE_RE = re.compile(rb"/quillbrook/v1/h(\d+)/")


def summary(req: Meant) -> bytes:
    return b"%s %s %s" % (req.method, req.target, hashlib.sha256(req.body).hexdigest().encode())


class Recorder:
    """Answers every whole request with its summary and files it under its case; requests
    whose body the proxy did not finish are dropped, since no server would act on them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by_case = {}
        self.faults = []
        self.upstream = Upstream(self.serve)

    def serve(self, peer: Peer):
        # Pooled connections may idle for as long as the tests run.
        peer.sock.settimeout(None)
        try:
            while peer.buf or peer.fill():
                req = Request(peer.read_until(b"\r\n\r\n"))
                peer.read_body(req, keep=True)
                self.file(Meant(req.method, req.target, req.body))
                peer.send(answer(body=summary(Meant(req.method, req.target, req.body))))
        except EOFError:
            pass  # the proxy gave up on a request part way through
        except ValueError as exc:
            with self.lock:
                self.faults.append(f"malformed framing from the proxy: {exc}")

    def file(self, meant: Meant):
        case = CASE_RE.match(meant.target)
        with self.lock:
            self.by_case.setdefault(int(case.group(1)) if case else -1, []).append(meant)

    def received(self, case: int) -> list:
        with self.lock:
            return list(self.by_case.get(case, []))


@pytest.fixture(scope="module")
def recorder():
    rec = Recorder()
    yield rec
    rec.upstream.stop()


@pytest.fixture
def server(rp, recorder):
    return rp.shared(*ARGS, f"-gateway={recorder.upstream.address}", env=RELEASE)


# --- The test -------------------------------------------------------------------------------

def answers_until_close(conn: Conn) -> list:
    """Every final answer on the connection until the server ends it."""
    answers = []
    while True:
        try:
            resp = conn.read_response(timeout=IO_TIMEOUT)
        except EOFError:
            if conn.buf:
                raise
            return answers
        if not 100 <= resp.status < 200:
            answers.append(resp)


def outcome(answers: list, received: list) -> str:
    lines = [f"upstream received {len(received)}:"]
    lines += [f"  {r.method!r} {r.target!r} body {r.body[:60]!r}" for r in received]
    lines += ["client got: " + ", ".join(f"{a.status} {a.body[:60]!r}" for a in answers)]
    return "\n".join(lines)


def expected_answer(meant: Meant) -> bytes:
    if is_forwarded(meant.target):
        return summary(meant)
    return not_found_body(meant.target.split(b"?")[0].lstrip(b"/"))


def check_refused(answers: list, statuses: frozenset):
    """A refusal: at most one answer, an error; none only where a forward was under way."""
    assert len(answers) <= 1, "answers after a refusal"
    if answers:
        assert answers[0].status >= 400
        assert not statuses or answers[0].status in statuses
    else:
        assert not statuses or statuses == BODY_REFUSAL, "no error answer"


def check_stream(reading: Reading, answers: list, received: list):
    """The server took the reading's requests, or those before one it may refuse; the upstream
    got the forwarded ones among them and the client their answers, in order."""
    meant = reading.requests

    def took(count: int) -> bool:
        return (received == [m for m in meant[:count] if is_forwarded(m.target)]
                and [a.body for a in answers[:count]] == list(map(expected_answer, meant[:count])))

    if took(len(meant)):
        rest = answers[len(meant):]
        if reading.end == "refused":
            check_refused(rest, reading.statuses)
        else:
            assert rest == [], "answers beyond the reading's requests"
        return
    refused_at = next((i for i in sorted(reading.refusable) if took(i)), None)
    assert refused_at is not None, "the requests taken differ from the reading's"
    check_refused(answers[refused_at:], frozenset())


def stream_fault(server, recorder: Recorder, name: str):
    """Sends the case's stream and compares what came of it with the strict reading; returns
    what differs, or None."""
    p = prefix(name)
    stream = CORPUS[name](p) + closing_request(p)
    reading = strict_reading(stream)
    if reading.end == "cut short":
        return f"{name}: the strict reading waits for more bytes, so the stream would hang"
    answers = []
    try:
        with Conn.plain(server.plain_port, HOST) as conn:
            conn.send(stream)
            answers = answers_until_close(conn)
        failure = None
    except (OSError, EOFError) as exc:
        failure = exc
    received = recorder.received(CASE_IDS[name])
    try:
        assert failure is None, f"the connection did not end cleanly: {failure!r}"
        check_stream(reading, answers, received)
    except AssertionError as exc:
        return f"{name}: {exc}\nstrict reading: {reading}\n{outcome(answers, received)}"
    return None


def assert_read_one_way(server, recorder: Recorder, names: list):
    """Sends every stream on a connection of its own, many at a time."""
    with ThreadPoolExecutor(max_workers=min(len(names), 64)) as pool:
        faults = [f for f in pool.map(lambda n: stream_fault(server, recorder, n), names) if f]
    assert not faults, (f"{len(faults)} of {len(names)} streams were not read as the strict "
                        "reading has them:\n\n" + "\n\n".join(faults))
    assert recorder.faults == []


def refuses_a_chunked_body(name: str) -> bool:
    p = prefix(name)
    return strict_reading(CORPUS[name](p) + closing_request(p)).statuses == BODY_REFUSAL


@pytest.mark.parametrize("family", FAMILIES)
def test_streams_are_read_one_way(server, recorder, family):
    names = [name for name in FAMILIES[family] if not refuses_a_chunked_body(name)]
    assert_read_one_way(server, recorder, names)


def test_malformed_chunked_bodies_are_refused(server, recorder):
    assert_read_one_way(server, recorder, [name for name in CORPUS if refuses_a_chunked_body(name)])


# The strict reading itself, on the classics, by hand from RFC 9112: (requests as (name, body),
# the end, the indexes that may be refused).
CLASSIC_READINGS = {
    "TE chunked, CL.TE": ([(b"a", b"")], "close", {0}),
    "TE chunked, TE.CL": ([(b"a", b"lookalike")], "close", {0}),
    "TE blank before colon, CL.TE": ([], "refused", set()),
    "TE folded into another field, alone": ([(b"a", b"")], "refused", {0}),
    "Content-Length zero, alone": ([(b"a", b""), (b"smuggled", b""), (b"last", b"")], "close",
                                   set()),
    "chunked bare LF ending every line, behind a request": ([(b"first", b"")], "refused", set()),
    "HTTP/1.0 chunked": ([(b"a", b"")], "close", {0}),
}


@pytest.mark.parametrize("name", CLASSIC_READINGS)
def test_strict_reading_of_classics(name):
    p = prefix(name)
    reading = strict_reading(CORPUS[name](p) + closing_request(p))
    requests, end, refusable = CLASSIC_READINGS[name]
    assert [(m.target.rsplit(b"/", 1)[1], m.body) for m in reading.requests] == [
        (n, lookalike(p) if body == b"lookalike" else body) for n, body in requests]
    assert (reading.end, reading.refusable) == (end, refusable)
