"""An emulated network path with a fixed round-trip time, for the latency
benches: two network namespaces joined by one Ethernet link whose frames
are held for RTT/2 in each direction.

This kernel has no netem, so the delay comes from VDE: the client side's
tap device hangs on a vde_switch (a hub) in the client namespace, and a
wirefilter in the server namespace joins that hub to the server side's
tap, holding every frame for the set delay each way. What TCP sees is a
real path: the handshake, slow start, the window, every FIN and RST take
the delay, and FTP's data connections (passive and active) need no address
rewriting. The delay is changed while the link stands through wirefilter's
management socket.

The frames keep the usual 1500-byte MTU, so windows and slow start grow as
they do on the Internet. The taps' transmit queues are 20,000 frames deep
(the default 1,000 overflows when wirefilter falls behind a burst, and
every drop is a retransmission the path would not have), and both sides
hold static ARP entries, so no first connection pays for a lookup.

The namespaces are private to the run and have no route but their own
link: nothing measured can reach any other host. Every process and
namespace made here is removed on exit, and the driver switches between
the sides with setns(2) (`client_side()`, `server_side()`), so a program
it starts inherits the side it was in.
"""
import contextlib
import ctypes
import hashlib
import math
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

CLONE_NEWNET = 0x40000000
CLIENT_ADDR, SERVER_ADDR, PREFIX = "10.199.22.1", "10.199.22.2", 24
MTU, TXQUEUE = 1500, 20000
TOOLS = ("ip", "vde_switch", "wirefilter")

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


class LinkError(Exception):
    pass


