"""Command line, router mode, start-up diagnostics and the ways the process ends."""

import re
import socket
from datetime import datetime, timedelta, timezone

import pytest

import wire
from server import ARGS, LOG_PREFIX

USAGE_BODY = (
    "  -backend string\n"
    "    \tbackend server address (default \"127.0.0.1:8080\")\n"
    "  -gateway string\n"
    "    \tquillbrook address, default gateway:80 (default \"gateway:80\")\n"
    "  -port string\n"
    "    \tserver port (default \"80\")\n"
    "  -root string\n"
    "    \tstatic root\n"
)

PROGRAM = "rp-under-test"

ROUTE_METHODS = ("GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE")

DEBUG_PREAMBLE = (
    "[RP-debug] [WARNING] Creating a router with the access-log and recovery layers "
    "already attached.\n"
    "\n"
    "[RP-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
    " - using env:\texport RP_MODE=release\n"
    " - using code:\trp::router::set_mode(rp::router::mode::release)\n"
    "\n"
    + "".join(f"[RP-debug] {m:<6} {'/*path':<25} --> rp::cmd::dispatch (3 handlers)\n"
              for m in ROUTE_METHODS)
)

# A configuration that leaves the crypto library with only its provider that implements
# nothing, so making the RSA key fails.
NULL_PROVIDER_CONF = """\
openssl_conf = openssl_init

[openssl_init]
providers = provider_sect

[provider_sect]
null = null_sect

[null_sect]
activate = 1
"""


def usage(program=PROGRAM) -> bytes:
    return f"Usage of {program}:\n{USAGE_BODY}".encode()


def assert_no_files(cwd):
    assert sorted(p.name for p in cwd.iterdir()) == []


@pytest.mark.parametrize("args", [
    ["-h"], ["-help"], ["--help"], ["--h"], ["-help=1"], ["-port=1", "-h", "-x"],
])
def test_help_prints_usage_and_exits_zero(rp, args):
    done = rp.run(*args, argv0=PROGRAM)
    assert (done.rc, done.stdout, done.stderr) == (0, b"", usage())
    assert_no_files(done.cwd)


def test_usage_names_the_program_as_invoked(rp):
    done = rp.run("-h", argv0="./some/dir/prog name")
    assert done.stderr == usage("./some/dir/prog name")


OPTION_ERRORS = [
    (["-x"], "flag provided but not defined: -x"),
    (["-x=1"], "flag provided but not defined: -x"),
    (["--x=1"], "flag provided but not defined: -x"),
    (["-port=1", "-Port=2"], "flag provided but not defined: -Port"),
    (["-port"], "flag needs an argument: -port"),
    (["-backend=", "--root"], "flag needs an argument: -root"),
    (["---port=1"], "bad flag syntax: ---port=1"),
    (["-=x"], "bad flag syntax: -=x"),
    (["--=x"], "bad flag syntax: --=x"),
]


@pytest.mark.parametrize("args, message", OPTION_ERRORS,
                         ids=[" ".join(args) for args, _ in OPTION_ERRORS])
def test_option_errors_print_message_and_usage_and_exit_two(rp, args, message):
    done = rp.run(*args, argv0=PROGRAM)
    assert (done.rc, done.stdout) == (2, b"")
    assert done.stderr == message.encode() + b"\n" + usage()
    assert_no_files(done.cwd)


def _static_branch_taken(server) -> bool:
    resp = wire.exchange(server.plain_port, wire.get("/a"))
    return resp.body != wire.not_found_body(b"a")


