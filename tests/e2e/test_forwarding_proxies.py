"""Forwarding through the outgoing proxies named by the environment: HTTP, HTTPS and SOCKS5
proxies, the exclusion list, loopback upstreams and the refusal in a CGI environment."""

import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from server import LOG_PREFIX
from upstreams import Upstream, answer, answer_each
from wire import Conn, get

RELEASE = {"RP_MODE": "release"}
PROXY_ERROR = LOG_PREFIX + "http: proxy error: "
# Upstreams that are not on a loopback address, so that a proxy is used for them at all.
UPSTREAM_HOST = "192.0.2.10"
# The proxies' own outgoing address: an upstream that sees it as its peer was reached through
# a proxy.
PROXY_EGRESS = "192.0.2.20"
START_TIMEOUT = 5.0
STOP_TIMEOUT = 5.0


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_listening(port: int, proc: subprocess.Popen, log):
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        if proc.poll() is not None:
            raise AssertionError(f"{proc.args[0]} ended at start: {log()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"{proc.args[0]} not listening on {port}: {log()}")
            time.sleep(0.05)


class Program:
    """A helper process that the fixture's teardown stops by its pid."""

    def __init__(self, argv, port: int, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        self.port = port
        try:
            wait_listening(port, self.proc, self.log)
        except BaseException:
            self.stop()
            raise

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(STOP_TIMEOUT)


def need(program: str):
    if shutil.which(program) is None:
        pytest.skip(f"{program} is not installed (scripts/install-deps.sh installs it)")


@pytest.fixture(scope="module", autouse=True)
def extra_addresses():
    """Adds the test addresses to the namespace's loopback device for this module."""
    added = []
    for address in (UPSTREAM_HOST, PROXY_EGRESS):
        result = subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0 and "File exists" not in result.stderr:
            pytest.fail(f"cannot add {address} in the test namespace: {result.stderr}")
        added.append(address)
    yield
    for address in added:
        subprocess.run(["ip", "addr", "del", f"{address}/32", "dev", "lo"],
                       capture_output=True, check=False)


@pytest.fixture
def programs():
    started = []
    yield started
    for program in reversed(started):
        program.stop()


@pytest.fixture
def upstream():
    started = []

    def start(script=None, host=UPSTREAM_HOST):
        up = Upstream(script or answer_each(lambda req: answer(body=b"upstream")), host)
        started.append(up)
        return up
    yield start
    for up in started:
        up.stop()


@pytest.fixture
def front(rp):
    def start(backend: str, env: dict):
        return rp.start("-port=8081", f"-backend={backend}", "-gateway=", env={**RELEASE, **env})
    return start


@pytest.fixture
def recorder(upstream):
    """A stand-in HTTP proxy that answers every request itself and records what it got."""
    return upstream(answer_each(lambda req: answer(body=b"proxy")), host="127.0.0.1")


@pytest.fixture
def tinyproxy(programs, tmp_path):
    need("tinyproxy")

    def start(basic_auth=None):
        port = free_port()
        conf = tmp_path / "tinyproxy.conf"
        lines = [f"Port {port}", "Listen 127.0.0.1", f"Bind {PROXY_EGRESS}", "Timeout 30",
                 "LogLevel Info", "MaxClients 20",
                 "Allow 127.0.0.1", 'ViaProxyName "tinyproxy"']
        if basic_auth:
            lines.append(f"BasicAuth {basic_auth[0]} {basic_auth[1]}")
        conf.write_text("\n".join(lines) + "\n")
        program = Program(["tinyproxy", "-d", "-c", str(conf)], port,
                          tmp_path / "tinyproxy.out")
        programs.append(program)
        return program
    return start


def send(server, data: bytes):
    with Conn.plain(server.plain_port) as conn:
        conn.send(data)
        return conn.read_response()


def assert_one_proxy_error(server, pattern: str) -> str:
    server.wait_for(PROXY_ERROR + pattern, stream="stderr")
    lines = re.findall(PROXY_ERROR + r".*\n", server.stderr())
    assert len(lines) == 1, lines
    return lines[0]


def assert_failure_answer(resp):
    assert resp.status_line == b"HTTP/1.1 502 Bad Gateway"
    assert resp.body == b""


def basic(user: str, password: str) -> str:
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# --- HTTP proxy -----------------------------------------------------------------------------

def test_http_proxy_carries_the_request(upstream, front, tinyproxy):
    up, proxy = upstream(), tinyproxy()
    server = front(up.address, {"HTTP_PROXY": f"http://127.0.0.1:{proxy.port}"})
    resp = send(server, get("/through?x=1"))
    assert (resp.status, resp.body) == (200, b"upstream")
    req = up.wait_requests(1)[0]
    assert up.peers[0][0] == PROXY_EGRESS
    assert "tinyproxy" in (req.header("Via") or "")
    assert req.target == b"/through?x=1"
    assert f"http://{up.address}/through?x=1" in proxy.log()


@pytest.mark.parametrize("env, authorization", [
    ({"HTTP_PROXY": "http://127.0.0.1:{port}"}, None),
    ({"http_proxy": "http://127.0.0.1:{port}"}, None),
    ({"HTTP_PROXY": "", "http_proxy": "http://127.0.0.1:{port}"}, None),
    ({"HTTP_PROXY": "127.0.0.1:{port}"}, None),
    ({"HTTP_PROXY": "http://user:p%40ss@127.0.0.1:{port}"}, basic("user", "p@ss")),
    ({"HTTP_PROXY": "http://127.0.0.1:{port}", "HTTPS_PROXY": "http://127.0.0.1:9"}, None),
], ids=["upper case", "lower case", "empty upper case", "no scheme", "credentials",
        "https proxy ignored"])
def test_request_form_through_http_proxy(upstream, front, recorder, env, authorization):
    up = upstream()
    env = {k: v.format(port=recorder.port) for k, v in env.items()}
    server = front(up.address, env)
    resp = send(server, get("/a/b?c=1", host=b"front.test",
                            extra=b"Proxy-Authorization: Basic Y2xpZW50Onh4\r\n"))
    assert (resp.status, resp.body) == (200, b"proxy")
    req = recorder.wait_requests(1)[0]
    assert req.request_line == f"GET http://{up.address}/a/b?c=1 HTTP/1.1".encode()
    assert req.header("Host") == "front.test"
    assert req.header_all("Proxy-Authorization") == ([authorization] if authorization else [])
    assert up.connections == 0


def test_proxy_credentials_accepted_by_real_proxy(upstream, front, tinyproxy):
    up, proxy = upstream(), tinyproxy(basic_auth=("user", "secret"))
    good = front(up.address, {"HTTP_PROXY": f"http://user:secret@127.0.0.1:{proxy.port}"})
    assert send(good, get("/ok")).body == b"upstream"
    bad = front(up.address, {"HTTP_PROXY": f"http://user:wrong@127.0.0.1:{proxy.port}"})
    # The proxy's own refusal is the answer; it is not a failure of the exchange.
    refusal = send(bad, get("/no"))
    assert refusal.status in (401, 407)
    assert refusal.header("Server").startswith("tinyproxy")
    assert len(up.requests) == 1


@pytest.mark.parametrize("variable, value, direct", [
    ("NO_PROXY", UPSTREAM_HOST, True),
    ("no_proxy", UPSTREAM_HOST, True),
    ("NO_PROXY", "192.0.2.0/24", True),
    ("NO_PROXY", "example.com, 192.0.2.10", True),
    ("NO_PROXY", f" {UPSTREAM_HOST.upper()} ,", True),
    ("NO_PROXY", "{address}", True),
    ("NO_PROXY", f"{UPSTREAM_HOST}:1", False),
    ("NO_PROXY", "192.0.2.11", False),
    ("NO_PROXY", "192.0.3.0/24", False),
    ("NO_PROXY", "*", True),
    ("NO_PROXY", "", False),
])
def test_exclusions(upstream, front, recorder, variable, value, direct):
    up = upstream()
    env = {"HTTP_PROXY": f"http://127.0.0.1:{recorder.port}",
           variable: value.format(address=up.address)}
    resp = send(front(up.address, env), get("/n"))
    if direct:
        assert resp.body == b"upstream"
        assert up.wait_requests(1)[0].target == b"/n"
        assert recorder.connections == 0
    else:
        assert resp.body == b"proxy"
        assert up.connections == 0


@pytest.mark.parametrize("host, backend", [
    ("127.0.0.1", "127.0.0.1:{port}"),
    ("127.0.0.2", "127.0.0.2:{port}"),
    ("127.0.0.1", "localhost:{port}"),
])
def test_loopback_upstream_goes_direct(upstream, front, recorder, host, backend):
    up = upstream(host=host)
    server = front(backend.format(port=up.port),
                   {"HTTP_PROXY": f"http://127.0.0.1:{recorder.port}"})
    assert send(server, get("/l")).body == b"upstream"
    assert recorder.connections == 0


@pytest.mark.parametrize("host", ["127.0.0.1", UPSTREAM_HOST])
def test_cgi_environment_refuses_proxy(upstream, front, recorder, host):
    up = upstream(host=host)
    server = front(up.address, {"HTTP_PROXY": f"http://127.0.0.1:{recorder.port}",
                                "REQUEST_METHOD": "GET", "NO_PROXY": "*"})
    for path in ("/c1", "/c2"):
        assert_failure_answer(send(server, get(path)))
    server.wait_for(PROXY_ERROR + r"refusing to use HTTP_PROXY value in CGI environment.*\n"
                    + PROXY_ERROR + r"refusing to use HTTP_PROXY value in CGI environment",
                    stream="stderr")
    assert up.connections == 0 and recorder.connections == 0


@pytest.mark.parametrize("env", [{"REQUEST_METHOD": "GET"},
                                 {"REQUEST_METHOD": "", "HTTP_PROXY": "http://127.0.0.1:9"}],
                         ids=["cgi without proxy", "empty request method"])
def test_no_refusal_without_both(upstream, front, env):
    up = upstream(host="127.0.0.1")
    assert send(front(up.address, env), get("/c")).body == b"upstream"


# --- HTTPS proxy ----------------------------------------------------------------------------

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def proxy_certs(tmp_path_factory):
    """A private CA, and a certificate from it for localhost and 127.0.0.1."""
    need("openssl")
    folder = tmp_path_factory.mktemp("proxy-ca")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
            "ca.key", "-out", "ca.pem", "-subj", "/CN=Forwarding Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            cwd=folder)
    for name, alt in (("proxy", "DNS:localhost,IP:127.0.0.1"), ("other", "DNS:elsewhere.test")):
        (folder / f"{name}.ext").write_text(f"subjectAltName={alt}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.csr", "-subj", f"/CN={name}", cwd=folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-out", f"{name}.pem", "-extfile",
                f"{name}.ext", cwd=folder)
    return folder


@pytest.fixture
def stunnel(programs, tmp_path, proxy_certs):
    need("stunnel4")

    def start(target_port: int, cert="proxy"):
        port = free_port()
        conf = tmp_path / "stunnel.conf"
        conf.write_text("\n".join([
            "foreground = yes", "pid =", "debug = 5", "[https-proxy]",
            f"accept = 127.0.0.1:{port}", f"connect = 127.0.0.1:{target_port}",
            f"cert = {proxy_certs / (cert + '.pem')}", f"key = {proxy_certs / (cert + '.key')}",
        ]) + "\n")
        program = Program(["stunnel4", str(conf)], port, tmp_path / "stunnel.out")
        programs.append(program)
        return program
    return start


@pytest.mark.parametrize("proxy_host", ["localhost", "127.0.0.1"])
def test_https_proxy(upstream, front, tinyproxy, stunnel, proxy_certs, proxy_host):
    up = upstream()
    tls = stunnel(tinyproxy().port)
    server = front(up.address, {"HTTP_PROXY": f"https://{proxy_host}:{tls.port}",
                                "SSL_CERT_FILE": str(proxy_certs / "ca.pem")})
    resp = send(server, get("/tls?x=1"))
    assert (resp.status, resp.body) == (200, b"upstream")
    req = up.wait_requests(1)[0]
    assert up.peers[0][0] == PROXY_EGRESS
    assert "tinyproxy" in (req.header("Via") or "")
    assert req.target == b"/tls?x=1"


@pytest.mark.parametrize("cert, trust, proxy_host", [
    ("proxy", False, "localhost"),
    ("other", True, "localhost"),
    ("other", True, "127.0.0.1"),
], ids=["unknown issuer", "wrong name", "wrong address"])
def test_https_proxy_must_verify(upstream, front, tinyproxy, stunnel, proxy_certs, cert,
                                 trust, proxy_host):
    up = upstream()
    tls = stunnel(tinyproxy().port, cert=cert)
    env = {"HTTP_PROXY": f"https://{proxy_host}:{tls.port}"}
    if trust:
        env["SSL_CERT_FILE"] = str(proxy_certs / "ca.pem")
    server = front(up.address, env)
    assert_failure_answer(send(server, get("/tls")))
    assert_one_proxy_error(server, r".*\n")
    assert up.connections == 0


# --- SOCKS5 proxy ---------------------------------------------------------------------------

@pytest.fixture
def microsocks(programs, tmp_path):
    need("microsocks")

    def start(credentials=None):
        port = free_port()
        argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port), "-b", PROXY_EGRESS]
        if credentials:
            argv += ["-u", credentials[0], "-P", credentials[1]]
        program = Program(argv, port, tmp_path / "microsocks.out")
        programs.append(program)
        return program
    return start


