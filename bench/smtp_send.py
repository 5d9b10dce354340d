#!/usr/bin/python3
"""EMAIL SEND of many messages from one control file to aiosmtpd on
loopback (announcing PIPELINING), against msmtp run once per message (it
has no batch of its own), interleaved.

  bench/smtp_send.py BRIMLET [--size MESSAGES]

Every message is the same 2 KiB text to its own recipient. A run is good
when the server counted every message of it. Needs python3-aiosmtpd, msmtp
and /usr/bin/time.
"""
import os
import shlex
import sys

import harness as h

FROM = "bench@here.example"
TEXT_SIZE = 2048


def write_text(path):
    line = "The quick brown fox jumps over the lazy dog, 0123456789.\n"
    with open(path, "w") as f:
        f.write((line * (TEXT_SIZE // len(line) + 1))[:TEXT_SIZE - 1] + "\n")


def programs(brimlet, host, port, work, count, log, keywords=()):
    """Brimlet's control file of `count` records and msmtp's loop over the
    same messages, each checked against the server's log."""
    text = os.path.join(work, "text.txt")
    write_text(text)
    ctl = os.path.join(work, "send.ctl")
    with open(ctl, "w") as f:
        for i in range(count):
            f.write(f"to: rcpt{i}@there.example\n")
    # msmtp reads the whole message, headers included, from its input.
    message = os.path.join(work, "message.eml")
    with open(text) as t, open(message, "w") as f:
        f.write(f"From: {FROM}\nTo: rcpt@there.example\nSubject: Bench\n\n" + t.read())
    rc = os.path.join(work, "msmtprc")
    with open(rc, "w") as f:
        f.write(f"account default\nhost {host}\nport {port}\nfrom {FROM}\nauth off\ntls off\n")
    os.chmod(rc, 0o600)
    loop = (f"i=0; while [ $i -lt {count} ]; do msmtp -C {shlex.quote(rc)} rcpt$i@there.example "
            f"< {shlex.quote(message)} || exit 1; i=$((i+1)); done")

    def reset():
        open(log, "w").close()

    def counted():
        with open(log) as f:
            got = sum(1 for _ in f)
        return None if got == count else f"the server counted {got} messages, not {count}"

    return [
        h.Program("brimlet", [brimlet, "email", "send", f"HOST({host})", f"PORT({port})", f"FROM({FROM})",
                              "SUBJECT(Bench)", f"NOTEFILE({text})", f"CONTROLFILE({ctl})", "MESSAGEFILE(none)",
                              *keywords],
                  cwd=work, prepare=reset, check=counted),
        h.Program("msmtp", ["/bin/sh", "-c", loop], cwd=work, prepare=reset, check=counted),
    ]


def sink(host, port, log, scratch):
    return h.server(["/usr/bin/python3", os.path.join(h.BENCH, "smtp_sink.py"), host, str(port), log], port,
                    "aiosmtpd", os.path.join(scratch, "smtp.log"), host=host)


def main():
    ap = h.parser(__doc__, size_default=200, size_help="messages")
    ap.set_defaults(targets="tmpfs")
    opts = h.parse(ap)
    count = opts.size

    def run(target, scratch, brimlet, _ref):
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        log = os.path.join(scratch, "counted")
        port = h.free_port()
        with sink("127.0.0.1", port, log, scratch):
            progs = programs(brimlet, "127.0.0.1", port, work, count, log)
            return [h.run_case(opts, f"SMTP {count} messages of 2 KiB, one control file {target}", progs,
                               pairs=[("brimlet", "msmtp")],
                               goals=[h.ratio_goal("brimlet", "msmtp", "wall", 0.5)])]
    return h.each_target(opts, "SMTP", run, tools=("msmtp",))


if __name__ == "__main__":
    sys.exit(main())
