#!/usr/bin/python3
"""How the sender's pattern sets an upload's pace: FTP STOR of one file by
the send patterns of bench/ref/ftp_stor_pattern.cpp, Brimlet and curl,
interleaved, against vsftpd and pyftpdlib.

  bench/stor_patterns.py BRIMLET [--size MiB] [--modes active,passive]
                         [--servers vsftpd,pyftpdlib] [--patterns P;P;...]

A pattern is "rw:N", "sendfile:N" (0: whole file) or "splice:N", with
",nonblock", ",lowat=N", ",sndbuf=N" (see the program's head). The figures
chose the product's send path; this bench is how to check that choice on
another machine. Needs root (vsftpd), vsftpd, python3-pyftpdlib, curl.
"""
import os
import sys

import harness as h

USER, PASS = "bench", "bench-pw"
DEFAULT_PATTERNS = ("rw:65536;rw:262144;sendfile:0;sendfile:262144,nonblock;sendfile:1048576;"
                    "splice:262144;sendfile:262144,nonblock,lowat=131072")


def main():
    ap = h.parser(__doc__, size_default=1024)
    ap.add_argument("--modes", default="active,passive")
    ap.add_argument("--servers", default="vsftpd,pyftpdlib")
    ap.add_argument("--patterns", default=DEFAULT_PATTERNS, help="';'-separated patterns")
    opts = h.parse(ap)
    size = opts.size * h.MIB
    patterns = [p for p in opts.patterns.split(";") if p]

    def run(target, scratch, brimlet, ref):
        statuses = []
        for server in opts.servers.split(","):
            home = os.path.join(scratch, server, "home")
            pub = os.path.join(home, "pub")
            os.makedirs(pub)
            os.chmod(home, 0o755)
            os.chmod(pub, 0o777)
            source = os.path.join(scratch, server, "source.bin")
            h.write_random(source, size)
            if server == "vsftpd":
                ctx, user, password = h.vsftpd(os.path.join(scratch, server), home), "anonymous", "bench@example.com"
            else:
                ctx, user, password = h.pyftpdlib(os.path.join(scratch, server), home, USER, PASS), USER, PASS
            with ctx as port:
                for mode in opts.modes.split(","):
                    statuses.append(case(opts, target, server, mode, port, user, password, brimlet, ref, source,
                                         pub, size, patterns))
            h.remove(source)
        return statuses
    return h.each_target(opts, "FTP STOR patterns", run, tools=("curl",), refs=("ftp_stor_pattern",))


def case(opts, target, server, mode, port, user, password, brimlet, ref, source, pub, size, patterns):
    login = ["HOST(127.0.0.1)", f"PORT({port})", f"USERID({user})", f"PASSWORD({password})", "MESSAGEFILE(none)"]
    if mode == "passive":
        login.append("PASSIVE(yes)")
    remote = (lambda n: f"pub/up_{n}.bin")
    local = (lambda n: os.path.join(pub, f"up_{n}.bin"))
    programs = [h.Program("brimlet", [brimlet, "ftp", "put"] + login + [f"LOCALFILE({source})",
                                                                         f"HOSTFILE({remote('brimlet')})"],
                          **h.copy_of(source, local("brimlet"))),
                h.Program("curl", ["curl", "-sS"] + (["-P", "127.0.0.1"] if mode == "active" else [])
                          + ["-T", source, f"ftp://{user}:{password.replace('@', '%40')}@127.0.0.1:{port}/"
                                           f"{remote('curl')}"],
                          **h.copy_of(source, local("curl")))]
    for i, p in enumerate(patterns):
        programs.append(h.Program(p, [ref["ftp_stor_pattern"], "127.0.0.1", port, user, password, remote(f"p{i}"),
                                      source, mode, p], **h.copy_of(source, local(f"p{i}"))))
    title = f"FTP STOR patterns {opts.size} MiB {server} {mode} {target}"
    status = h.run_case(opts, title, programs, pairs=[(p.name, "rw:65536") for p in programs
                                                      if p.name != "rw:65536"] if "rw:65536" in patterns else [],
                        size=size)
    for p in programs:
        pass
    return status


if __name__ == "__main__":
    sys.exit(main())
