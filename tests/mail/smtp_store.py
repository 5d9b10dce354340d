"""A real SMTP server for the interop tests: aiosmtpd on a loopback port,
storing each message's DATA exactly as received (after the transparency
dots are taken off) and its envelope into a directory.

Usage: python3 smtp_store.py PORT DIRECTORY [MODE CERT KEY USER PASSWORD]
   (ends when stdin closes)

MODE "starttls": STARTTLS offered and required, AUTH required and only
after STARTTLS (auth_require_tls); "smtps": TLS from the first byte, AUTH
required. Either way USER and PASSWORD are the only login taken. The
envelope file holds the sender, the recipients and "auth=LOGIN".
"""
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "msg%d" % self.count)
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write(r + "\n")
            if session.auth_data is not None:
                f.write("auth=%s\n" % session.auth_data.login.decode())
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 OK stored"


def main():
    port = int(sys.argv[1])
    directory = sys.argv[2]
    kwargs = {}
    if len(sys.argv) > 3:
        mode, cert, key, user, password = sys.argv[3:8]
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == user.encode() and auth_data.password == password.encode()
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        kwargs = {"authenticator": authenticator, "auth_required": True}
        if mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True, auth_require_tls=True)
        else:
            # The connection is TLS from its first byte, which aiosmtpd
            # does not count as STARTTLS.
            kwargs.update(ssl_context=context, auth_require_tls=False)
    controller = Controller(Store(directory), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    open(os.path.join(directory, "ready"), "w").close()
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
