"""The self-signed certificate and key written at start and served on port 443."""

import base64
import ipaddress
import re
import stat
from datetime import datetime, timedelta

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, SignatureAlgorithmOID

import wire
from server import ARGS

RELEASE = {"RP_MODE": "release"}

PEM_BLOCK = re.compile(rb"-----BEGIN (?P<label>[A-Z ]+)-----\n"
                       rb"(?P<body>(?:[A-Za-z0-9+/=]+\n)+)"
                       rb"-----END (?P=label)-----\n")

SHA256_WITH_RSA = bytes.fromhex("300d06092a864886f70d01010b0500")


def _localhost_name_der() -> bytes:
    """O, OU and CN "localhost", each a PrintableString, in that order."""
    def rdn(attr_type: int) -> bytes:
        atv = b"\x30\x10\x06\x03\x55\x04" + bytes([attr_type]) + b"\x13\x09localhost"
        return b"\x31\x12" + atv
    return b"\x30\x3c" + rdn(0x0A) + rdn(0x0B) + rdn(0x03)


def read_pem(path) -> tuple:
    data = path.read_bytes()
    match = PEM_BLOCK.fullmatch(data)
    assert match, f"{path.name} is not exactly one PEM block: {data[:120]!r}"
    lines = match["body"].split(b"\n")[:-1]
    assert all(len(line) == 64 for line in lines[:-1]) and 0 < len(lines[-1]) <= 64
    return match["label"].decode(), base64.b64decode(match["body"], validate=False)


def load_pair(cwd):
    cert_label, cert_der = read_pem(cwd / "cert.pem")
    key_label, key_der = read_pem(cwd / "key.pem")
    assert (cert_label, key_label) == ("CERTIFICATE", "PRIVATE KEY")
    return x509.load_der_x509_certificate(cert_der), cert_der, key_der


def served_certificate() -> bytes:
    with wire.Conn.tls() as conn:
        return conn.sock.getpeercert(binary_form=True)


def start_timed(rp, **kw):
    before = datetime.utcnow().replace(microsecond=0)
    server = rp.start(*ARGS, env=RELEASE, **kw)
    return server, before, datetime.utcnow()


def test_key_file_is_pkcs1_rsa_2048_matching_the_certificate(rp):
    server = rp.start(*ARGS, env=RELEASE)
    cert, _, key_der = load_pair(server.cwd)
    key = serialization.load_der_private_key(key_der, password=None)
    assert isinstance(key, rsa.RSAPrivateKey)
    # The traditional (PKCS #1) encoding of the same key must be the file's body, byte for
    # byte; a PKCS #8 body would differ.
    assert key.private_bytes(serialization.Encoding.DER,
                             serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()) == key_der
    assert key.key_size == 2048
    assert key.public_key().public_numbers().e == 65537
    assert key.public_key().public_numbers() == cert.public_key().public_numbers()


def test_certificate_fields(rp):
    server, before, after = start_timed(rp)
    cert, _, _ = load_pair(server.cwd)
    tbs = cert.tbs_certificate_bytes

    assert cert.version == x509.Version.v3
    assert 0 <= cert.serial_number < 2 ** 128
    assert cert.signature_algorithm_oid == SignatureAlgorithmOID.RSA_WITH_SHA256
    assert SHA256_WITH_RSA in tbs
    cert.public_key().verify(cert.signature, tbs, padding.PKCS1v15(),
                             cert.signature_hash_algorithm)
    assert tbs.count(_localhost_name_der()) == 2, "issuer and subject must be O/OU/CN localhost"

    validity = re.search(rb"\x30\x1e\x17\x0d(\d{12})Z\x17\x0d(\d{12})Z", tbs)
    assert validity, "validity must be two UTCTime values in whole seconds"
    not_before, not_after = (datetime.strptime(v.decode(), "%y%m%d%H%M%S")
                             for v in validity.groups())
    assert before - timedelta(hours=1) <= not_before <= after - timedelta(hours=1)
    assert before + timedelta(hours=24) <= not_after <= after + timedelta(hours=24)

    assert [e.oid for e in cert.extensions] == [
        ExtensionOID.KEY_USAGE, ExtensionOID.EXTENDED_KEY_USAGE,
        ExtensionOID.SUBJECT_ALTERNATIVE_NAME]
    key_usage = cert.extensions.get_extension_for_class(x509.KeyUsage)
    assert key_usage.critical
    assert key_usage.value == x509.KeyUsage(
        digital_signature=True, key_encipherment=True, content_commitment=False,
        data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
        encipher_only=False, decipher_only=False)
    eku = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage)
    assert not eku.critical
    assert list(eku.value) == [ExtendedKeyUsageOID.SERVER_AUTH]
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName)
    assert not san.critical
    assert list(san.value) == [x509.DNSName("localhost"),
                               x509.IPAddress(ipaddress.IPv4Address("127.0.0.1"))]


