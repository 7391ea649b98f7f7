"""Small upstream servers for the forwarding tests. Each one runs a script per accepted
connection and records every byte it receives, so tests can compare what went up exactly."""

import asyncio
import socket
import struct
import threading
import time
from dataclasses import dataclass

import websockets

IO_TIMEOUT = 5.0
STOP_TIMEOUT = 5.0


@dataclass
class Request:
    """One request as the upstream read it: the raw head and the decoded body."""
    head: bytes
    body: bytes = b""

    @property
    def request_line(self) -> bytes:
        return self.head.split(b"\r\n", 1)[0]

    @property
    def method(self) -> bytes:
        return self.request_line.split(b" ")[0]

    @property
    def target(self) -> bytes:
        return self.request_line.split(b" ")[1]

    @property
    def headers(self) -> list:
        pairs = []
        for line in self.head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            pairs.append((name.decode("latin-1"), value.strip().decode("latin-1")))
        return pairs

    def header_all(self, name: str) -> list:
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def header(self, name: str):
        values = self.header_all(name)
        return values[0] if values else None

    def is_chunked(self) -> bool:
        return (self.header("Transfer-Encoding") or "").lower() == "chunked"


class Peer:
    """One accepted connection, as a script sees it."""

    def __init__(self, sock: socket.socket, upstream: "Upstream"):
        self.sock = sock
        self.sock.settimeout(IO_TIMEOUT)
        self.upstream = upstream
        self.buf = b""

    def fill(self) -> bool:
        """Reads more bytes; False at end of stream."""
        try:
            chunk = self.sock.recv(1 << 20)
        except ConnectionResetError:
            return False
        if not chunk:
            return False
        self.upstream.note_bytes(chunk)
        self.buf += chunk
        return True

    def read_until(self, marker: bytes) -> bytes:
        while marker not in self.buf:
            if not self.fill():
                raise EOFError(f"connection closed before {marker!r}")
        part, self.buf = self.buf.split(marker, 1)
        return part

    def read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self.fill():
                raise EOFError(f"connection closed after {len(self.buf)} of {n} bytes")
        part, self.buf = self.buf[:n], self.buf[n:]
        return part

    def read_head(self):
        """The next request head, or None when the connection ends cleanly before one."""
        if not self.buf and not self.fill():
            return None
        req = Request(self.read_until(b"\r\n\r\n"))
        self.upstream.note_request(req)
        return req

    def read_request(self):
        """The next request with its body, or None when the connection ends before one."""
        req = self.read_head()
        if req is None:
            return None
        self.read_body(req, keep=True)
        return req

    def read_body(self, req: Request, keep=False, sink=None) -> int:
        """Reads the request body by its framing and returns its length. The body is kept on
        the request when asked to, and each piece goes to `sink`, so huge bodies need not be
        stored."""
        def take(piece):
            if keep:
                req.body += piece
            if sink:
                sink(piece)
        if req.is_chunked():
            return self._read_chunked(take)
        length = int(req.header("Content-Length") or 0)
        self._read_counted(length, take)
        return length

    def _read_counted(self, left: int, take):
        while left:
            if not self.buf and not self.fill():
                raise EOFError(f"body ended {left} bytes short")
            piece, self.buf = self.buf[:left], self.buf[left:]
            left -= len(piece)
            take(piece)

    def _read_chunked(self, take) -> int:
        total = 0
        while True:
            size = int(self.read_until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                # Trailer lines, up to the empty line that ends the body.
                while self.read_until(b"\r\n"):
                    pass
                return total
            self._read_counted(size, take)
            total += size
            self.read_exact(2)

    def send(self, data: bytes):
        self.sock.sendall(data)

    def reset(self):
        """Ends the connection with a reset instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def wait_closed(self, timeout=IO_TIMEOUT) -> bool:
        """True when the other side closes the connection within the timeout."""
        self.sock.settimeout(timeout)
        try:
            while self.fill():
                pass
        except (socket.timeout, OSError):
            return False
        return True


class Upstream:
    """A TCP server whose connections each run `script(peer)` on a thread of their own."""

    def __init__(self, script, host="127.0.0.1"):
        self.script = script
        self.listener = socket.create_server((host, 0))
        self.host = host
        self.port = self.listener.getsockname()[1]
        self.address = f"{host}:{self.port}"
        self.peers = []
        self.requests = []
        self.raw = b""
        self.errors = []
        self.changed = threading.Condition()
        self._socks = []
        self._threads = []
        self._closing = False
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    @property
    def connections(self) -> int:
        with self.changed:
            return len(self.peers)

    def note_bytes(self, chunk: bytes):
        with self.changed:
            # Huge bodies would swamp the record; keep what the tests compare.
            if len(self.raw) < 1 << 20:
                self.raw += chunk[: (1 << 20) - len(self.raw)]

    def note_request(self, req: Request):
        with self.changed:
            self.requests.append(req)
            self.changed.notify_all()

    def wait_requests(self, count: int, timeout=IO_TIMEOUT) -> list:
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.requests) >= count, timeout):
                raise AssertionError(f"{len(self.requests)} of {count} requests reached "
                                     f"{self.address} within {timeout}s; script failures: "
                                     f"{self.errors!r}")
            return list(self.requests)

    def _accept(self):
        while True:
            try:
                sock, peer = self.listener.accept()
            except OSError:
                return
            with self.changed:
                if self._closing:
                    sock.close()
                    return
                self.peers.append(peer)
                self._socks.append(sock)
                self.changed.notify_all()
            thread = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, sock: socket.socket):
        try:
            self.script(Peer(sock, self))
        except Exception as exc:  # noqa: BLE001 - the test reads what went wrong
            with self.changed:
                self.errors.append(exc)
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def stop(self):
        with self.changed:
            self._closing = True
            socks = list(self._socks)
        # Closing alone does not wake a thread blocked in accept on Linux; shutting down does.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._acceptor.join(STOP_TIMEOUT)
        for thread in self._threads:
            thread.join(STOP_TIMEOUT)


def answer(status_line=b"HTTP/1.1 200 OK", headers=(), body=b"", length=True) -> bytes:
    """An answer head and body; Content-Length is added unless told not to."""
    lines = [status_line, *headers]
    if length:
        lines.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def chunked(pieces, trailers=()) -> bytes:
    """A chunked body made of the pieces, ending with the trailer lines given."""
    out = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p)
    return out + b"0\r\n" + b"".join(t + b"\r\n" for t in trailers) + b"\r\n"


def answer_each(make_answer):
    """A script that answers every request on the connection with make_answer(request)."""
    def script(peer: Peer):
        while (req := peer.read_request()) is not None:
            peer.send(make_answer(req))
    return script


def fixed(raw: bytes):
    return answer_each(lambda _req: raw)


def once(raw: bytes):
    """A script that answers the first request with raw bytes and then closes."""
    def script(peer: Peer):
        if peer.read_request() is not None:
            peer.send(raw)
    return script


class WebSocketEcho:
    """A WebSocket server that sends back every message, on its own event loop thread."""

    def __init__(self, host="127.0.0.1"):
        self.paths = []
        self.request_headers = []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(self._start(host), self.loop).result(
            IO_TIMEOUT)
        self.port = self.server.sockets[0].getsockname()[1]
        self.address = f"{host}:{self.port}"

    async def _start(self, host):
        return await websockets.serve(self._echo, host, 0)

    async def _echo(self, ws, path=None):
        self.paths.append(ws.path)
        self.request_headers.append(dict(ws.request_headers.raw_items()))
        async for message in ws:
            await ws.send(message)

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        try:
            asyncio.run_coroutine_threadsafe(close(), self.loop).result(STOP_TIMEOUT)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(STOP_TIMEOUT)
            self.loop.close()


def wait_until(predicate, timeout=IO_TIMEOUT, interval=0.02) -> bool:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True
