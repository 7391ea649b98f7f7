"""Starting, watching and stopping reverse_proxy processes for the end-to-end tests."""

import os
import re
import resource
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import wire

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("RP_BINARY") or REPO / "build" / "reverse_proxy").resolve()

PLAIN_PORT = 8081
ARGS = ("-port=8081", "-backend=")
READY_TIMEOUT = 30.0  # key generation on a loaded machine under the sanitizers
WAIT_TIMEOUT = 5.0

# Variables of the caller that would change what the server does.
SCRUBBED_ENV = ("RP_MODE", "OPENSSL_CONF", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD")

ACCESS_LINE = re.compile(
    r"^\[RP\] (?P<date>\d{4}/\d\d/\d\d) - (?P<time>\d\d:\d\d:\d\d)"
    r" \| (?P<status>.{3}) \| (?P<latency>.{13}) \| (?P<client>.{15})"
    r" \| (?P<method>.{7,}?)  (?P<path>\".*\")\n", re.M)

# The date-and-time logger's prefix on standard error.
LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def base_env(extra=None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in SCRUBBED_ENV}
    env.update(extra or {})
    return env


@dataclass
class Finished:
    rc: int
    stdout: bytes
    stderr: bytes
    cwd: Path


class Server:
    def __init__(self, proc, cwd: Path, out: Path, err: Path, plain_port):
        self.proc = proc
        self.pid = proc.pid
        self.cwd = cwd
        self.plain_port = plain_port
        self.tls_port = wire.TLS_PORT
        self._out = out
        self._err = err
        self.exit_expected = False

    def stdout_bytes(self) -> bytes:
        return self._out.read_bytes()

    def stderr_bytes(self) -> bytes:
        return self._err.read_bytes()

    def stdout(self) -> str:
        return self.stdout_bytes().decode("utf-8", "surrogateescape")

    def stderr(self) -> str:
        return self.stderr_bytes().decode("utf-8", "surrogateescape")

    def mark(self) -> int:
        """Current length of standard output, to read what a later request adds."""
        return len(self.stdout_bytes())

    def since(self, mark: int) -> bytes:
        return self.stdout_bytes()[mark:]

    def alive(self) -> bool:
        return self.proc.poll() is None

    def wait_for(self, pattern, stream="stdout", since=0, timeout=WAIT_TIMEOUT):
        """Polls a stream until the regular expression matches; returns the match."""
        regex = re.compile(pattern, re.M) if isinstance(pattern, str) else pattern
        read = self.stdout_bytes if stream == "stdout" else self.stderr_bytes
        deadline = time.monotonic() + timeout
        while True:
            text = read()[since:].decode("utf-8", "surrogateescape")
            match = regex.search(text)
            if match:
                return match
            if time.monotonic() > deadline:
                raise AssertionError(f"{regex.pattern!r} not on {stream} within {timeout}s; "
                                     f"{stream} holds {text[-2000:]!r}")
            time.sleep(0.02)

    def wait_access(self, quoted_path: str, since=0, timeout=WAIT_TIMEOUT):
        """Waits for the access-log line of the request whose quoted path is given."""
        return self.wait_for(
            r"^\[RP\] .*  " + re.escape(quoted_path) + r"\n", since=since, timeout=timeout)

    def sync(self, since: int, quoted_path: str) -> bytes:
        """Waits for the access-log line of the request whose quoted path is given; returns the
        standard output written after `since` up to the end of that line. Lines of other
        connections may come before or after it: each connection has its own order."""
        match = self.wait_access(quoted_path, since=since)
        return match.string[:match.end()].encode("utf-8", "surrogateescape")

    def before_marker(self, since: int, conn=None) -> bytes:
        """Sends a marker request and returns the standard output written after `since` and
        before the marker's lines. The marker goes on `conn` while the server keeps it open,
        as one connection's requests are logged in order; otherwise on a new connection, which
        only follows requests whose connections the server has already closed."""
        marker = f"sync-{time.monotonic_ns()}"
        request = wire.get("/" + marker)
        if conn is None or not answered_on(conn, request):
            wire.exchange(self.plain_port, request)
        out = self.sync(since, f'"/{marker}"')
        return out[:out.index(marker.encode() + b"\n")]

    def ask(self, data: bytes, head_only=False, tls=False, family=None, host=wire.HOST,
            source=None):
        """Sends one request on a new connection; returns the answer and what the server
        wrote on standard output meanwhile."""
        mark = self.mark()
        if tls:
            conn = wire.Conn.tls()
        else:
            conn = wire.Conn.plain(self.plain_port, host, family or socket.AF_INET, source)
        with conn:
            resp = conn.request(data, head_only=head_only)
            return resp, self.before_marker(mark, conn)

    def stop(self):
        self.exit_expected = True
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
        self.proc.wait(WAIT_TIMEOUT)

    def died_unexpectedly(self) -> bool:
        return not self.exit_expected and self.proc.poll() is not None

    def describe(self) -> str:
        return (f"server {self.pid} exited with status {self.proc.returncode}; "
                f"stderr: {self.stderr_excerpt()!r}")

    def stderr_excerpt(self) -> str:
        """The top of a sanitizer report when there is one (it names the fault), else the tail."""
        text = self.stderr()
        report = text.find("==ERROR:")
        if report < 0:
            report = text.find("runtime error:")
        return text[report:report + 4000] if report >= 0 else text[-2000:]


def sanitized(pid: int) -> bool:
    """True for a server built with the address sanitizer, whose shadow memory and quarantine
    make its resident memory say nothing about the server's own."""
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


def answered_on(conn: wire.Conn, data: bytes) -> bool:
    """Sends a request on a connection the server may have closed; False when it had."""
    try:
        conn.request(data)
    except TimeoutError:
        raise
    except (EOFError, OSError):
        return False
    return True


def tls_handshake_ok(port=wire.TLS_PORT) -> bool:
    try:
        with socket.create_connection((wire.HOST, port), timeout=0.5) as raw:
            with wire.tls_context().wrap_socket(raw, server_hostname="localhost"):
                return True
    except OSError:
        return False


def tcp_connect_ok(port: int) -> bool:
    try:
        with socket.create_connection((wire.HOST, port), timeout=0.5):
            return True
    except OSError:
        return False


class Registry:
    """Session-wide owner of server processes: port 443 allows one live server at a time."""

    def __init__(self, base: Path):
        self.base = base
        self.count = 0
        self.live = None
        self.live_key = None

    def _paths(self):
        self.count += 1
        name = f"run-{self.count}"
        cwd = self.base / name
        cwd.mkdir()
        return cwd, self.base / f"{name}.stdout", self.base / f"{name}.stderr"

    def _spawn(self, args, env, umask, cwd, argv0, open_files=None, wrapper=None):
        self.stop_live()
        run_dir, out, err = self._paths()
        cwd = cwd or run_dir

        def limit_open_files():
            if open_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        # A wrapper command (such as one that drops privileges) runs the binary itself.
        argv = [argv0 or str(BINARY), *args]
        executable = str(BINARY)
        if wrapper:
            argv, executable = [*wrapper, str(BINARY), *args], None
        with open(out, "wb") as out_fh, open(err, "wb") as err_fh:
            proc = subprocess.Popen(
                argv, executable=executable, cwd=cwd,
                env=base_env(env), stdin=subprocess.DEVNULL, stdout=out_fh, stderr=err_fh,
                umask=umask, preexec_fn=limit_open_files)
        return proc, cwd, out, err

    def start(self, *args, env=None, plain_port=PLAIN_PORT, umask=0o022, cwd=None, argv0=None,
              key=None, open_files=None, wrapper=None) -> Server:
        proc, cwd, out, err = self._spawn(args, env, umask, cwd, argv0, open_files, wrapper)
        server = Server(proc, cwd, out, err, plain_port)
        self.live, self.live_key = server, key
        try:
            self._wait_ready(server)
        except BaseException:
            server.stop()
            raise
        return server

    def run(self, *args, env=None, umask=0o022, cwd=None, argv0=None,
            timeout=READY_TIMEOUT) -> Finished:
        """Runs the binary to its end, for invocations that must exit on their own."""
        proc, cwd, out, err = self._spawn(args, env, umask, cwd, argv0)
        try:
            rc = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError(f"{args} still running after {timeout}s") from None
        return Finished(rc, out.read_bytes(), err.read_bytes(), cwd)

    def _wait_ready(self, server: Server):
        deadline = time.monotonic() + READY_TIMEOUT
        tls_up = False
        while True:
            if not server.alive():
                raise AssertionError("server ended during start-up: " + server.describe())
            tls_up = tls_up or tls_handshake_ok()
            if tls_up and (server.plain_port is None or tcp_connect_ok(server.plain_port)):
                return
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"server not listening within {READY_TIMEOUT}s (443 up: {tls_up}); "
                    f"stderr: {server.stderr()[-2000:]!r}")
            time.sleep(0.05)

    def stop_live(self):
        if self.live is not None:
            live, self.live, self.live_key = self.live, None, None
            live.stop()


