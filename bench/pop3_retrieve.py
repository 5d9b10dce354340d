#!/usr/bin/python3
"""POP3 retrieval of a whole mailbox from a scratch dovecot on loopback into
one mail file: Brimlet against mpop (mbox delivery), interleaved, messages
kept on the server.

  bench/pop3_retrieve.py BRIMLET [--size MESSAGES]

The mailbox holds 10 KiB messages, each with a "From " body line and a line
beginning with ".", so escaping and dot removal are on the path. Server
and mail files live on the target's file system. Needs root (dovecot),
dovecot, mpop and /usr/bin/time.
"""
import os
import re
import shutil
import subprocess
import sys

import harness as h

USER, PASS = "me", "pw"
MESSAGE_SIZE = 10240


def fill_mailbox(new, count):
    line = "abcdefghijklmnopqrstuvwxyz0123456789 " * 2 + "\n"
    for i in range(1, count + 1):
        head = f"From: sender{i}@x.example\nTo: me@y.example\nSubject: Message {i}\n\n"
        body = "From the start\n.dot line\n"
        while len(head) + len(body) + len(line) <= MESSAGE_SIZE:
            body += line
        body += "x" * (MESSAGE_SIZE - len(head) - len(body) - 1) + "\n"
        with open(os.path.join(new, f"{i:010d}.M1P1.bench"), "w") as f:
            f.write(head + body)


def count_in(path, pattern):
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return len(re.findall(pattern, f.read(), re.M))


def main():
    ap = h.parser(__doc__, size_default=1000, size_help="messages")
    opts = h.parse(ap)
    count = opts.size
    if shutil.which("mpop") is None:
        sys.exit("mpop is missing (scripts/install-deps.sh)")
    statuses = []
    with h.scratch_dir(opts) as bindir:
        brimlet = h.private_brimlet(opts, bindir)
        for target in opts.targets:
            with h.scratch_dir(opts, target, "POP3") as scratch:
                server, work = os.path.join(scratch, "server"), os.path.join(scratch, "work")
                os.makedirs(server)
                os.makedirs(work)
                with h.dovecot(server, USER, PASS) as port:
                    maildir = os.path.join(server, "mail", USER)
                    fill_mailbox(os.path.join(maildir, "new"), count)
                    subprocess.run(["chown", "-R", "nobody:", maildir], check=True)
                    statuses.append(mbox_case(opts, target, port, brimlet, work, count))
    return h.exit_status(statuses)


def mbox_case(opts, target, port, brimlet, work, count):
    inbox, mbox, uidls = (os.path.join(work, n) for n in ("inbox.txt", "mpop.mbox", "uidls"))
    rc = os.path.join(work, "mpoprc")
    with open(rc, "w") as f:
        f.write(f"account default\nhost 127.0.0.1\nport {port}\nauth user\nuser {USER}\n"
                f"passwordeval echo {PASS}\ntls off\nkeep on\nonly_new off\n"
                f"delivery mbox {mbox}\nuidls_file {uidls}\n")
    os.chmod(rc, 0o600)

    def mpop_prepare():
        h.remove(mbox, uidls)
        open(mbox, "w").close()

    def check(path, pattern):
        def run():
            got = count_in(path, pattern)
            subjects = count_in(path, rb"^Subject: Message \d+\r?$")
            dots = count_in(path, rb"^\.dot line\r?$")
            if got != count or subjects != count or dots != count:
                return f"{path} holds {got} messages, {subjects} subjects and {dots} dot lines, not {count}"
            return None
        return run

    programs = [
        # RETRIEVE ends with the number of messages retrieved, 255 for more.
        h.Program("brimlet", [brimlet, "email", "retrieve", "HOST(127.0.0.1)", f"PORT({port})", f"USERID({USER})",
                              f"PASSWORD({PASS})", f"LOCALFILE({inbox})", "MESSAGEFILE(none)"],
                  cwd=work, prepare=lambda: h.remove(inbox), check=check(inbox, rb"^-=-=-=-=-=-= "),
                  expect_rc=min(count, 255)),
        h.Program("mpop", ["mpop", "-C", rc, "-q"], cwd=work, prepare=mpop_prepare, check=check(mbox, rb"^From ")),
    ]
    return h.run_case(opts, f"POP3 {count} messages of 10 KiB into one mail file (mbox) {target}", programs,
                      pairs=[("brimlet", "mpop")], goals=[h.ratio_goal("brimlet", "mpop", "wall", 0.6)])


if __name__ == "__main__":
    sys.exit(main())
