"""A test CA and a server certificate for 127.0.0.1 and localhost, made once per state folder."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_CERT = "ca.pem"
CA_KEY = "ca-key.pem"
SERVER_CERT = "server.pem"
SERVER_KEY = "server-key.pem"

# Renew a little before the end, so that a long-lived state folder never serves an expired chain.
RENEW_MARGIN = datetime.timedelta(days=30)


def _write(path, data, mode):
    tmp = path + ".tmp-%d" % os.getpid()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Vesk devserver"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _make_ca(now):
    key = ec.generate_private_key(ec.SECP256R1())
    name = _name("Vesk devserver test CA")
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def _make_server(ca_key, ca_cert, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(_name("127.0.0.1")).issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=825))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def _load(state_dir, cert_name, key_name, now):
    try:
        with open(os.path.join(state_dir, cert_name), "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(state_dir, key_name), "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
    except (OSError, ValueError):
        return None, None
    if cert.not_valid_after - RENEW_MARGIN < now.replace(tzinfo=None):
        return None, None
    return key, cert


def _signed_by(cert, ca_cert):
    try:
        ca_cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                    ec.ECDSA(cert.signature_hash_algorithm))
        return cert.issuer == ca_cert.subject
    except (InvalidSignature, TypeError, AttributeError, ValueError):
        return False


def ensure(state_dir):
    """Returns (ca.pem, server.pem, server-key.pem) paths, making what is missing or outdated."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, ca_cert = _load(state_dir, CA_CERT, CA_KEY, now)
    renewed = ca_cert is None
    if renewed:
        ca_key, ca_cert = _make_ca(now)
        _write(os.path.join(state_dir, CA_KEY), _key_pem(ca_key), 0o600)
        _write(os.path.join(state_dir, CA_CERT), ca_cert.public_bytes(serialization.Encoding.PEM), 0o644)
    key, cert = (None, None) if renewed else _load(state_dir, SERVER_CERT, SERVER_KEY, now)
    if cert is None or not _signed_by(cert, ca_cert):
        key, cert = _make_server(ca_key, ca_cert, now)
        _write(os.path.join(state_dir, SERVER_KEY), _key_pem(key), 0o600)
        _write(os.path.join(state_dir, SERVER_CERT), cert.public_bytes(serialization.Encoding.PEM), 0o644)
    return (os.path.join(state_dir, CA_CERT), os.path.join(state_dir, SERVER_CERT),
            os.path.join(state_dir, SERVER_KEY))