class Session:
    """Per-test view of the registry: servers a test starts die with the test, the shared
    one survives it but must still be running when the test ends."""

    def __init__(self, registry: Registry):
        self.registry = registry
        self.owned = []
        self.shared_used = None

    def start(self, *args, **kw) -> Server:
        server = self.registry.start(*args, **kw)
        self.owned.append(server)
        return server

    def run(self, *args, **kw) -> Finished:
        return self.registry.run(*args, **kw)

    def shared(self, *args, env=None, plain_port=PLAIN_PORT, cwd=None, wrapper=None) -> Server:
        key = (args, tuple(sorted((env or {}).items())), plain_port, cwd and str(cwd),
               wrapper and tuple(wrapper))
        reg = self.registry
        if reg.live is None or reg.live_key != key or not reg.live.alive():
            reg.start(*args, env=env, plain_port=plain_port, cwd=cwd, key=key, wrapper=wrapper)
        self.shared_used = reg.live
        return reg.live

    def finish(self):
        faults = [s.describe() for s in self.owned if s.died_unexpectedly()]
        if self.shared_used is not None and self.shared_used.died_unexpectedly():
            faults.append(self.shared_used.describe())
            self.shared_used.exit_expected = True
        for server in self.owned:
            server.stop()
            if self.registry.live is server:
                self.registry.live = None
        if faults:
            raise AssertionError("server died during the test: " + "; ".join(faults))