def test_served_certificate_is_the_written_one(rp):
    server = rp.start(*ARGS, env=RELEASE)
    _, cert_der, _ = load_pair(server.cwd)
    assert served_certificate() == cert_der


@pytest.mark.parametrize("umask, cert_mode", [
    (0o022, 0o644),
    (0o027, 0o640),
    (0o077, 0o600),
    (0o000, 0o666),
], ids=["umask022", "umask027", "umask077", "umask000"])
def test_new_file_permissions(rp, umask, cert_mode):
    server = rp.start(*ARGS, env=RELEASE, umask=umask)
    assert stat.S_IMODE((server.cwd / "cert.pem").stat().st_mode) == cert_mode
    assert stat.S_IMODE((server.cwd / "key.pem").stat().st_mode) == 0o600


def test_existing_files_are_rewritten_in_place(rp, tmp_path):
    cwd = tmp_path / "work"
    cwd.mkdir()
    old = {}
    for name, mode in (("cert.pem", 0o640), ("key.pem", 0o644)):
        path = cwd / name
        path.write_bytes(b"left over from an earlier run\n" * 200)
        path.chmod(mode)
        old[name] = path.stat().st_ino
    server = rp.start(*ARGS, env=RELEASE, cwd=cwd)
    cert, cert_der, key_der = load_pair(cwd)
    key = serialization.load_der_private_key(key_der, password=None)
    assert key.public_key().public_numbers() == cert.public_key().public_numbers()
    assert served_certificate() == cert_der
    assert {n: (cwd / n).stat().st_ino for n in old} == old
    assert stat.S_IMODE((cwd / "key.pem").stat().st_mode) == 0o600
    assert stat.S_IMODE((cwd / "cert.pem").stat().st_mode) == 0o640
    assert server.alive()


def test_each_start_makes_a_new_certificate_and_key(rp, tmp_path):
    seen = []
    for _ in range(2):
        server = rp.start(*ARGS, env=RELEASE, cwd=tmp_path)
        cert, _, _ = load_pair(tmp_path)
        seen.append((cert.serial_number, cert.public_key().public_numbers().n))
        assert served_certificate() == cert.public_bytes(serialization.Encoding.DER)
        server.stop()
    (serial_1, modulus_1), (serial_2, modulus_2) = seen
    assert serial_1 != serial_2
    assert modulus_1 != modulus_2


@pytest.mark.parametrize("blocked, written", [
    ("key.pem", "cert.pem"),
    ("cert.pem", "key.pem"),
])
def test_unwritable_file_ends_the_process_when_tls_starts(rp, tmp_path, blocked, written):
    (tmp_path / blocked).mkdir()
    done = rp.run(*ARGS, cwd=tmp_path)
    assert done.rc == 0
    assert re.fullmatch(r"\[RP-debug\] \[ERROR\] .+\n", done.stderr.decode()), done.stderr
    assert (tmp_path / blocked).is_dir()
    label = "CERTIFICATE" if written == "cert.pem" else "PRIVATE KEY"
    assert read_pem(tmp_path / written)[0] == label