@pytest.mark.parametrize("args, port, static", [
    (["-backend=", "-port", "8082", "extra", "-root", "x"], 8082, False),
    (["-backend=", "-port=8081", "-port=8082"], 8082, False),
    (["--backend", "", "--port", "8082", "--", "-root=x"], 8082, False),
    (["-backend=", "-port=8082", "-", "-root=x"], 8082, False),
    (["-backend=", "-port=8082", "-root="], 8082, False),
    (["-backend=", "-port=8082", "-root=/var/www"], 8082, True),
    (["-backend=", "--port=8082", "--root", "x"], 8082, True),
    (["-backend=", "-root", "-port"], 80, True),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_argument_forms(rp, args, port, static):
    server = rp.start(*args, env={"RP_MODE": "release"}, plain_port=port)
    assert _static_branch_taken(server) == static


@pytest.mark.parametrize("mode", ["release", "test"])
def test_quiet_modes_write_nothing_at_start(rp, mode):
    server = rp.start(*ARGS, env={"RP_MODE": mode})
    assert server.stdout_bytes() == b""
    assert server.stderr_bytes() == b""


@pytest.mark.parametrize("value", ["Release", "prod", "DEBUG", " debug"])
def test_unknown_router_mode_stops_before_anything_else(rp, value):
    done = rp.run(*ARGS, env={"RP_MODE": value})
    assert (done.rc, done.stdout) == (2, b"")
    first_line = done.stderr.decode().split("\n")[0]
    assert f"router mode unknown: {value} (available mode: debug release test)" in first_line
    assert_no_files(done.cwd)


@pytest.mark.parametrize("env", [{}, {"RP_MODE": ""}, {"RP_MODE": "debug"}])
def test_debug_mode_diagnostics_in_order(rp, env):
    server = rp.start("-backend=", env=env, plain_port=80)
    listening = ["[RP-debug] Listening and serving HTTP on :80\n",
                 "[RP-debug] Listening and serving HTTPS on :443\n"]
    for line in listening:
        server.wait_for("^" + re.escape(line))
    out = server.stdout()
    assert out.startswith(DEBUG_PREAMBLE)
    assert sorted(out[len(DEBUG_PREAMBLE):].splitlines(keepends=True)) == listening
    assert server.stderr_bytes() == b""


@pytest.mark.parametrize("mode, error_line", [
    ("debug", True),
    ("release", False),
])
def test_plain_listener_failure_leaves_https_serving(rp, mode, error_line):
    server = rp.start("-port=abc", "-backend=", env={"RP_MODE": mode}, plain_port=None)
    resp = wire.Conn.tls().request(wire.get("/a"))
    assert (resp.status, resp.body) == (404, wire.not_found_body(b"a"))
    if error_line:
        server.wait_for(r"^\[RP-debug\] \[ERROR\] listen tcp.*\n", stream="stderr")
        assert "Listening and serving HTTP on :abc\n" in server.stdout()
    else:
        server.wait_access('"/a"')
        assert server.stderr_bytes() == b""
    assert server.alive()


@pytest.mark.parametrize("mode, expected_stderr", [
    ("debug", r"\[RP-debug\] \[ERROR\] [^\n]*:443[^\n]*\n"),
    ("release", r""),
], ids=["debug", "release"])
def test_taken_tls_port_ends_process_with_status_zero(rp, mode, expected_stderr):
    rp.registry.stop_live()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
        # Lets the bind pass over connections of earlier tests still in TIME_WAIT.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", wire.TLS_PORT))
        blocker.listen()
        done = rp.run(*ARGS, env={"RP_MODE": mode})
    assert done.rc == 0
    assert re.fullmatch(expected_stderr, done.stderr.decode()), done.stderr


def test_key_generation_failure_is_fatal(rp, tmp_path):
    conf = tmp_path / "null-provider.cnf"
    conf.write_text(NULL_PROVIDER_CONF)
    cwd = tmp_path / "work"
    cwd.mkdir()
    (cwd / "cert.pem").write_bytes(b"old certificate")
    # The logger writes local time; an offset zone tells it apart from UTC.
    zone = timezone(timedelta(hours=5, minutes=30))
    before = datetime.now(zone).replace(tzinfo=None, microsecond=0)
    done = rp.run(*ARGS, cwd=cwd, env={"OPENSSL_CONF": str(conf), "TZ": "RPT-05:30"})
    after = datetime.now(zone).replace(tzinfo=None)
    assert (done.rc, done.stdout) == (1, b"")
    assert re.fullmatch(LOG_PREFIX + r"Initcreate cert&key.+\n", done.stderr.decode()), done.stderr
    stamp = datetime.strptime(done.stderr[:19].decode(), "%Y/%m/%d %H:%M:%S")
    assert before <= stamp <= after
    assert sorted(p.name for p in cwd.iterdir()) == ["cert.pem"]
    assert (cwd / "cert.pem").read_bytes() == b"old certificate"
