#!/usr/bin/python3
"""Long-run check (not in CI): memory and descriptors must stay flat.

  bench/longrun.py [BRIMLET] [--records N] [--messages M] [--header-mb H]

1. FTP RETRIEVE with a control file of N records (default 10,000), all over
   one connection to a real FTP server (python3-pyftpdlib) on loopback.
2. EMAIL RETRIEVE of a mailbox of M messages (default 1,000) from a small
   POP3 server in this script, with DELETE(y).
3. HTTP RETRIEVEHEADERS from a server that sends H MiB (default 512) of
   header lines: peak memory must not follow them.

While each run goes, /proc/<pid> is sampled: peak memory (VmHWM), resident
memory (VmRSS) and open descriptors, reported near the start (the largest
values while 10% to 30% of the work is done) and at the end (after 70%). Exits non-zero when the end shows
more descriptors than the start, or resident memory grew by more than
4 MiB between the two.

Each FTP record leaves a data connection in TIME_WAIT for a minute; a second
run straight after the first finds the kernel slower to pick free ports and
takes several times as long (memory and descriptors are unaffected).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def args():
    brimlet = os.path.join(ROOT, "build/release/src/brimlet")
    records, messages, header_mb = 10000, 1000, 512
    rest = sys.argv[1:]
    while rest:
        a = rest.pop(0)
        if a == "--records":
            records = int(rest.pop(0))
        elif a == "--messages":
            messages = int(rest.pop(0))
        elif a == "--header-mb":
            header_mb = int(rest.pop(0))
        else:
            brimlet = a
    return os.path.abspath(brimlet), records, messages, header_mb


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def sample(pid):
    try:
        status = open(f"/proc/{pid}/status").read()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    kb = {}
    for line in status.splitlines():
        k, _, v = line.partition(":")
        if k in ("VmHWM", "VmRSS"):
            kb[k] = int(v.split()[0])
    return kb.get("VmHWM", 0), kb.get("VmRSS", 0), fds


def watch(cmd, cwd, progress):
    """Runs cmd; returns (exit, start sample, end sample, seconds). The
    start is the largest of the samples taken while 10% to 30% of the work
    was done, the end the largest after 70%: a descriptor or memory that
    leaks raises the later window, a file open for one message raises both.
    `progress()` gives the fraction of the work done so far."""
    t0 = time.time()
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL)
    start = end = None
    last = None
    biggest = lambda a, b: b if a is None else tuple(max(x, y) for x, y in zip(a, b))
    done, checked = 0.0, 0.0
    while p.poll() is None:
        s = sample(p.pid)
        if time.time() - checked > 0.1:  # progress may cost a directory scan
            done, checked = progress(), time.time()
        if s:
            if 0.1 <= done < 0.3:
                start = biggest(start, s)
            elif done >= 0.7:
                end = biggest(end, s)
            last = s
        time.sleep(0.02)
    if start is not None and end is None:
        end = last
    return p.returncode, start, end, time.time() - t0

def report(name, rc, start, end, seconds, work):
    print(f"{name}: exit {rc}, {work} in {seconds:.1f} s")
    if not start or not end:
        print("  (too quick to sample)")
        return True
    print(f"  start (10-30%): VmHWM {start[0]} kB, VmRSS {start[1]} kB, {start[2]} fds")
    print(f"  end (70-100%):  VmHWM {end[0]} kB, VmRSS {end[1]} kB, {end[2]} fds")
    flat = end[2] <= start[2] and end[1] - start[1] <= 4096
    print("  flat" if flat else "  NOT FLAT")
    return flat


def ftp_run(brimlet, records, work):
    home = os.path.join(work, "ftp-home")
    os.makedirs(home)
    with open(os.path.join(home, "f.txt"), "wb") as f:
        f.write(os.urandom(2048))
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port),
                               "-w", "-d", home, "-u", "user", "-P", "pw"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        local = os.path.join(work, "ftp-local")
        os.makedirs(local)
        with open(os.path.join(local, "ctl.txt"), "w") as f:
            for i in range(records):
                f.write(f"file: got{i:05d}.txt f.txt\n")
        progress = lambda: (len(os.listdir(local)) - 1) / records
        rc, start, end, secs = watch([brimlet, "ftp", "get", "host(127.0.0.1)", f"port({port})", "userid(user)",
                                      "password(pw)", "controlfile(ctl.txt)", "messagefile(none)"],
                                     local, progress)
        got = len(os.listdir(local)) - 1
        ok = report("FTP RETRIEVE over one connection", rc, start, end, secs,
                    f"{got} of {records} records")
        return ok and rc == 0 and got == records
    finally:
        server.kill()
        server.wait()


class Pop3:
    """A POP3 mailbox of `count` messages on loopback."""

    def __init__(self, count):
        self.count = count
        self.retrieved = 0
        self.message = (b"From: a@example.test\r\nTo: b@example.test\r\nSubject: long run\r\n\r\n"
                        + b"".join(b"line %04d of the body, some text to carry\r\n" % i for i in range(50)))
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.sock.accept()
        f = conn.makefile("rb")
        conn.sendall(b"+OK ready\r\n")
        for line in f:
            cmd = line.strip().decode(errors="replace").lower()
            if cmd.startswith("stat"):
                conn.sendall(b"+OK %d %d\r\n" % (self.count, self.count * len(self.message)))
            elif cmd.startswith("capa"):
                # Requests may go ahead of their responses (RFC 2449).
                conn.sendall(b"+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n")
            elif cmd.startswith("retr"):
                conn.sendall(b"+OK %d octets\r\n" % len(self.message) + self.message + b".\r\n")
                self.retrieved += 1
            elif cmd.startswith("quit"):
                conn.sendall(b"+OK bye\r\n")
                break
            else:
                conn.sendall(b"+OK\r\n")
        conn.close()


def pop3_run(brimlet, messages, work):
    box = Pop3(messages)
    local = os.path.join(work, "mail")
    os.makedirs(local)
    rc, start, end, secs = watch([brimlet, "email", "retrieve", "host(127.0.0.1)", f"port({box.port})",
                                  "userid(u)", "password(p)", "localfile(mail.txt)", "delete(y)",
                                  "messagefile(none)"],
                                 local, lambda: box.retrieved / messages)
    ok = report("EMAIL RETRIEVE of one mailbox", rc, start, end, secs,
                f"{box.retrieved} of {messages} messages")
    # The count of messages retrieved is the result; 255 stands for more.
    return ok and rc == min(messages, 255)


def headers_run(brimlet, megabytes, work):
    """RETRIEVEHEADERS from a server that sends `megabytes` of header lines:
    the program's memory must not grow with them."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    port = sock.getsockname()[1]
    sent = [0]
    total = megabytes << 20

    def serve():
        conn, _ = sock.accept()
        f = conn.makefile("rb")
        while f.readline() not in (b"\r\n", b"\n", b""):
            pass
        conn.sendall(b"HTTP/1.0 200 OK\r\n")
        line = b"X-Filler: " + b"y" * 1000 + b"\r\n"
        block = line * 256
        try:
            while sent[0] < total:
                conn.sendall(block)
                sent[0] += len(block)
            conn.sendall(b"\r\n")
        except OSError:
            pass
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    local = os.path.join(work, "headers")
    os.makedirs(local)
    rc, start, end, secs = watch([brimlet, "http", "retrieveheaders", f"hostfile(http://127.0.0.1:{port}/h)",
                                  "localfile(h.txt)", "messagefile(none)"],
                                 local, lambda: sent[0] / total)
    ok = report("HTTP RETRIEVEHEADERS of a huge header block", rc, start, end, secs,
                f"{sent[0] >> 20} MiB of header lines")
    if end and end[0] > 64 * 1024:
        print("  peak memory grew with the header block")
        ok = False
    return ok and rc == 0


def main():
    brimlet, records, messages, header_mb = args()
    work = tempfile.mkdtemp(prefix="brimlet-longrun.")
    try:
        # A private copy, so its profile is its own.
        prog = os.path.join(work, "brimlet")
        shutil.copy(brimlet, prog)
        ok = True
        if records:  # --records 0 skips this part
            ok = ftp_run(prog, records, work) and ok
        if messages:
            ok = pop3_run(prog, messages, work) and ok
        if header_mb:
            ok = headers_run(prog, header_mb, work) and ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
