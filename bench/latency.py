#!/usr/bin/python3
"""Many files over an emulated wide-area path: every connection between
the clients and vsftpd, nginx and dovecot crosses a link that holds each
frame RTT/2 in each direction (bench/delay_link.py), at RTT 50 and 100 ms.
Brimlet against curl (one connection, and `-Z --parallel-max 8`) and lftp
(`mirror`, `mirror --parallel=8`, `mput`), interleaved.

  bench/latency.py BRIMLET [--rtt 50,100] [--cases ...] [--quick]
                   [--keywords 'KW(v) ...'] [--parallel N] [--programs ...]

Cases (--cases, default all):
  get-small   FTP RETRIEVEALL of FILES x 4 KiB (500)
  get-big     FTP RETRIEVEALL of BIG x 1 MiB (50)
  put-small   FTP SENDALL of FILES x 4 KiB (500); lftp `mput` and
              `mirror -R --parallel=8`, curl -T
  http        HTTP GET control file of URLS x 4 KiB (200); curl with
              keep-alive, and -Z --parallel-max 8
  sync        FTP SYNCHRONIZELOCAL with nothing to do over FILES files;
              lftp `mirror --only-newer`
  pop3        POP3 retrieval of MESSAGES (3) messages of 10 KiB; mpop
  smtp        EMAIL SEND control file of MAILS (200) messages of 2 KiB to
              aiosmtpd with PIPELINING; msmtp once per message

Every FTP client runs passive (`--mode active` for all of them instead).
After the medians each case prints the round trips per file of every
program: median wall time / measured RTT / files. `--keywords` go to
every Brimlet run as they are; `--parallel N` adds a program brimlet-pN
with PARALLEL(N) to every case but POP3. The goals with PARALLEL(8) are
judged on brimlet-p8 when it runs, else on brimlet (one session: the
baseline). The link is validated at each RTT before the cases (connect
time, request/response exchanges, a byte-identical transfer each way,
throughput of one and eight downloads), and its RTT measured again right
before each case (its round trips are counted in that one) and after it.

Needs root (network namespaces, vsftpd's chroot, dovecot), vde-switch,
vde-wirefilter, vsftpd, nginx, dovecot, curl, lftp, mpop, msmtp, python3-aiosmtpd and
/usr/bin/time.
Not part of the test suite: a full run (5 rounds, both RTTs) takes about
six hours; `--quick` (a tenth of the files, no warm-up, RTT 50 ms) about
ten minutes. Runs at different RTTs may go side by side (each makes a link
of its own): they wait on the link, not on the CPUs.
"""
import contextlib
import os
import shlex
import subprocess
import sys
import time

import delay_link
import ftp_many
import harness as h
import pop3_retrieve as pop3
import smtp_send

SMALL, BIG = 4 * h.KIB, h.MIB
USER, PASS = "anonymous", "bench@example.com"
CASES = ("get-small", "get-big", "put-small", "http", "sync", "pop3", "smtp")
PEERS = ("curl", "curl-Z8", "lftp-mirror", "lftp-mirror-p8", "lftp-mput", "mpop", "msmtp")


