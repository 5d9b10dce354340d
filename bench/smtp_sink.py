"""The SMTP benches' server: aiosmtpd on HOST:PORT announcing PIPELINING
(which aiosmtpd takes, reading commands in order, without saying so), each
message's DATA counted with its size as one line of LOG.

  python3 smtp_sink.py HOST PORT LOG
"""
import os
import sys
import time

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, log):
        self.log = log

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        # The last line is "250 HELP": PIPELINING goes before it.
        return responses[:-1] + ["250-PIPELINING"] + responses[-1:]

    async def handle_DATA(self, server, session, envelope):
        with open(self.log, "a") as f:
            f.write("%s %d\n" % (envelope.mail_from, len(envelope.original_content)))
        return "250 OK"


def main():
    host, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    controller = Controller(Sink(log), hostname=host, port=port)
    controller.start()
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
