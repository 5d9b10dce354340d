#!/usr/bin/python3
"""What REPORT and CHECKSUM(sha256) cost a bulk FTP RETR from one vsftpd:
Brimlet plain (the kernel moves the bytes: splice) against Brimlet with a
JSON report and the SHA-256 of the bytes as they pass (read and write
through the program), interleaved.

  bench/ftp_checksum.py BRIMLET [--size MiB]

Needs root (vsftpd's chroot), vsftpd and /usr/bin/time.
"""
import hashlib
import json
import os
import sys

import harness as h

USER, PASS = "anonymous", "bench@example.com"


def main():
    ap = h.parser(__doc__, size_default=1024)
    opts = h.parse(ap)
    size = opts.size * h.MIB

    def run(target, scratch, brimlet, ref):
        home, work, _pub, source = h.server_tree(scratch, size)
        with open(source, "rb") as f:
            digest = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") else None
        with h.vsftpd(scratch, home) as port:
            return [case(opts, target, port, brimlet, source, work, size, digest)]
    return h.each_target(opts, "FTP", run)


def case(opts, target, port, brimlet, source, work, size, digest):
    login = ["HOST(127.0.0.1)", f"PORT({port})", f"USERID({USER})", f"PASSWORD({PASS})", "MESSAGEFILE(none)"]
    out = {n: os.path.join(work, f"{n}.bin") for n in ("plain", "checksum")}
    report = os.path.join(work, "report.json")

    def checked_report():
        problem = h.same_file(source, out["checksum"])
        if problem:
            return problem
        with open(report) as f:
            line = json.loads(f.read().splitlines()[-1])
        h.remove(report)
        if digest and line.get("sha256") != digest:
            return f"sha256 {line.get('sha256')} is not {digest}"
        return None

    programs = [
        h.Program("plain", [brimlet, "ftp", "get"] + login + ["HOSTFILE(pub/source.bin)", f"LOCALFILE({out['plain']})"],
                  cwd=work, **h.copy_of(source, out["plain"])),
        h.Program("checksum", [brimlet, "ftp", "get"] + login +
                  ["HOSTFILE(pub/source.bin)", f"LOCALFILE({out['checksum']})", f"REPORT({report})",
                   "CHECKSUM(sha256)"],
                  cwd=work, prepare=lambda: h.remove(out["checksum"], report), check=checked_report),
    ]
    title = f"FTP RETR {opts.size} MiB with REPORT and CHECKSUM {target}"
    status = h.run_case(opts, title, programs, pairs=[("checksum", "plain")], size=size)
    for p in out.values():
        h.remove(p)
    return status


if __name__ == "__main__":
    sys.exit(main())
