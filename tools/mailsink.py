#!/usr/bin/python3
"""Local mail sink for the demo: an SMTP server with implicit TLS that
accepts any LOGIN and prints every mail it receives, decoded.

usage: mailsink.py --port N --cert CERT.pem --key KEY.pem [--host 127.0.0.1]
"""
import argparse
import asyncio
import email
import email.policy
import logging
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


def show(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    lines = ["=" * 72,
             "From:    " + str(msg.get("From", "")),
             "To:      " + str(msg.get("To", "")),
             "Subject: " + str(msg.get("Subject", "")),
             "-" * 72]
    body = msg.get_body(preferencelist=("plain", "html"))
    lines.append(body.get_content().rstrip() if body is not None else "")
    lines.append("=" * 72)
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        try:
            show(envelope.original_content or envelope.content)
        except Exception as e:  # a mail we cannot decode is still accepted
            sys.stdout.write("mailsink: undecodable mail (%s)\n" % e)
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        return AuthResult(success=True)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Handler(), hostname="localhost", auth_required=True, auth_require_tls=False,
                    authenticator=authenticator, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, args.host, args.port, ssl=ctx))
    sys.stdout.write("mail sink:         smtps://%s:%d/ (any login)\n" % (args.host, args.port))
    sys.stdout.flush()
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()


if __name__ == "__main__":
    main()