@pytest.mark.parametrize("proxy_credentials, url_credentials", [
    (None, ""),
    (("user", "secret"), "user:secret@"),
], ids=["no authentication", "user and password"])
def test_socks5_proxy(upstream, front, microsocks, proxy_credentials, url_credentials):
    up = upstream()
    socks = microsocks(proxy_credentials)
    server = front(up.address, {"HTTP_PROXY": f"socks5://{url_credentials}127.0.0.1:{socks.port}"})
    resp = send(server, get("/socks?y=2"))
    assert (resp.status, resp.body) == (200, b"upstream")
    req = up.wait_requests(1)[0]
    assert up.peers[0][0] == PROXY_EGRESS
    # Through SOCKS5 the request is the same as on a direct connection.
    assert req.request_line == b"GET /socks?y=2 HTTP/1.1"
    assert req.header("Proxy-Authorization") is None


@pytest.mark.parametrize("url_credentials", ["", "user:wrong@"], ids=["none", "wrong"])
def test_socks5_proxy_refusing_credentials(upstream, front, microsocks, url_credentials):
    up = upstream()
    socks = microsocks(("user", "secret"))
    server = front(up.address, {"HTTP_PROXY": f"socks5://{url_credentials}127.0.0.1:{socks.port}"})
    assert_failure_answer(send(server, get("/socks")))
    assert_one_proxy_error(server, r"socks connect tcp .*\n")
    assert up.connections == 0
