#!/usr/bin/python3
"""Bulk FTP over loopback from one vsftpd: RETR and STOR of one large file
by Brimlet, curl and the reference clients (bench/ref), interleaved.

  bench/ftp_bulk.py BRIMLET [--size MiB] [--modes active,passive] [--ops retr,stor]

The server's root and the client's output share the target's file system
(tmpfs and disk). Active mode gives curl `-P 127.0.0.1`; passive mode gives
Brimlet PASSIVE(yes) (a program without that keyword runs active) and curl
its default. Needs root (vsftpd's chroot), vsftpd, curl, g++ and
/usr/bin/time.
"""
import os
import sys

import harness as h

USER, PASS = "anonymous", "bench@example.com"


def main():
    ap = h.parser(__doc__, size_default=1024)
    ap.add_argument("--modes", default="active", help="active, passive or both (default active)")
    ap.add_argument("--ops", default="retr,stor", help="retr, stor or both (default)")
    opts = h.parse(ap)
    modes = opts.modes.split(",")
    ops = opts.ops.split(",")
    if not set(modes) <= {"active", "passive"} or not set(ops) <= {"retr", "stor"}:
        ap.error("--modes takes active and passive, --ops retr and stor")
    size = opts.size * h.MIB

    def run(target, scratch, brimlet, ref):
        home, work, pub, source = h.server_tree(scratch, size, writable_pub=True)
        with h.vsftpd(scratch, home) as port:
            return [case(opts, target, mode, op, port, brimlet, ref, source, work, pub, size)
                    for mode in modes for op in ops]
    return h.each_target(opts, "FTP", run, tools=("curl",), refs=("ftp_retr", "ftp_stor_pattern"))


def case(opts, target, mode, op, port, brimlet, ref, source, work, pub, size):
    login = ["HOST(127.0.0.1)", f"PORT({port})", f"USERID({USER})", f"PASSWORD({PASS})", "MESSAGEFILE(none)"]
    if mode == "passive":
        login.append("PASSIVE(yes)")
    curl_mode = ["-P", "127.0.0.1"] if mode == "active" else []
    url = f"ftp://anonymous:bench%40example.com@127.0.0.1:{port}/pub"
    ref_args = ["127.0.0.1", port, USER, PASS]

    def output(path):
        return h.copy_of(source, path)

    if op == "retr":
        out = {n: os.path.join(work, f"{n}.bin") for n in ("brimlet", "curl", "ref")}
        programs = [
            h.Program("brimlet", [brimlet, "ftp", "get"] + login + ["HOSTFILE(pub/source.bin)",
                                                                     f"LOCALFILE({out['brimlet']})"],
                      cwd=work, **output(out["brimlet"])),
            h.Program("curl", ["curl", "-sS"] + curl_mode + [f"{url}/source.bin", "-o", out["curl"]], cwd=work,
                      **output(out["curl"])),
            h.Program("ref", [ref["ftp_retr"]] + ref_args + ["pub/source.bin", out["ref"], mode], cwd=work,
                      **output(out["ref"])),
        ]
    else:
        out = {n: os.path.join(pub, f"up_{n}.bin") for n in ("brimlet", "curl", "ref", "loop64")}
        programs = [
            h.Program("brimlet", [brimlet, "ftp", "put"] + login + [f"LOCALFILE({source})",
                                                                     "HOSTFILE(pub/up_brimlet.bin)"],
                      cwd=work, **output(out["brimlet"])),
            h.Program("curl", ["curl", "-sS"] + curl_mode + ["-T", source, f"{url}/up_curl.bin"], cwd=work,
                      **output(out["curl"])),
            # sendfile(2) of the whole file: the kernel copying from the
            # page cache straight into the socket.
            h.Program("ref", [ref["ftp_stor_pattern"]] + ref_args + ["pub/up_ref.bin", source, mode, "sendfile:0"],
                      cwd=work, **output(out["ref"])),
            # The plain loop: read(2) and send(2) of 64 KiB blocks.
            h.Program("loop64", [ref["ftp_stor_pattern"]] + ref_args + ["pub/up_loop64.bin", source, mode, "rw:65536"],
                      cwd=work, **output(out["loop64"])),
        ]
    title = f"FTP {op.upper()} {opts.size} MiB {mode} {target}"
    pairs = [("brimlet", "curl"), ("brimlet", "ref")]
    goals = h.bulk_goals(size)
    if op == "stor":
        # An upload is paced by the receiver: at most 0.9 x curl and no
        # slower than the plain 64 KiB loop.
        pairs.append(("brimlet", "loop64"))
        goals = [h.ratio_goal("brimlet", "curl", "wall", 0.9), h.ratio_goal("brimlet", "loop64", "wall", 1.0)] + \
            [g for g in goals if not g.label.startswith("wall ")]
    status = h.run_case(opts, title, programs, pairs=pairs, goals=goals, size=size)
    for p in out.values():
        h.remove(p)
    return status


if __name__ == "__main__":
    sys.exit(main())
