"""The benches' shared driver: interleaved runs, their figures and goals.

A case builds Program entries (a command, what to do before it, how to
check its output) and hands them with its goals to run_case(). Each round
runs every program once, in the same order (A B C A B C ...), after one
discarded warm-up round; before every run its preparation (removing the
last output) and a `sync` happen outside the measurement, so no run pays
for the write-back of the one before. Every run is measured by
/usr/bin/time (CPU, context switches, peak RSS) and by the driver's own
monotonic clock around it (wall time: GNU time's %e has 10 ms steps), and
every run's exit status and output are checked: a wrong copy ends the case.
A case starts once the connections earlier cases left in TIME_WAIT have
expired (settle()).

Per program the case prints the median of each figure; per pair the median
of the per-round ratios (wall and CPU), which cancels most of what the
other users of a shared machine do to both programs of a round. A figure
from fewer than 5 rounds is marked as not counting.
"""
import argparse
import contextlib
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
MIN_ROUNDS = 5
# A case's exit status when its runs were good but a goal was missed; not
# 2, which argparse gives to a usage error.
GOAL_MISSED = 3

# Where targets live. /var/tmp is disk-backed on Debian (the root file
# system unless mounted otherwise); fs_of() reports what each really is.
TARGETS = {"tmpfs": "/dev/shm", "disk": "/var/tmp"}


class Failed(Exception):
    """A run that failed or whose output is wrong: its figures are void."""


def fs_of(path):
    """(file system type, source) of the mount holding `path`."""
    out = subprocess.run(["df", "--output=fstype,source", path], capture_output=True, text=True,
                         check=True).stdout.split("\n")[1].split()
    return out[0], out[1]


def load():
    """Load averages over 1, 5 and 15 minutes, as a string."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def time_wait():
    """TCP connections the kernel holds in TIME_WAIT (IPv4 and IPv6)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            words = line.split()
            if words and words[0] == "TCP:" and "tw" in words:
                return int(words[words.index("tw") + 1])
    return 0


# A case that opens thousands of connections (one per file in active FTP)
# leaves as many in TIME_WAIT for 60 s. With ~10,000 of them every new
# connection waits milliseconds for the kernel to find a free port: a
# fixed cost per connection that both programs of the next case pay, which
# halves the ratio of a case whose own runs take a tenth of a second. Each
# case starts once they have expired.
SETTLED_TIME_WAIT = 2000
SETTLE_SECONDS = 65


