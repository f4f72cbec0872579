#!/usr/bin/python3
"""The mail server of the mailer's integration test: aiosmtpd on 127.0.0.1 that insists on
STARTTLS and on a PLAIN login over TLS for one account, and takes every accepted message apart
with Python's own MIME parser into files the test compares byte for byte:

  DIR/msgN/envelope          "from <sender>" and one "to <recipient>" line each
  DIR/msgN/headers           the parsed top-level headers, one "Name: value" line each
  DIR/msgN/body.html         the decoded part without a file name
  DIR/msgN/attachments/NAME  each decoded attachment under its file name
  DIR/msgN/raw.eml           the message as received

Usage: smtp_server.py --cert C --key K --user U --password P --out DIR
Prints the port it listens on, then serves until its standard input closes, so it never
outlives the test that started it."""
import argparse
import email
import email.policy
import logging
import pathlib
import ssl
import sys
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class LoopbackController(Controller):
    """Listens on a port the system picks, so parallel test runs never collide."""

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


class Saver:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        d = self.out / f"msg{self.count}"
        attachments = d / "attachments"
        attachments.mkdir(parents=True)
        raw = envelope.original_content
        (d / "raw.eml").write_bytes(raw)
        (d / "envelope").write_text(
            f"from {envelope.mail_from}\n" + "".join(f"to {r}\n" for r in envelope.rcpt_tos))
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        (d / "headers").write_text("".join(f"{k}: {v}\n" for k, v in msg.items()))
        for part in msg.walk():
            if part.is_multipart():
                continue
            name = part.get_filename()
            data = part.get_payload(decode=True)
            if name is None:
                (d / "body.html").write_bytes(data)
            else:
                (attachments / name).write_bytes(data)
        return "250 2.0.0 saved"


def authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode() and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False)
    return check


def main():
    p = argparse.ArgumentParser()
    for flag in ("--cert", "--key", "--user", "--password", "--out"):
        p.add_argument(flag, required=True)
    a = p.parse_args()
    # The test reads results from files; aiosmtpd's own notes would only clutter its output.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    warnings.simplefilter("ignore", DeprecationWarning)
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(a.cert, a.key)
    ctl = LoopbackController(Saver(out), hostname="127.0.0.1", port=0,
                             server_hostname="localhost", tls_context=tls,
                             require_starttls=True, auth_required=True, auth_require_tls=True,
                             authenticator=authenticator(a.user, a.password))
    ctl.start()
    print(ctl.port, flush=True)
    sys.stdin.read()
    ctl.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
