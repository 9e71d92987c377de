#!/usr/bin/python3
"""SMTP server for tests: implicit TLS, AUTH required, every accepted mail
printed to stdout as one JSON line.

usage: smtp_server.py USER PASSWORD [--tls12-only]

Prints "PORT n" once it listens, then for each mail one line
"MAIL mechanism login from to base64-of-data" (several recipients joined by
","); a refused login prints "REFUSED mechanism login". Ends on EOF of stdin.
"""
import asyncio
import logging
import base64
import os
import ssl
import subprocess
import sys
import tempfile
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


def make_cert(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def emit(*fields):
    sys.stdout.write(" ".join(fields) + "\n")
    sys.stdout.flush()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        mech, login = getattr(session, "qir_auth", ("-", "-"))
        emit("MAIL", mech, login, envelope.mail_from, ",".join(envelope.rcpt_tos),
             base64.b64encode(envelope.original_content or envelope.content).decode())
        return "250 OK"


def main():
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    user, password = sys.argv[1].encode(), sys.argv[2].encode()
    folder = tempfile.mkdtemp(prefix="smtpsrv.")
    cert, key = make_cert(folder)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    if "--tls12-only" in sys.argv:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == user and auth_data.password == password
        if ok:
            session.qir_auth = [mechanism, auth_data.login.decode()]
        else:
            emit("REFUSED", mechanism, auth_data.login.decode())
        return AuthResult(success=ok, handled=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Handler(), hostname="localhost", auth_required=True, auth_require_tls=False,
                    authenticator=authenticator, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0, ssl=ctx))
    emit("PORT", str(server.sockets[0].getsockname()[1]))

    async def wait_stdin():
        await loop.run_in_executor(None, sys.stdin.read)

    loop.run_until_complete(wait_stdin())
    server.close()
    for name in ("cert.pem", "key.pem"):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


if __name__ == "__main__":
    main()