def settle():
    """Waits (at most SETTLE_SECONDS) until fewer than SETTLED_TIME_WAIT
    connections are in TIME_WAIT; returns the count then and the wait."""
    t0 = time.monotonic()
    n = time_wait()
    while n >= SETTLED_TIME_WAIT and time.monotonic() - t0 < SETTLE_SECONDS:
        time.sleep(1)
        n = time_wait()
    return n, time.monotonic() - t0


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_listening(port, what, proc=None, seconds=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise Failed(f"{what} ended at start with status {proc.returncode}")
        try:
            socket.create_connection((host, port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Failed(f"{what} did not listen on port {port} within {seconds:.0f} s")


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def server_tree(scratch, size, writable_pub=False):
    """The FTP and HTTP cases' scratch layout: a server root `home` with
    `pub/source.bin` of `size` random bytes, and the client's `work`
    directory. Returns (home, work, pub, source)."""
    home, work = os.path.join(scratch, "home"), os.path.join(scratch, "work")
    pub = os.path.join(home, "pub")
    os.makedirs(pub)
    os.makedirs(work)
    os.chmod(home, 0o755)
    if writable_pub:
        os.chmod(pub, 0o777)
    source = os.path.join(pub, "source.bin")
    write_random(source, size)
    return home, work, pub, source


def copy_of(source, path):
    """A program's output: removed before each run, compared byte for byte
    with `source` after it (Program keywords)."""
    return {"prepare": lambda: remove(path), "check": lambda: same_file(source, path)}


def same_file(a, b):
    """None when the two files are byte for byte equal, else what differs."""
    if not os.path.exists(b):
        return f"{b} is missing"
    if os.path.getsize(a) != os.path.getsize(b):
        return f"{b} has {os.path.getsize(b)} bytes, {a} {os.path.getsize(a)}"
    if subprocess.run(["cmp", "-s", a, b]).returncode != 0:
        return f"{b} differs from {a}"
    return None


def remove(*paths):
    for p in paths:
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.unlink(p)


def empty_dir(path):
    remove(path)
    os.makedirs(path)


def require_root(what):
    if os.geteuid() != 0:
        sys.exit(f"{what} needs root")


class Program:
    """One command of a case. `prepare()` runs before each run and `check()`
    after it, both outside the measurement; check returns None or what is
    wrong. `expect_rc` is the exit status a good run ends with."""

    def __init__(self, name, argv, cwd=None, prepare=None, check=None, expect_rc=0, stdout=None):
        self.name, self.argv, self.cwd = name, [str(a) for a in argv], cwd
        self.prepare, self.check, self.expect_rc, self.stdout = prepare, check, expect_rc, stdout


# GNU time prints CPU seconds in 10 ms steps: below this a CPU ratio is
# more rounding than measurement.
COARSE_CPU = 0.2

FIGURES = ("wall", "cpu", "user", "sys", "vcs", "ics", "cs", "rss")


def measure(prog, scratch, timeout):
    if prog.prepare:
        prog.prepare()
    subprocess.run(["sync"], check=True)
    tfile, efile = os.path.join(scratch, "time.txt"), os.path.join(scratch, "stderr.txt")
    out = open(prog.stdout, "wb") if prog.stdout else subprocess.DEVNULL
    try:
        with open(efile, "wb") as err:
            t0 = time.perf_counter()
            p = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %w %c %M", "-o", tfile, "--"] + prog.argv,
                                 cwd=prog.cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 start_new_session=True)
            # Popen.wait(timeout) polls with growing sleeps, which would
            # round the wall time up to tens of milliseconds; a pidfd wakes
            # the driver the moment the run ends.
            pidfd = os.pidfd_open(p.pid)
            try:
                ready, _, _ = select.select([pidfd], [], [], timeout)
            finally:
                os.close(pidfd)
            wall = time.perf_counter() - t0
            if not ready:
                # The whole group: GNU time and the command it runs.
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                raise Failed(f"{prog.name} still ran after {timeout} s: {' '.join(prog.argv)}")
            rc = p.wait()
    finally:
        if prog.stdout:
            out.close()

    def failed(why):
        with open(efile, errors="replace") as f:
            tail = f.read()[-2000:]
        return Failed(f"{prog.name}: {why}\n  command: {' '.join(prog.argv)}\n  stderr: {tail.strip()}")

    if rc != prog.expect_rc:
        raise failed(f"exit status {rc}, expected {prog.expect_rc}")
    # On a non-zero status GNU time writes a line of its own before ours.
    with open(tfile) as f:
        user, sys_, vcs, ics, rss = f.read().split("\n")[-2].split()
    if prog.check:
        wrong = prog.check()
        if wrong:
            raise failed(wrong)
    user, sys_ = float(user), float(sys_)
    # Brimlet's trace (its private profile sets TRACE yes): the tally of
    # fall-backs from the kernel's path, and the lines that name them.
    fallbacks, fallback_lines = None, []
    with open(efile, errors="replace") as f:
        for line in f:
            if line.startswith("Trace: fall-backs "):
                fallbacks = int(line.split()[2])
            elif line.startswith("Trace: ") and "fall-back" in line:
                fallback_lines.append(line.strip())
    return {"wall": wall, "cpu": user + sys_, "user": user, "sys": sys_, "vcs": int(vcs), "ics": int(ics),
            "cs": int(vcs) + int(ics), "rss": int(rss), "fallbacks": fallbacks, "fallback_lines": fallback_lines}


class Results:
    def __init__(self, names):
        self.runs = {n: [] for n in names}

    def median(self, name, figure):
        return statistics.median(r[figure] for r in self.runs[name])

    def ratios(self, a, b, figure):
        return [x[figure] / y[figure] if y[figure] > 0 else float("inf")
                for x, y in zip(self.runs[a], self.runs[b])]

    def ratio(self, a, b, figure):
        return statistics.median(self.ratios(a, b, figure))


class Goal:
    """A goal: `value(results)` must be at most `limit` (below it when
    `strict`). Build with ratio_goal() or figure_goal()."""

    def __init__(self, label, value, limit, strict=False, fmt="{:.2f}"):
        self.label, self.value, self.limit, self.strict, self.fmt = label, value, limit, strict, fmt

    def met(self, v):
        return v < self.limit if self.strict else v <= self.limit


def ratio_goal(a, b, figure, limit):
    return Goal(f"{figure} {a}/{b} <= {limit:g}", lambda r: r.ratio(a, b, figure), limit)


def figure_goal(name, figure, limit, label, strict=False, scale=1.0, fmt="{:.2f}"):
    return Goal(label, lambda r: r.median(name, figure) * scale, limit, strict, fmt)


def cs_goal(name, size, limit=300):
    """Context switches per GiB moved below `limit`."""
    return figure_goal(name, "cs", limit, f"{name} context switches per GiB < {limit}", strict=True,
                       scale=GIB / size, fmt="{:.0f}")


def rss_goal(name, mib):
    return figure_goal(name, "rss", mib * KIB, f"{name} peak RSS <= {mib} MiB (KiB)", fmt="{:.0f}")


def bulk_goals(size, a="brimlet"):
    """A bulk transfer's goals: wall time at most 0.85 x curl's and 1.1 x
    the reference client's, CPU time at most curl's, fewer than 300
    context switches per GiB, peak RSS at most 8 MiB."""
    return [ratio_goal(a, "curl", "wall", 0.85), ratio_goal(a, "ref", "wall", 1.1),
            ratio_goal(a, "curl", "cpu", 1.0), cs_goal(a, size), rss_goal(a, 8)]


def run_case(opts, title, programs, pairs=(), goals=(), size=None, report=None):
    """Runs the programs interleaved and prints their figures, the ratios of
    `pairs` and `goals`. Returns 0 when every goal is met, GOAL_MISSED when
    one is not, 1 when a run failed. `size` (bytes moved per run) adds context switches
    per GiB. `report(results)`, when given, returns more lines to print
    after the ratios (figures a case derives from the medians)."""
    if getattr(opts, "baseline_copy", None):
        # Another build of Brimlet in the same rounds, on the same output.
        programs = list(programs)
        for p in list(programs):
            if p.name == "brimlet":
                programs.append(Program("baseline", [opts.baseline_copy] + p.argv[1:], cwd=p.cwd, prepare=p.prepare,
                                        check=p.check, expect_rc=p.expect_rc, stdout=p.stdout))
                pairs = list(pairs) + [("brimlet", "baseline")]
    names = [p.name for p in programs]
    tw, waited = settle()
    head = (f"== {title}: {opts.rounds} rounds after {opts.warmup} warm-up, "
            f"order {' '.join(names)} rotated each round; load {load()}; {tw} connections in TIME_WAIT"
            + (f" after waiting {waited:.0f} s" if waited >= 1 else ""))
    print(head, flush=True)
    res = Results(names)
    scratch = tempfile.mkdtemp(prefix="brimlet-bench-time.")
    try:
        for _ in range(opts.warmup):
            for p in programs:
                measure(p, scratch, opts.timeout)
        # Each round starts with the next program, so no program always
        # runs right after the same one (freed pages, warm caches).
        for r in range(opts.rounds):
            for k in range(len(programs)):
                p = programs[(r + k) % len(programs)]
                res.runs[p.name].append(measure(p, scratch, opts.timeout))
    except Failed as e:
        print(f"   FAILED: {e}", flush=True)
        summary(opts, [f"{title}: FAILED ({str(e).splitlines()[0]})"])
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    counts = "" if opts.rounds >= MIN_ROUNDS else f"   (only {opts.rounds} rounds: these figures do not count)"
    cols = ["wall s", "cpu s", "user s", "sys s", "vol cs", "invol cs"] + (["cs/GiB"] if size else []) + ["RSS KiB"]
    width = max(10, max(len(n) + 1 for n in names))
    print(f"   {'median':<{width}}" + "".join(f"{c:>10}" for c in cols) + counts)
    for n in names:
        m = {f: res.median(n, f) for f in FIGURES}
        cells = [f"{m['wall']:.3f}", f"{m['cpu']:.2f}", f"{m['user']:.2f}", f"{m['sys']:.2f}",
                 f"{m['vcs']:.0f}", f"{m['ics']:.0f}"]
        if size:
            cells.append(f"{m['cs'] * GIB / size:.0f}")
        cells.append(f"{m['rss']:.0f}")
        print(f"   {n:<{width}}" + "".join(f"{c:>10}" for c in cells))
    # Every run, so that a bimodal case shows: wall seconds/context switches.
    for n in names:
        print(f"   {n + ' per round':<{width + 10}}"
              + " ".join(f"{r['wall']:.3f}/{r['cs']}" for r in res.runs[n]))
    fell = [(n, i + 1, r["fallback_lines"] or [f"{r['fallbacks']} fall-backs"]) for n in names
            for i, r in enumerate(res.runs[n]) if r.get("fallbacks")]
    for n, rnd, said in fell:
        print(f"   FALL-BACK {n} round {rnd}: {'; '.join(said)}")
    for a, b in pairs:
        w, c = res.ratios(a, b, "wall"), res.ratios(a, b, "cpu")
        coarse = min(res.median(a, "cpu"), res.median(b, "cpu")) < COARSE_CPU
        print(f"   {a}/{b}: wall {res.ratio(a, b, 'wall'):.2f}, cpu {res.ratio(a, b, 'cpu'):.2f}"
              f"{' (coarse)' if coarse else ''}"
              f"  (median of per-round ratios; wall per round {' '.join(f'{x:.2f}' for x in w)},"
              f" cpu {' '.join(f'{x:.2f}' for x in c)})")
    if any(min(res.median(a, "cpu"), res.median(b, "cpu")) < COARSE_CPU for a, b in pairs):
        print(f"   (coarse: under {COARSE_CPU} s of CPU, where GNU time's 10 ms steps decide the ratio)")
    for line in (report(res) if report else ()):
        print(f"   {line}")
    status, lines = 0, []
    if not goals:
        lines = [f"{title}: {a}/{b} wall {res.ratio(a, b, 'wall'):.2f}, cpu {res.ratio(a, b, 'cpu'):.2f} (no goal)"
                 for a, b in pairs]
    traced = [n for n in names if any(r.get("fallbacks") is not None for r in res.runs[n])]
    if traced:
        goals = list(goals) + [Goal(f"{', '.join(traced)} fall-backs from the kernel's path (all runs)",
                                    lambda r: sum(x.get("fallbacks") or 0 for n in traced for x in r.runs[n]), 0,
                                    fmt="{:.0f}")]
    for g in goals:
        v = g.value(res)
        ok = g.met(v)
        status = status if ok else GOAL_MISSED
        lines.append(f"{title}: {g.label}: {g.fmt.format(v)} {'met' if ok else 'NOT MET'}")
        print(f"   goal {g.label}: {g.fmt.format(v)}  {'met' if ok else 'NOT MET'}")
    print(flush=True)
    if opts.rounds < MIN_ROUNDS:
        lines = [f"{line}  [{opts.rounds} rounds: does not count]" for line in lines]
    summary(opts, lines)
    if opts.raw:
        with open(opts.raw, "a") as f:
            for n in names:
                for i, r in enumerate(res.runs[n]):
                    f.write("\t".join([title, n, str(i + 1)] + [str(r[x]) for x in FIGURES]) + "\n")
    return status


def summary(opts, lines):
    if opts.summary:
        with open(opts.summary, "a") as f:
            f.write("".join(line + "\n" for line in lines))


def parser(description, size_default=None, size_help="size in MiB"):
    """The options every case takes; a case adds its own."""
    ap = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("brimlet", help="the program to measure, e.g. build/release/src/brimlet")
    if size_default is not None:
        ap.add_argument("--size", type=int, default=size_default, help=f"{size_help} (default {size_default})")
    ap.add_argument("--rounds", type=int, default=MIN_ROUNDS,
                    help=f"measured rounds (default {MIN_ROUNDS}; fewer do not count)")
    ap.add_argument("--warmup", type=int, default=1, help="discarded rounds before them (default 1)")
    ap.add_argument("--targets", default="tmpfs,disk", help="where outputs go: tmpfs, disk or both (default)")
    ap.add_argument("--timeout", type=float, default=600, help="seconds one run may take (default 600)")
    ap.add_argument("--summary", help="append each goal's line to this file")
    ap.add_argument("--raw", help="append every run's figures to this file (tab-separated)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directories")
    ap.add_argument("--baseline", help="another build of Brimlet to run in the same rounds (program 'baseline')")
    return ap


def parse(ap):
    opts = ap.parse_args()
    opts.brimlet = os.path.abspath(opts.brimlet)
    if opts.baseline:
        opts.baseline = os.path.abspath(opts.baseline)
    if not os.access(opts.brimlet, os.X_OK):
        sys.exit(f"no program at {opts.brimlet} (make build)")
    opts.targets = [t.strip() for t in opts.targets.split(",") if t.strip()]
    for t in opts.targets:
        if t not in TARGETS:
            sys.exit(f"unknown target {t!r}: tmpfs or disk")
    if opts.rounds < 1:
        sys.exit("--rounds must be at least 1")
    return opts


@contextlib.contextmanager
def scratch_dir(opts, target="disk", label=""):
    """A scratch directory on the target's file system, removed at the end
    (unless --keep). Printed with what the file system really is."""
    base = TARGETS[target]
    path = tempfile.mkdtemp(prefix="brimlet-bench.", dir=base)
    os.chmod(path, 0o755)
    fstype, source = fs_of(path)
    if label:
        print(f"-- {label} target {target}: {path} ({fstype} on {source})", flush=True)
        if (target == "tmpfs") != (fstype == "tmpfs"):
            print(f"   note: {base} is {fstype} here, not what the target's name says", flush=True)
    try:
        yield path
    finally:
        if opts.keep:
            print(f"   kept {path}")
        else:
            shutil.rmtree(path, ignore_errors=True)


def private_brimlet(opts, bindir, program=None):
    """A copy of the program in `bindir`, so the profile beside it is its
    own: one that sets TRACE yes, so every run tells on standard error how
    its bytes moved and how many transfers fell back from the kernel's path
    (measure() reads it)."""
    dest = os.path.join(bindir, "brimlet")
    shutil.copy(program or opts.brimlet, dest)
    # A baseline older than TRACE has no such default: it runs untraced.
    subprocess.run([dest, "define", "trace", "yes"], check=program is None, capture_output=True)
    return dest


def build_refs(bindir, *names):
    """Compiles the reference clients of bench/ref into `bindir`; returns
    their paths by name."""
    paths = {}
    for n in names:
        out = os.path.join(bindir, f"ref_{n}")
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-o", out,
                        os.path.join(BENCH, "ref", f"{n}.cpp")], check=True)
        paths[n] = out
    return paths


