"""Certificates for the SChannel engine's tests, made with python3-cryptography.

    python3 schannel_certs.py DIR

writes into DIR:
  root.pem                 trusted test root (also in stores/CurrentUser/Root)
  server.pem/.key          localhost + 127.0.0.1, server usage, by root
  wrongname.pem/.key       wrong.example, by root
  expired.pem/.key         localhost, expired yesterday, by root
  usage.pem/.key           localhost, client usage only, by root
  unknown.pem/.key         localhost by an unknown root, with that root (chain)
  clientca.pem             issuer of client.pem
  client.pfx               client.pem with key and clientca, password "secret"
  client.sha1 / other.sha1 SHA-1 thumbprints (hex) of client.pem / other.pem
  stores/CurrentUser/MY/   a_other.pem (issuer not accepted), b_client.pem
Every server file other than unknown.pem holds the leaf only.
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def ca(cn):
    k = key()
    c = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn)).public_key(k.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(NOW - datetime.timedelta(days=1))
         .not_valid_after(NOW + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
         .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
         .sign(k, hashes.SHA256()))
    return c, k


def leaf(cn, issuer, issuer_key, dns=("localhost",), ips=("127.0.0.1",), usage=ExtendedKeyUsageOID.SERVER_AUTH,
         expired=False):
    k = key()
    before = NOW - datetime.timedelta(days=10 if expired else 1)
    after = NOW - datetime.timedelta(days=1) if expired else NOW + datetime.timedelta(days=30)
    sans = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    b = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(issuer.subject).public_key(k.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(before).not_valid_after(after)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return b.sign(issuer_key, hashes.SHA256()), k


def pem(c):
    return c.public_bytes(serialization.Encoding.PEM)


def key_pem(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make(d):
    root, root_key = ca("SChannel Test Root")
    write(f"{d}/root.pem", pem(root))
    write(f"{d}/stores/CurrentUser/Root/root.pem", pem(root))
    for base, kw in (("server", {}), ("wrongname", {"dns": ("wrong.example",), "ips": ()}),
                     ("expired", {"expired": True}), ("usage", {"usage": ExtendedKeyUsageOID.CLIENT_AUTH})):
        c, k = leaf(base, root, root_key, **kw)
        write(f"{d}/{base}.pem", pem(c))
        write(f"{d}/{base}.key", key_pem(k))
    unknown_root, unknown_key = ca("Unknown Test Root")
    c, k = leaf("unknown", unknown_root, unknown_key)
    write(f"{d}/unknown.pem", pem(c) + pem(unknown_root))
    write(f"{d}/unknown.key", key_pem(k))

    client_ca, client_ca_key = ca("SChannel Client CA")
    write(f"{d}/clientca.pem", pem(client_ca))
    client, client_key = leaf("client", client_ca, client_ca_key, dns=(), ips=(),
                              usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    other_ca, other_ca_key = ca("Other Client CA")
    other, other_key = leaf("other", other_ca, other_ca_key, dns=(), ips=(), usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    write(f"{d}/client.pfx", pkcs12.serialize_key_and_certificates(
        b"client", client_key, client, [client_ca], serialization.BestAvailableEncryption(b"secret")))
    write(f"{d}/client.sha1", client.fingerprint(hashes.SHA1()).hex().upper().encode())
    write(f"{d}/other.sha1", other.fingerprint(hashes.SHA1()).hex().upper().encode())
    write(f"{d}/stores/CurrentUser/MY/a_other.pem", pem(other) + key_pem(other_key))
    write(f"{d}/stores/CurrentUser/MY/b_client.pem", pem(client) + key_pem(client_key))


if __name__ == "__main__":
    make(sys.argv[1])