def options():
    ap = h.parser(__doc__)
    ap.set_defaults(targets="tmpfs")
    ap.add_argument("--rtt", help="round-trip times in ms (default 50,100; with --quick 50)")
    ap.add_argument("--cases", default=",".join(CASES), help=f"some of {', '.join(CASES)} (default all)")
    ap.add_argument("--files", type=int, default=500, help="files of the 4 KiB and sync cases (default 500)")
    ap.add_argument("--big", type=int, default=50, help="files of the 1 MiB case (default 50)")
    ap.add_argument("--urls", type=int, default=200, help="URLs of the HTTP case (default 200)")
    ap.add_argument("--messages", type=int, default=3, help="messages of the POP3 case (default 3)")
    ap.add_argument("--mails", type=int, default=200, help="messages of the SMTP case (default 200)")
    ap.add_argument("--quick", action="store_true",
                    help="a tenth of the files and URLs (at least 10), no warm-up round, RTT 50 ms")
    ap.add_argument("--mode", default="passive", choices=("passive", "active"),
                    help="FTP data connections of every client (default passive)")
    ap.add_argument("--keywords", default="", help="keyword arguments added to every Brimlet run")
    ap.add_argument("--parallel", type=int, help="also run brimlet-pN with PARALLEL(N)")
    ap.add_argument("--programs", default=",".join(PEERS),
                    help=f"the peers to run beside Brimlet, some of {', '.join(PEERS)} (default all)")
    ap.add_argument("--validate-only", action="store_true", help="validate the link at each RTT and stop")
    opts = h.parse(ap)
    if opts.rtt is None:
        opts.rtt = "50" if opts.quick else "50,100"
    try:
        opts.rtts = [float(x) for x in opts.rtt.split(",") if x.strip()]
    except ValueError:
        ap.error("--rtt takes numbers of ms, e.g. 50,100")
    if not opts.rtts or any(r <= 0 or r > 2000 for r in opts.rtts):
        ap.error("--rtt takes times between 0 and 2000 ms")
    opts.rtts = [int(r) if r == int(r) else r for r in opts.rtts]
    opts.cases = [c.strip() for c in opts.cases.split(",") if c.strip()]
    opts.programs = {p.strip() for p in opts.programs.split(",") if p.strip()}
    for what, got, known in (("case", opts.cases, CASES), ("program", opts.programs, PEERS)):
        for x in got:
            if x not in known:
                ap.error(f"unknown {what} {x!r}: {', '.join(known)}")
    if opts.quick:
        opts.files, opts.big, opts.urls, opts.mails = (max(10, n // 10)
                                                       for n in (opts.files, opts.big, opts.urls, opts.mails))
        opts.warmup = 0
    for name in ("files", "big", "urls", "messages", "mails"):
        if getattr(opts, name) < 1:
            ap.error(f"--{name} must be at least 1")
    if opts.parallel is not None and not 1 <= opts.parallel <= 16:
        ap.error("--parallel takes 1 to 16")
    opts.keywords = shlex.split(opts.keywords)
    return opts


def numbered(i):
    return f"f{i:04d}.dat"


def make_files(path, count, size, then=None):
    os.makedirs(path, exist_ok=True)
    for i in range(1, count + 1):
        h.write_random(os.path.join(path, numbered(i)), size)
        if then is not None:
            os.utime(os.path.join(path, numbered(i)), (then, then))


def glob_range(count):
    """curl's URL glob over numbered(1) .. numbered(count)."""
    return f"f[0001-{count:04d}].dat"


class Bench:
    """The programs of every case, built from the servers' ports."""

    def __init__(self, opts, link, brimlet, scratch):
        self.opts, self.link, self.brimlet, self.scratch = opts, link, brimlet, scratch
        self.host = link.server
        self.passive = opts.mode == "passive"
        p = opts.parallel
        self.variants = [("brimlet", [])] + ([(f"brimlet-p{p}", [f"PARALLEL({p})"])] if p else [])
        # The goals "with PARALLEL(8)" are judged on this program.
        self.p8 = "brimlet-p8" if p == 8 else "brimlet"

    def wanted(self, name):
        return name.startswith("brimlet") or name in self.opts.programs

    def brimlets(self, make):
        """One program per Brimlet variant: make(name) gives its command's
        words and its Program keywords; the variant's own keywords and
        --keywords follow the words."""
        progs = []
        for name, extra in self.variants:
            words, kw = make(name)
            progs.append(h.Program(name, [self.brimlet] + words + extra + self.opts.keywords, **kw))
        return progs

    def ftp_login(self, port):
        return ([f"HOST({self.host})", f"PORT({port})", f"USERID({USER})", f"PASSWORD({PASS})",
                 "MESSAGEFILE(none)"] + (["PASSIVE(yes)"] if self.passive else []))

    def curl_ftp(self):
        return ["curl", "-sS", "-u", f"{USER}:{PASS}"] + ([] if self.passive else ["-P", "-"])

    def ftp_url(self, port, path):
        return f"ftp://{self.host}:{port}/{path}"

    def lftp(self, port, cmd):
        return ["lftp", "-u", f"{USER},{PASS}", "-p", str(port), "-e",
                f"set ftp:passive-mode {'on' if self.passive else 'off'}; set cmd:fail-exit yes; {cmd}; bye",
                self.host]


def tree_check(src, dst, count):
    return lambda: ftp_many.same_tree(src, dst, count)


def fresh(path, mode=0o755):
    def run():
        h.empty_dir(path)
        os.chmod(path, mode)
    return run


def ftp_get_programs(b, port, home, local, name, count):
    """RETRIEVEALL of home/NAME: Brimlet, curl with one connection and with
    eight, lftp mirror and mirror --parallel=8; each into a directory of
    its own, emptied before each run."""
    src = os.path.join(home, name)

    def out(prog):
        return os.path.join(local, f"{name}-{prog}")

    def brimlet(prog):
        d = out(prog)
        return (["ftp", "retrieveall"] + b.ftp_login(port) + [f"HOSTDIR({name})", f"LOCALDIR({d})"],
                {"cwd": local, "prepare": fresh(d), "check": tree_check(src, d, count)})

    progs = b.brimlets(brimlet)
    url = b.ftp_url(port, f"{name}/{glob_range(count)}")
    for prog, extra in (("curl", []), ("curl-Z8", ["-Z", "--parallel-max", "8"])):
        d = out(prog)
        progs.append(h.Program(prog, b.curl_ftp() + extra + [url, "-o", f"{d}/f#1.dat"], cwd=local,
                               prepare=fresh(d), check=tree_check(src, d, count)))
    for prog, extra in (("lftp-mirror", ""), ("lftp-mirror-p8", " --parallel=8")):
        d = out(prog)
        progs.append(h.Program(prog, b.lftp(port, f"mirror{extra} {name} {d}"), cwd=local, prepare=fresh(d),
                               check=tree_check(src, d, count)))
    return [p for p in progs if b.wanted(p.name)]


def ftp_put_programs(b, port, home, local, count):
    """SENDALL of local/up into a host directory of each program's own:
    Brimlet, curl -T with one connection and with eight, lftp mput and
    mirror -R --parallel=8."""
    src = os.path.join(local, "up")

    def into(prog):
        return f"put-{prog}", os.path.join(home, f"put-{prog}")

    def brimlet(prog):
        name, d = into(prog)
        return (["ftp", "sendall"] + b.ftp_login(port) + [f"LOCALFILE({src}/*.dat)", f"HOSTDIR({name})"],
                {"cwd": local, "prepare": fresh(d, 0o777), "check": tree_check(src, d, count)})

    progs = b.brimlets(brimlet)
    for prog, extra in (("curl", []), ("curl-Z8", ["-Z", "--parallel-max", "8"])):
        name, d = into(prog)
        progs.append(h.Program(prog, b.curl_ftp() + extra + ["-T", f"{src}/{glob_range(count)}",
                                                                   b.ftp_url(port, name + "/")],
                               cwd=local, prepare=fresh(d, 0o777), check=tree_check(src, d, count)))
    name, d = into("lftp-mput")
    progs.append(h.Program("lftp-mput", b.lftp(port, f"lcd {src}; cd {name}; mput *.dat"), cwd=local,
                           prepare=fresh(d, 0o777), check=tree_check(src, d, count)))
    name, d = into("lftp-mirror-p8")
    progs.append(h.Program("lftp-mirror-p8", b.lftp(port, f"mirror -R --parallel=8 {src} {name}"), cwd=local,
                           prepare=fresh(d, 0o777), check=tree_check(src, d, count)))
    return [p for p in progs if b.wanted(p.name)]


def ftp_sync_programs(b, port, home, local, count):
    """SYNCHRONIZELOCAL of a host directory its local copy already equals
    against lftp mirror --only-newer; the local copy must stay as it is."""
    lmirror = os.path.join(local, "mirror")

    def untouched():
        before = ftp_many.snapshot(lmirror)
        return lambda: None if ftp_many.snapshot(lmirror) == before else f"{lmirror} changed"

    progs = b.brimlets(lambda prog: (["ftp", "synchronizelocal"] + b.ftp_login(port)
                                     + [f"LOCALDIR({lmirror})", "HOSTDIR(mirror)"],
                                     {"cwd": local, "check": untouched()}))
    progs.append(h.Program("lftp-mirror", b.lftp(port, f"mirror --only-newer mirror {lmirror}"), cwd=local,
                           check=untouched()))
    return [p for p in progs if b.wanted(p.name)]


def http_programs(b, port, www, local, count):
    """A control file of `count` URLs against curl over one kept-alive
    connection and over eight."""
    def brimlet(prog):
        # Each variant writes where its own control file says.
        d, control = os.path.join(local, f"http-{prog}"), os.path.join(local, f"urls-{prog}.ctl")
        with open(control, "w") as f:
            for i in range(1, count + 1):
                f.write(f"file: {d}/{numbered(i)} http://{b.host}:{port}/{numbered(i)}\n")
        return (["http", "get", f"CONTROLFILE({control})", "MESSAGEFILE(none)"],
                {"cwd": local, "prepare": fresh(d), "check": tree_check(www, d, count)})

    progs = b.brimlets(brimlet)
    url = f"http://{b.host}:{port}/{glob_range(count)}"
    for prog, extra in (("curl", []), ("curl-Z8", ["-Z", "--parallel-max", "8"])):
        d = os.path.join(local, f"http-{prog}")
        progs.append(h.Program(prog, ["curl", "-sS", "-f"] + extra + [url, "-o", f"{d}/f#1.dat"], cwd=local,
                               prepare=fresh(d), check=tree_check(www, d, count)))
    return [p for p in progs if b.wanted(p.name)]


def pop3_programs(b, port, work, count):
    mbox, mpop_mbox = os.path.join(work, "brimlet.mbox"), os.path.join(work, "mpop.mbox")
    uidls = os.path.join(work, "uidls")
    rc = pop3.mpop_rc(os.path.join(work, "mpoprc"), port, f"mbox {mpop_mbox}", uidls)
    with open(rc) as f:
        text = f.read()
    with open(rc, "w") as f:
        f.write(text.replace("host 127.0.0.1", f"host {b.host}"))

    def mpop_prepare():
        h.remove(mpop_mbox, uidls)
        open(mpop_mbox, "w").close()

    argv = pop3.brimlet_argv(b.brimlet, port, f"LOCALFILE({mbox})", "SEPARATOR(unix)", *b.opts.keywords)
    argv = [a.replace("HOST(127.0.0.1)", f"HOST({b.host})") for a in argv]
    progs = [h.Program("brimlet", argv, cwd=work, prepare=lambda: h.remove(mbox),
                       check=pop3.mbox_check(mbox, count), expect_rc=min(count, 255)),
             h.Program("mpop", ["mpop", "-C", rc, "-q"], cwd=work, prepare=mpop_prepare,
                       check=pop3.mbox_check(mpop_mbox, count))]
    return [p for p in progs if b.wanted(p.name)]


# The goals of the Benchmarks, by case: (program, peer, limit). The
# program "P8" stands for the run with PARALLEL(8), "P1" for one session.
GOALS = {
    "get-small": [("P8", "curl-Z8", 0.6), ("P8", "lftp-mirror-p8", 0.3), ("P1", "curl", 0.75)],
    "put-small": [("P8", "curl-Z8", 0.6), ("P8", "lftp-mirror-p8", 0.3), ("P1", "curl", 0.75)],
    "get-big": [("P8", "curl-Z8", 0.8)],
    "http": [("P8", "curl-Z8", 1.0), ("P1", "curl", 1.05)],
    "smtp": [("P1", "msmtp", 0.5)],
}
# Round trips per small file on one session.
TRIPS = {"get-small": 2.0, "put-small": 2.5}


def goals_for(b, case, names, rtt_of, files):
    goals, absent = [], []
    for who, peer, limit in GOALS.get(case, ()):
        prog = b.p8 if who == "P8" else "brimlet"
        label = f"wall {prog}/{peer} <= {limit:g}" + (" (PARALLEL(8) not run: one session)"
                                                      if who == "P8" and prog == "brimlet" else "")
        if prog in names and peer in names:
            goals.append(h.Goal(label, lambda r, a=prog, c=peer: r.ratio(a, c, "wall"), limit))
        else:
            absent.append(f"goal {label}: not measured ({peer} not run)")
    if case in TRIPS:
        limit = TRIPS[case]
        goals.append(h.Goal(f"brimlet round trips per file <= {limit:g}",
                            lambda r: r.median("brimlet", "wall") * 1000 / rtt_of() / files, limit))
    return goals, absent


def run_cases(opts, target, scratch, brimlet):
    with delay_link.DelayLink(scratch) as link:
        print(f"-- link {link.client} (client) to {link.server} (servers), MTU {delay_link.MTU}; "
              f"{link.sysctls()}", flush=True)
        b = Bench(opts, link, brimlet, scratch)
        # Without delay first: the link's own ceiling.
        link.set_rtt(0)
        delay_link.validate(link)
        if opts.validate_only:
            for rtt in opts.rtts:
                delay_link.tune(link, rtt)
                delay_link.validate(link)
            return [0]
        with servers(opts, b, scratch) as env:
            statuses = []
            for rtt in opts.rtts:
                delay_link.tune(link, rtt)
                delay_link.validate(link)
                for case in opts.cases:
                    # A case's round trips are counted in the RTT measured
                    # right before it; the one after shows any drift.
                    state = {"rtt": delay_link.measured_rtt(link, 20)}
                    statuses.append(one_case(opts, b, env, case, rtt, state, target))
                    print(f"   link RTT after the case: {delay_link.measured_rtt(link, 20):.2f} ms", flush=True)
            return statuses


def one_case(opts, b, env, case, rtt, state, target):
    if case == "get-small":
        count, progs = opts.files, ftp_get_programs(b, env["ftp"], env["home"], env["local"], "small", opts.files)
        title = f"FTP RETRIEVEALL {count} x 4 KiB"
    elif case == "get-big":
        count, progs = opts.big, ftp_get_programs(b, env["ftp"], env["home"], env["local"], "big", opts.big)
        title = f"FTP RETRIEVEALL {count} x 1 MiB"
    elif case == "put-small":
        count, progs = opts.files, ftp_put_programs(b, env["ftp"], env["home"], env["local"], opts.files)
        title = f"FTP SENDALL {count} x 4 KiB"
    elif case == "http":
        count, progs = opts.urls, http_programs(b, env["http"], env["www"], env["local"], opts.urls)
        title = f"HTTP control file of {count} x 4 KiB"
    elif case == "sync":
        count, progs = opts.files, ftp_sync_programs(b, env["ftp"], env["home"], env["local"], opts.files)
        title = f"FTP SYNCHRONIZELOCAL over {count} files, nothing to do"
    elif case == "smtp":
        count = opts.mails
        progs = [p for p in smtp_send.programs(b.brimlet, b.host, env["smtp"], env["smtpwork"], count,
                                               env["smtplog"], b.opts.keywords) if b.wanted(p.name)]
        title = f"SMTP control file of {count} messages of 2 KiB"
    else:
        count, progs = opts.messages, pop3_programs(b, env["pop3"], env["mail"], opts.messages)
        title = f"POP3 retrieval of {count} messages of 10 KiB"
    mode = "" if case in ("http", "pop3", "smtp") else f", {opts.mode}"
    title = f"{title}, RTT {rtt:g} ms{mode}, {target}"
    names = [p.name for p in progs]
    unit = "message" if case in ("pop3", "smtp") else ("URL" if case == "http" else "file")

    def rtt_of():
        return state["rtt"]

    goals, absent = goals_for(b, case, names, rtt_of, count)

    def report(res):
        per = "  ".join(f"{n} {res.median(n, 'wall') * 1000 / rtt_of() / count:.2f}" for n in names)
        lines = [f"round trips per {unit} (median wall / RTT {rtt_of():.2f} ms / {count}): {per}"]
        if case == "get-big":
            # Well under the link's ceiling, or the case measures the link.
            rates = "  ".join(f"{n} {count * BIG / res.median(n, 'wall') / 1e6:.1f}" for n in names)
            lines.append(f"MB/s (all files' bytes / median wall): {rates}")
        return lines + absent

    pairs = [(n, peer) for n in names if n.startswith("brimlet") for peer in names if not peer.startswith("brimlet")]
    pairs += [(n, "brimlet") for n in names if n.startswith("brimlet-p")]
    with b.link.client_side():
        return h.run_case(opts, title, progs, pairs, goals, report=report)


class servers:
    """vsftpd, nginx and dovecot on the servers' end of the link, with the
    files of the cases asked for; yields their ports and directories."""

    def __init__(self, opts, b, scratch):
        self.opts, self.b, self.scratch = opts, b, scratch
        self.stack = None

    def __enter__(self):
        opts, b, scratch = self.opts, self.b, self.scratch
        home, local, www = (os.path.join(scratch, n) for n in ("home", "local", "www"))
        for d in (home, local, www):
            os.makedirs(d)
        os.chmod(home, 0o755)
        env = {"home": home, "local": local, "www": www}
        want = set(opts.cases)
        # On a whole minute (listings show no seconds) and old enough that
        # no same-minute rule applies.
        then = (int(time.time()) // 60 - 10) * 60
        if "get-small" in want:
            make_files(os.path.join(home, "small"), opts.files, SMALL)
        if "get-big" in want:
            make_files(os.path.join(home, "big"), opts.big, BIG)
        if "put-small" in want:
            make_files(os.path.join(local, "up"), opts.files, SMALL)
        if "sync" in want:
            make_files(os.path.join(home, "mirror"), opts.files, SMALL, then)
            subprocess.run(["cp", "-a", os.path.join(home, "mirror"), os.path.join(local, "mirror")], check=True)
            subprocess.run(["chown", "-R", "ftp:", os.path.join(home, "mirror")], check=False)
        if "http" in want:
            make_files(www, opts.urls, SMALL)
        self.stack = contextlib.ExitStack()
        try:
            with b.link.server_side():
                if want & {"get-small", "get-big", "put-small", "sync"}:
                    env["ftp"] = self.stack.enter_context(
                        h.vsftpd(scratch, home, "use_localtime=YES\nmax_per_ip=0\nmax_clients=0", host=b.host))
                if "http" in want:
                    env["http"] = self.stack.enter_context(h.nginx(scratch, www, host=b.host))
                if "pop3" in want:
                    mail = os.path.join(scratch, "pop3")
                    os.makedirs(mail)
                    env["pop3"] = self.stack.enter_context(h.dovecot(mail, pop3.USER, pop3.PASS, host=b.host))
                    maildir = os.path.join(mail, "mail", pop3.USER)
                    pop3.fill_mailbox(os.path.join(maildir, "new"), opts.messages)
                    subprocess.run(["chown", "-R", "nobody:", maildir], check=True)
                    env["mail"] = os.path.join(scratch, "mailwork")
                    os.makedirs(env["mail"])
                if "smtp" in want:
                    env["smtpwork"] = os.path.join(scratch, "smtpwork")
                    os.makedirs(env["smtpwork"])
                    env["smtplog"] = os.path.join(scratch, "smtp-counted")
                    port = h.free_port(b.host)
                    self.stack.enter_context(smtp_send.sink(b.host, port, env["smtplog"], scratch))
                    env["smtp"] = port
        except BaseException:
            self.stack.close()
            raise
        return env

    def __exit__(self, *exc):
        self.stack.close()


def main():
    opts = options()
    tools = ["curl", "lftp", "mpop", "msmtp", "vsftpd", "nginx"] + list(delay_link.TOOLS)
    try:
        return h.each_target(opts, "latency", lambda target, scratch, brimlet, _ref:
                             run_cases(opts, target, scratch, brimlet), tools=tools)
    except delay_link.LinkError as e:
        print(f"link: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