@contextlib.contextmanager
def server(argv, port, what, log, cwd=None, host="127.0.0.1"):
    """A server in the foreground of a child process, waited for until it
    listens on `host` and `port` and stopped at the end."""
    with open(log, "ab") as logf:
        p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
    try:
        wait_listening(port, what, p, host=host)
        yield p
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def vsftpd(scratch, home, extra="", host="127.0.0.1"):
    """An anonymous, writable vsftpd on a free port of `host` (loopback
    unless told) with `home` as its root (vsftpd's chroot needs root). Use
    as `with vsftpd(...) as port`."""
    require_root("vsftpd")
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    port = free_port(host)
    conf = os.path.join(scratch, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(f"""listen=YES
listen_ipv6=NO
listen_address={host}
listen_port={port}
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root={home}
no_anon_password=NO
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pasv_enable=YES
port_enable=YES
secure_chroot_dir=/var/run/vsftpd/empty
xferlog_enable=NO
{extra}
""")
    return _with_port(server(["vsftpd", conf], port, "vsftpd", os.path.join(scratch, "vsftpd.log"), host=host),
                      port)


def pyftpdlib(scratch, home, user, password, host="127.0.0.1"):
    """pyftpdlib (Debian's python3-pyftpdlib) serving `home` writable for
    `user` on a free port of `host`. Use as `with pyftpdlib(...) as port`."""
    port = free_port(host)
    return _with_port(server(["/usr/bin/python3", "-m", "pyftpdlib", "-i", host, "-p", str(port), "-w", "-d", home,
                              "-u", user, "-P", password], port, "pyftpdlib",
                             os.path.join(scratch, "pyftpdlib.log"), host=host), port)


def test_ca(scratch):
    """A scratch CA and a server certificate for localhost, 127.0.0.1 and
    ::1 signed by it, made with the openssl command line (P-256 keys, valid
    for a day). Returns the paths: ca (the CA's certificate, for the
    clients), cert and key (the server's)."""
    d = os.path.join(scratch, "tls")
    os.makedirs(d, exist_ok=True)
    paths = {n: os.path.join(d, f) for n, f in (("ca", "ca.pem"), ("ca_key", "ca.key"), ("cert", "server.pem"),
                                                ("key", "server.key"), ("csr", "server.csr"), ("ext", "server.ext"))}
    newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    subprocess.run(["openssl", "req", "-x509"] + newkey + ["-keyout", paths["ca_key"], "-out", paths["ca"],
                    "-days", "1", "-subj", "/O=Brimlet bench/CN=Brimlet bench CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req"] + newkey + ["-keyout", paths["key"], "-out", paths["csr"],
                    "-subj", "/O=Brimlet bench/CN=localhost"], check=True, capture_output=True)
    with open(paths["ext"], "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", paths["csr"], "-CA", paths["ca"], "-CAkey", paths["ca_key"],
                    "-CAcreateserial", "-days", "1", "-sha256", "-extfile", paths["ext"], "-out", paths["cert"]],
                   check=True, capture_output=True)
    return paths


