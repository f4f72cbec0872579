#!/usr/bin/python3
"""A local mail sink for the demo: an SMTP server on 127.0.0.1 that takes any login and saves
every message it accepts as an .eml file. Runs with Debian's python3-aiosmtpd."""
import argparse
import warnings
import pathlib
import signal
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class SaveHandler:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = self.out / f"{time.strftime('%Y%m%d-%H%M%S')}-{self.count}.eml"
        name.write_bytes(envelope.original_content or envelope.content)
        print(f"smtp-sink: saved {name.name} from {envelope.mail_from} to "
              f"{', '.join(envelope.rcpt_tos)}", flush=True)
        return "250 OK"


def accept_any(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True)


def main():
    warnings.simplefilter("ignore", DeprecationWarning)
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    ctl = Controller(SaveHandler(out), hostname="127.0.0.1", port=a.port,
                     authenticator=accept_any, auth_require_tls=False)
    ctl.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # A signal may land on the server's thread; waking now and then lets the main thread run
    # the handler, so SIGTERM always stops the sink.
    while not stop.wait(0.5):
        pass
    ctl.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
