"""Fixtures for the end-to-end tests; they run only inside the namespace that run.sh makes."""

import os
import resource
import socket

import pytest

import server as rp_server
from h2wire import Switchboard

NETNS_MARKER = "RP_E2E_NETNS"


def _bindable(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def _namespace_problem():
    if os.environ.get(NETNS_MARKER) != "1":
        return f"{NETNS_MARKER} is not set"
    current = os.readlink("/proc/self/ns/net")
    if current == os.environ.get("RP_E2E_OUTER_NETNS"):
        return "still in the network namespace that run.sh started in"
    try:
        if current == os.readlink("/proc/1/ns/net"):
            return "this process shares its network namespace with PID 1"
    except OSError:
        pass  # Without access to PID 1 the other checks have to do.
    for port in (80, 443, rp_server.PLAIN_PORT):
        if not _bindable(port):
            return f"port {port} is already taken"
    return None


def _raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = hard if hard == resource.RLIM_INFINITY else min(hard, 65536)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def pytest_sessionstart(session):
    problem = _namespace_problem()
    if problem:
        pytest.exit(
            "refusing to run the end-to-end tests outside a private network namespace "
            f"({problem}); start them with tests/e2e/run.sh", returncode=3)
    if not os.access(rp_server.BINARY, os.X_OK):
        pytest.exit(f"no executable at {rp_server.BINARY}; build it or set RP_BINARY",
                    returncode=3)
    # Servers inherit this limit, which the many-connections test needs on both sides.
    _raise_open_file_limit()


@pytest.fixture(scope="session")
def registry(tmp_path_factory):
    reg = rp_server.Registry(tmp_path_factory.mktemp("rp"))
    yield reg
    reg.stop_live()


@pytest.fixture
def rp(registry):
    """Starts servers (start, shared) or runs the binary to its end (run)."""
    session = rp_server.Session(registry)
    yield session
    session.finish()


@pytest.fixture(scope="module")
def board():
    """The HTTP/2 tests' gateway upstream, one per module; each test routes paths of its own."""
    switchboard = Switchboard()
    yield switchboard
    switchboard.stop()
