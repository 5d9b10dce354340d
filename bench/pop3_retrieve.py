#!/usr/bin/python3
"""POP3 retrieval of a whole mailbox from a scratch dovecot on loopback:
Brimlet against mpop, interleaved, messages kept on the server.

  bench/pop3_retrieve.py BRIMLET [--size MESSAGES]

Two cases per target. Delivery: the mailbox into a standard mbox
(Brimlet's SEPARATOR(unix), mpop's mbox delivery) and into a Maildir, all
four programs in one interleaved run. New mail only: a second NEWONLY(y)
run over the same mailbox with nothing new (mpop's only_new beside it).

The mailbox holds 10 KiB messages, each with a "From " body line and a line
beginning with ".", so escaping and dot removal are on the path. Server
and mail files live on the target's file system. Needs root (dovecot),
dovecot, mpop and /usr/bin/time.
"""
import os
import re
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

    def run(target, scratch, brimlet, _ref):
        server, work = os.path.join(scratch, "server"), os.path.join(scratch, "work")
        os.makedirs(server)
        os.makedirs(work)
        with h.dovecot(server, USER, PASS) as port:
            maildir = os.path.join(server, "mail", USER)
            fill_mailbox(os.path.join(maildir, "new"), count)
            subprocess.run(["chown", "-R", "nobody:", maildir], check=True)
            return [delivery_case(opts, target, port, brimlet, work, count),
                    new_only_case(opts, target, port, brimlet, work, count)]
    return h.each_target(opts, "POP3", run, tools=("mpop",))


def mpop_rc(path, port, delivery, uidls, only_new=False):
    with open(path, "w") as f:
        f.write(f"account default\nhost 127.0.0.1\nport {port}\nauth user\nuser {USER}\n"
                f"passwordeval echo {PASS}\ntls off\nkeep on\nonly_new {'on' if only_new else 'off'}\n"
                f"delivery {delivery}\nuidls_file {uidls}\n")
    os.chmod(path, 0o600)
    return path


def brimlet_argv(brimlet, port, *keywords):
    return [brimlet, "email", "retrieve", "HOST(127.0.0.1)", f"PORT({port})", f"USERID({USER})",
            f"PASSWORD({PASS})", "MESSAGEFILE(none)", *keywords]


def make_maildir(path):
    h.remove(path)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub))


def mbox_check(path, count):
    def run():
        got = count_in(path, rb"^From ")
        subjects = count_in(path, rb"^Subject: Message \d+\r?$")
        dots = count_in(path, rb"^\.dot line\r?$")
        escaped = count_in(path, rb"^>From the start\r?$")
        if got != count or subjects != count or dots != count or escaped != count:
            return (f"{path} holds {got} messages, {subjects} subjects, {dots} dot lines and {escaped} escaped "
                    f"From lines, not {count}")
        return None
    return run


def maildir_check(path, count):
    def run():
        new = os.listdir(os.path.join(path, "new"))
        tmp = os.listdir(os.path.join(path, "tmp"))
        if len(new) != count or tmp:
            return f"{path} holds {len(new)} messages in new/ and {len(tmp)} files in tmp/, not {count} and 0"
        with open(os.path.join(path, "new", new[0]), "rb") as f:
            text = f.read()
        if b"\r\n" in text or b"\n.dot line\n" not in text:
            return f"{new[0]} is not the message with LF line ends"
        return None
    return run


def delivery_case(opts, target, port, brimlet, work, count):
    mbox, mpop_mbox = os.path.join(work, "brimlet.mbox"), os.path.join(work, "mpop.mbox")
    maildir, mpop_maildir = os.path.join(work, "brimlet.maildir"), os.path.join(work, "mpop.maildir")
    uidls = os.path.join(work, "uidls")
    rc_mbox = mpop_rc(os.path.join(work, "mpoprc-mbox"), port, f"mbox {mpop_mbox}", uidls)
    rc_maildir = mpop_rc(os.path.join(work, "mpoprc-maildir"), port, f"maildir {mpop_maildir}", uidls)

    def mpop_prepare_mbox():
        h.remove(mpop_mbox, uidls)
        open(mpop_mbox, "w").close()

    def mpop_prepare_maildir():
        h.remove(uidls)
        make_maildir(mpop_maildir)

    # RETRIEVE ends with the number of messages retrieved, 255 for more.
    expect = min(count, 255)
    programs = [
        h.Program("brimlet", brimlet_argv(brimlet, port, f"LOCALFILE({mbox})", "SEPARATOR(unix)"), cwd=work,
                  prepare=lambda: h.remove(mbox), check=mbox_check(mbox, count), expect_rc=expect),
        h.Program("mpop", ["mpop", "-C", rc_mbox, "-q"], cwd=work, prepare=mpop_prepare_mbox,
                  check=mbox_check(mpop_mbox, count)),
        h.Program("brimlet-md", brimlet_argv(brimlet, port, f"LOCALFILE({maildir}/)"), cwd=work,
                  prepare=lambda: h.remove(maildir), check=maildir_check(maildir, count), expect_rc=expect),
        h.Program("mpop-md", ["mpop", "-C", rc_maildir, "-q"], cwd=work, prepare=mpop_prepare_maildir,
                  check=maildir_check(mpop_maildir, count)),
    ]
    return h.run_case(opts, f"POP3 {count} messages of 10 KiB into mbox and into a Maildir {target}", programs,
                      pairs=[("brimlet", "mpop"), ("brimlet-md", "mpop-md")],
                      goals=[h.ratio_goal("brimlet", "mpop", "wall", 0.6),
                             h.ratio_goal("brimlet-md", "mpop-md", "wall", 0.6)])


def new_only_case(opts, target, port, brimlet, work, count):
    mbox, mpop_mbox = os.path.join(work, "seen.mbox"), os.path.join(work, "seen-mpop.mbox")
    uidls = os.path.join(work, "seen-uidls")
    rc = mpop_rc(os.path.join(work, "mpoprc-new"), port, f"mbox {mpop_mbox}", uidls, only_new=True)
    new_only = brimlet_argv(brimlet, port, f"LOCALFILE({mbox})", "SEPARATOR(unix)", "NEWONLY(y)")
    # The first runs, outside the measurement, retrieve everything.
    h.remove(mbox, mpop_mbox, uidls)
    open(mpop_mbox, "w").close()
    for argv, want in ((new_only, min(count, 255)), (["mpop", "-C", rc, "-q"], 0)):
        rc_first = subprocess.run(argv, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL).returncode
        if rc_first != want:
            print(f"   FAILED: the first run of {argv[0]} ended with {rc_first}, not {want}", flush=True)
            return 1
    size = os.path.getsize(mbox)

    def unchanged(path, length):
        def run():
            now = os.path.getsize(path)
            return None if now == length else f"{path} changed from {length} to {now} bytes"
        return run

    programs = [
        # Nothing new: 200, which RETRIEVE reports as 256 - 200.
        h.Program("brimlet", new_only, cwd=work, check=unchanged(mbox, size), expect_rc=256 - 200),
        h.Program("mpop", ["mpop", "-C", rc, "-q"], cwd=work, check=unchanged(mpop_mbox, os.path.getsize(mpop_mbox))),
    ]
    return h.run_case(opts, f"POP3 NEWONLY over {count} messages with nothing new {target}", programs,
                      pairs=[("brimlet", "mpop")],
                      goals=[h.figure_goal("brimlet", "wall", 0.2, "brimlet wall <= 0.2 s", fmt="{:.3f}")])


if __name__ == "__main__":
    sys.exit(main())
