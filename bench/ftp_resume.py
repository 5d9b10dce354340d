#!/usr/bin/python3
"""A resumed FTP retrieval against a whole one, from one vsftpd on
loopback, interleaved: Brimlet's RETRIEVE with RESUME(yes) of a file whose
partial copy (and its record) holds the first half, against the same
retrieval with nothing partial.

  bench/ftp_resume.py BRIMLET [--size MiB] [--rtt MS]

Before each resumed run (outside the measurement) the partial copy is made
afresh: the first half of the source and the record of the host file it
was cut from. Each run's bytes on the wire are read from vsftpd's transfer
log: the resumed run must move the second half only. Needs root (vsftpd's
chroot), vsftpd and /usr/bin/time.
"""
import os
import re
import sys
import time

import harness as h

USER, PASS = "anonymous", "bench@example.com"


def main():
    ap = h.parser(__doc__, size_default=1024)
    opts = h.parse(ap)
    size = opts.size * h.MIB

    def run(target, scratch, brimlet, _ref):
        home, work = os.path.join(scratch, "home"), os.path.join(scratch, "work")
        pub = os.path.join(home, "pub")
        os.makedirs(pub)
        os.makedirs(work)
        os.chmod(home, 0o755)
        source = os.path.join(pub, "source.bin")
        h.write_random(source, size)
        then = int(time.time()) - 3600
        os.utime(source, (then, then))
        stamp = time.strftime("%Y%m%d%H%M%S", time.gmtime(then))
        log = os.path.join(scratch, "xfer.log")
        extra = f"xferlog_enable=YES\nxferlog_std_format=NO\nvsftpd_log_file={log}"
        with h.vsftpd(scratch, home, extra) as port:
            return [case(opts, target, port, brimlet, source, work, size, stamp, log)]
    return h.each_target(opts, "FTP resume", run)


def last_download(log):
    """The bytes of the last download vsftpd logged."""
    with open(log, errors="replace") as f:
        found = re.findall(r'OK DOWNLOAD: [^\n]*?, (\d+) bytes', f.read())
    return int(found[-1]) if found else -1


def case(opts, target, port, brimlet, source, work, size, stamp, log):
    login = ["HOST(127.0.0.1)", f"PORT({port})", f"USERID({USER})", f"PASSWORD({PASS})", "MESSAGEFILE(none)",
             "HOSTFILE(pub/source.bin)", "RESUME(yes)"]
    full, resumed = os.path.join(work, "full.bin"), os.path.join(work, "resumed.bin")
    half = size // 2

    def prepare_full():
        h.remove(full)

    def prepare_resumed():
        h.remove(resumed)
        with open(source, "rb") as src, open(os.path.join(work, ".resumed.bin.part"), "wb") as out:
            left = half
            while left:
                block = src.read(min(left, 4 * h.MIB))
                out.write(block)
                left -= len(block)
        with open(os.path.join(work, ".resumed.bin.part.info"), "w") as f:
            f.write(f"source ftp://127.0.0.1:{port}/pub/source.bin\nsize {size}\nmodify {stamp}\n")

    def moved(path, want):
        def check():
            wrong = h.same_file(source, path)
            if wrong:
                return wrong
            got = last_download(log)
            return None if got == want else f"{got} bytes on the wire, {want} expected"
        return check

    programs = [
        h.Program("resumed", [brimlet, "ftp", "get"] + login + [f"LOCALFILE({resumed})"], cwd=work,
                  prepare=prepare_resumed, check=moved(resumed, size - half)),
        h.Program("full", [brimlet, "ftp", "get"] + login + [f"LOCALFILE({full})"], cwd=work,
                  prepare=prepare_full, check=moved(full, size)),
    ]
    title = f"FTP RETR {opts.size} MiB resumed at 50 % vs whole, {target}"
    status = h.run_case(opts, title, programs, pairs=[("resumed", "full")],
                        goals=[h.ratio_goal("resumed", "full", "wall", 0.55)])
    h.remove(full, resumed)
    return status


if __name__ == "__main__":
    sys.exit(main())