class DelayLink:
    """Use as a context manager; `set_rtt(ms)` before measuring."""

    def __init__(self, scratch):
        tag = f"{os.getpid()}"
        self.ns = {"client": f"brimlet-lat-{tag}-c", "server": f"brimlet-lat-{tag}-s"}
        self.dev = {"client": f"blc{tag}"[:15], "server": f"bls{tag}"[:15]}
        self.addr = {"client": CLIENT_ADDR, "server": SERVER_ADDR}
        self.dir = tempfile.mkdtemp(prefix="brimlet-link.", dir=scratch)
        self.procs = []
        self.rtt_ms = None
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)

    # -- building and removing -------------------------------------------

    def __enter__(self):
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            raise LinkError(f"{', '.join(missing)} missing (scripts/install-deps.sh)")
        if os.geteuid() != 0:
            raise LinkError("the emulated link needs root (network namespaces)")
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _ip(self, side, *args):
        subprocess.run(["ip", "netns", "exec", self.ns[side], "ip", *args], check=True, capture_output=True)

    def _daemon(self, side, argv, name):
        # Both read commands on standard input and end at its end of file: a
        # pipe the driver holds open keeps them until close().
        log = open(os.path.join(self.dir, f"{name}.log"), "wb")
        p = subprocess.Popen(["ip", "netns", "exec", self.ns[side]] + argv, stdin=subprocess.PIPE,
                             stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.procs.append(p)
        return p

    def _wait_for(self, what, ready, seconds=10.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if ready():
                return
            for p in self.procs:
                if p.poll() is not None:
                    raise LinkError(f"{what}: {p.args[4]} ended with {p.returncode} (logs in {self.dir})")
            time.sleep(0.05)
        raise LinkError(f"{what} not ready within {seconds:.0f} s (logs in {self.dir})")

    def _has_dev(self, side):
        return subprocess.run(["ip", "netns", "exec", self.ns[side], "ip", "link", "show", self.dev[side]],
                              capture_output=True).returncode == 0

    def _build(self):
        for side in ("client", "server"):
            subprocess.run(["ip", "netns", "add", self.ns[side]], check=True, capture_output=True)
            self._ip(side, "link", "set", "lo", "up")
            # No router solicitations or DAD probes on the measured link.
            subprocess.run(["ip", "netns", "exec", self.ns[side], "sysctl", "-q", "-w",
                            "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"],
                           check=True, capture_output=True)
        self.switch_sock = os.path.join(self.dir, "switch")
        self.mgmt = os.path.join(self.dir, "wirefilter.mgmt")
        self._daemon("client", ["vde_switch", "--hub", "--tap", self.dev["client"], "--sock", self.switch_sock],
                     "vde_switch")
        self._wait_for("vde_switch", lambda: self._has_dev("client") and os.path.exists(
            os.path.join(self.switch_sock, "ctl")))
        self._daemon("server", ["wirefilter", "-v", f"{self.switch_sock}:tap://{self.dev['server']}",
                                "-M", self.mgmt, "-d", "0"], "wirefilter")
        self._wait_for("wirefilter", lambda: self._has_dev("server") and os.path.exists(self.mgmt))
        macs = {}
        for side in ("client", "server"):
            dev = self.dev[side]
            self._ip(side, "link", "set", dev, "mtu", str(MTU), "txqueuelen", str(TXQUEUE), "up")
            self._ip(side, "addr", "add", f"{self.addr[side]}/{PREFIX}", "dev", dev)
            macs[side] = subprocess.run(["ip", "netns", "exec", self.ns[side], "cat", f"/sys/class/net/{dev}/address"],
                                        check=True, capture_output=True, text=True).stdout.strip()
        for side, other in (("client", "server"), ("server", "client")):
            self._ip(side, "neigh", "replace", self.addr[other], "lladdr", macs[other], "dev", self.dev[side],
                     "nud", "permanent")
        self._fds = {side: os.open(f"/run/netns/{self.ns[side]}", os.O_RDONLY) for side in self.ns}

    def close(self):
        # Back home first: a namespace the driver is in would outlive its name.
        with contextlib.suppress(OSError):
            _setns(self._home)
        for fd in getattr(self, "_fds", {}).values():
            os.close(fd)
        self._fds = {}
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdin:
                p.stdin.close()
        self.procs = []
        for ns in self.ns.values():
            if os.path.exists(f"/run/netns/{ns}"):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- using it ---------------------------------------------------------

    @contextlib.contextmanager
    def _side(self, side):
        _setns(self._fds[side])
        try:
            yield
        finally:
            _setns(self._home)

    def client_side(self):
        """Everything started or opened inside runs on the client's end."""
        return self._side("client")

    def server_side(self):
        """Everything started or opened inside runs on the servers' end."""
        return self._side("server")

    @property
    def server(self):
        return self.addr["server"]

    @property
    def client(self):
        return self.addr["client"]

    def set_rtt(self, rtt_ms, each_way=None):
        """Holds each frame rtt_ms / 2 in each direction, or each_way =
        (client to server, server to client) ms when given (tune())."""
        up, down = each_way or (rtt_ms / 2, rtt_ms / 2)
        for what in (f"LR{up:g}", f"RL{down:g}"):
            self._command(f"delay {what}")
        self.rtt_ms = rtt_ms
        self.each_way = (up, down)

    def _command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.mgmt)
            _read_prompt(s)
            s.sendall(line.encode() + b"\n")
            reply = _read_prompt(s)
        if "1000 Success" not in reply:
            raise LinkError(f"wirefilter refused '{line}': {reply.strip()}")

    def sysctls(self):
        """The TCP settings both ends run with (they decide windows and the
        congestion control), as one line."""
        names = ("net.ipv4.tcp_congestion_control", "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem",
                 "net.ipv4.tcp_slow_start_after_idle", "net.ipv4.tcp_no_metrics_save")
        out = subprocess.run(["ip", "netns", "exec", self.ns["client"], "sysctl"] + list(names),
                             capture_output=True, text=True).stdout
        return "; ".join(" ".join(line.split()) for line in out.strip().splitlines())


def _read_prompt(s):
    data = b""
    deadline = time.monotonic() + 5
    while not data.endswith(b"$ ") and time.monotonic() < deadline:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


# -- validation ---------------------------------------------------------------

class _Peer:
    """A test peer on the server's end: for each connection, the first
    byte says what to do: 'e' echo until EOF, 'd' send N bytes of `data`
    (N in the next 8 bytes), 'u' read until EOF and answer the SHA-256."""

    def __init__(self, link, data):
        self.data = data
        with link.server_side():
            self.sock = socket.create_server((link.server, 0), backlog=64)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            c.settimeout(60)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                what = _recv_exact(c, 1)
                if what == b"e":
                    while True:
                        d = c.recv(65536)
                        if not d:
                            return
                        c.sendall(d)
                elif what == b"d":
                    n = int.from_bytes(_recv_exact(c, 8), "big")
                    c.sendall(memoryview(self.data)[:n])
                elif what == b"u":
                    h = hashlib.sha256()
                    buf = bytearray(1 << 20)
                    while True:
                        k = c.recv_into(buf)
                        if not k:
                            break
                        h.update(memoryview(buf)[:k])
                    c.sendall(h.digest())
            except OSError:
                pass

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.sock.close()


def _recv_exact(c, n):
    out = b""
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            raise OSError("peer closed")
        out += d
    return out


def _download(link, port, n, digest=False):
    """Bytes per second of one download of n bytes; its SHA-256 too."""
    h = hashlib.sha256() if digest else None
    buf = bytearray(1 << 20)
    with socket.create_connection((link.server, port), 30) as c:
        t0 = time.perf_counter()
        c.sendall(b"d" + n.to_bytes(8, "big"))
        got = 0
        while True:
            k = c.recv_into(buf)
            if not k:
                break
            got += k
            if h:
                h.update(memoryview(buf)[:k])
        dt = time.perf_counter() - t0
    if got != n:
        raise LinkError(f"a download through the link ended after {got} of {n} bytes")
    return n / dt, (h.digest() if h else None)


def validate(link, transfer_mib=64, streams=8, exchanges=20):
    """Measures what the link really does at its current RTT and returns
    the figures, printing them: TCP connect time and request/response
    exchanges (each should take one RTT), a transfer each way compared by
    SHA-256, and the throughput of one and of `streams` downloads at once.
    Raises LinkError when the copy differs or (with a delay set) the RTT is
    off by more than 10 % + 1 ms."""
    n = transfer_mib << 20
    data = os.urandom(n)
    want = hashlib.sha256(data).digest()
    peer = _Peer(link, data)
    try:
        with link.client_side():
            connects, pings = [], []
            for _ in range(5):
                t0 = time.perf_counter()
                c = socket.create_connection((link.server, peer.port), 10)
                connects.append(time.perf_counter() - t0)
                with c:
                    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    c.sendall(b"e")
                    for _ in range(exchanges // 5):
                        t0 = time.perf_counter()
                        c.sendall(b"x" * 64)
                        _recv_exact(c, 64)
                        pings.append(time.perf_counter() - t0)
            rate_down, got = _download(link, peer.port, n, digest=True)
            with socket.create_connection((link.server, peer.port), 30) as c:
                t0 = time.perf_counter()
                c.sendall(b"u")
                c.sendall(data)
                c.shutdown(socket.SHUT_WR)
                echoed = _recv_exact(c, 32)
                rate_up = n / (time.perf_counter() - t0)
            each = max(1, transfer_mib // streams) << 20
            rates = []
            t0 = time.perf_counter()
            threads = [threading.Thread(target=lambda: rates.append(_download(link, peer.port, each)[0]))
                       for _ in range(streams)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            aggregate = len(rates) * each / (time.perf_counter() - t0)
    finally:
        peer.close()
    fig = {"rtt": link.rtt_ms, "connect_ms": statistics.median(connects) * 1000,
           "ping_ms": statistics.median(pings) * 1000, "ping_max_ms": max(pings) * 1000,
           "down_MBps": rate_down / 1e6, "up_MBps": rate_up / 1e6, "parallel_MBps": aggregate / 1e6,
           "identical": got == want and echoed == want}
    print(f"   link at RTT {link.rtt_ms:g} ms: TCP connect {fig['connect_ms']:.2f} ms, exchange "
          f"{fig['ping_ms']:.2f} ms (max {fig['ping_max_ms']:.2f}; medians of 5 and {len(pings)}); "
          f"{transfer_mib} MiB down {fig['down_MBps']:.0f} MB/s and up {fig['up_MBps']:.0f} MB/s, "
          f"{'byte-identical' if fig['identical'] else 'DIFFERENT'}; {streams} downloads at once "
          f"{fig['parallel_MBps']:.0f} MB/s", flush=True)
    if not fig["identical"]:
        raise LinkError("a transfer through the link was not byte-identical")
    if len(rates) != streams:
        raise LinkError(f"only {len(rates)} of {streams} parallel downloads finished")
    # Without delay only the ceiling counts: a busy machine alone makes a
    # millisecond there.
    slack = 0.1 * link.rtt_ms + 1.0
    for what in ("connect_ms", "ping_ms") if link.rtt_ms else ():
        if abs(fig[what] - link.rtt_ms) > slack:
            raise LinkError(f"the link's {what.split('_')[0]} time is {fig[what]:.2f} ms, not "
                            f"{link.rtt_ms} ms (within {slack:.1f})")
    return fig


def tune(link, rtt_ms, exchanges=20):
    """Sets the link to rtt_ms as measured. wirefilter holds a frame for
    whole milliseconds plus about half of one, and the path itself takes a
    quarter more: told rtt_ms / 2 each way, the RTT comes out one to two
    milliseconds long. So the excess is measured, the whole milliseconds
    on either side of rtt_ms less it are tried, split over the two
    directions, and the setting measured closest kept. Returns the delays
    set (client to server, server to client)."""
    link.set_rtt(rtt_ms)
    if rtt_ms == 0:
        return link.each_way
    tried = {link.each_way: measured_rtt(link, exchanges)}
    target = rtt_ms - (tried[link.each_way] - rtt_ms)
    for total in {max(0, math.floor(target)), max(0, math.ceil(target))}:
        each_way = ((total + 1) // 2, total // 2)
        if each_way not in tried:
            link.set_rtt(rtt_ms, each_way)
            tried[each_way] = measured_rtt(link, exchanges)
    best = min(tried, key=lambda w: abs(tried[w] - rtt_ms))
    link.set_rtt(rtt_ms, best)
    print(f"   RTT {rtt_ms:g} ms: frames held {best[0]:g} ms to the servers and {best[1]:g} ms back (measured "
          + ", ".join(f"{m:.2f} ms when held {w[0]:g} and {w[1]:g}" for w, m in tried.items()) + ")", flush=True)
    return best


def measured_rtt(link, exchanges=10):
    """The median of a few exchanges, in ms: the path's RTT right now."""
    peer = _Peer(link, b"")
    try:
        with link.client_side(), socket.create_connection((link.server, peer.port), 10) as c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c.sendall(b"e")
            times = []
            for _ in range(exchanges):
                t0 = time.perf_counter()
                c.sendall(b"x" * 64)
                _recv_exact(c, 64)
                times.append(time.perf_counter() - t0)
    finally:
        peer.close()
    return statistics.median(times) * 1000