def vsftpd_tls(certs, implicit=False):
    """vsftpd's lines for FTPS that a server requiring TLS would have:
    logins and data forced into TLS, every data connection resuming the
    control connection's session."""
    return (f"ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
            f"require_ssl_reuse=YES\nssl_ciphers=HIGH\nrsa_cert_file={certs['cert']}\n"
            f"rsa_private_key_file={certs['key']}\n" + ("implicit_ssl=YES\n" if implicit else ""))


def nginx(scratch, root, certs=None, host="127.0.0.1"):
    """nginx serving `root` on a free port of `host` (loopback unless told)
    with sendfile; over TLS with the server certificate of `certs`
    (test_ca()) when given."""
    port = free_port(host)
    conf = os.path.join(scratch, "nginx.conf")
    os.makedirs(os.path.join(scratch, "nginx-tmp"), exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
{"user root;" if os.geteuid() == 0 else ""}
error_log {scratch}/nginx-error.log;
pid {scratch}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {scratch}/nginx-tmp;
  server {{
    listen {host}:{port}{" ssl" if certs else ""};
    root {root};
    {f"ssl_certificate {certs['cert']}; ssl_certificate_key {certs['key']};" if certs else ""}
  }}
}}
""")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    return _with_port(server([nginx_bin, "-p", scratch, "-c", conf, "-g", "daemon off;"], port, "nginx",
                             os.path.join(scratch, "nginx.log"), host=host), port)


def dovecot(scratch, user, password, host="127.0.0.1"):
    """A scratch dovecot POP3 server (tests/mail/dovecot_scratch.sh) in
    `scratch` on a free port of `host` (loopback unless told); its Maildir
    is scratch/mail/USER. Yields the port."""
    require_root("dovecot")
    port = free_port(host)
    conf = os.path.join(scratch, "dovecot.conf")
    subprocess.run([os.path.join(ROOT, "tests/mail/dovecot_scratch.sh"), scratch, str(port), user, password],
                   check=True)
    if host != "127.0.0.1":
        # The script writes a loopback setup; its listeners move to `host`.
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("127.0.0.1", host))
    return _with_port(server(["/usr/sbin/dovecot", "-F", "-c", conf], port, "dovecot",
                             os.path.join(scratch, "daemon.log"), host=host), port)


@contextlib.contextmanager
def _with_port(cm, port):
    with cm:
        yield port


def each_target(opts, label, run, tools=(), refs=()):
    """The frame of every case script: the tools it needs checked, a private
    copy of the program and the reference clients in `refs` built once, then
    run(target, scratch, brimlet, ref) in a fresh scratch directory per
    target, returning its cases' statuses. The exit status of them all."""
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (scripts/install-deps.sh)")
    statuses = []
    with scratch_dir(opts) as bindir:
        brimlet = private_brimlet(opts, bindir)
        if opts.baseline:
            os.makedirs(os.path.join(bindir, "baseline"))
            opts.baseline_copy = private_brimlet(opts, os.path.join(bindir, "baseline"), opts.baseline)
        ref = build_refs(bindir, *refs)
        for target in opts.targets:
            with scratch_dir(opts, target, label) as scratch:
                statuses += run(target, scratch, brimlet, ref)
    return exit_status(statuses)


def exit_status(statuses):
    """1 when a case failed, GOAL_MISSED when a goal was missed, else 0."""
    return 1 if 1 in statuses else (GOAL_MISSED if GOAL_MISSED in statuses else 0)
