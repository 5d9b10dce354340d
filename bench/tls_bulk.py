#!/usr/bin/python3
"""Bulk transfers over TLS on loopback: HTTPS GET of one large file from
nginx and FTPS RETR of it from vsftpd (explicit TLS, AUTH TLS), Brimlet
against curl, interleaved. Both link the system's OpenSSL and verify the
server against a scratch CA made with the openssl command line.

  bench/tls_bulk.py BRIMLET [--size MiB] [--protocols https,ftps]

vsftpd requires TLS for logins and data and the control connection's
session on every data connection, as FTPS servers are set up today. curl
runs FTPS in its default passive mode: in active mode curl 7.88 fails once
it has accepted the data connection ("sa_addr inet_ntop() failed", exit
18). Brimlet runs twice in the same rounds: with PASSIVE(yes), the pair
that compares like with like, and in its default active mode
(brimlet-active). Servers serve from the target's file system (tmpfs and
disk) and clients write there. Needs root (vsftpd's chroot), nginx,
vsftpd, curl, openssl and /usr/bin/time.
"""
import os
import sys

import harness as h

USER, PASS = "anonymous", "bench@example.com"


def goals(name="brimlet"):
    return [h.ratio_goal(name, "curl", "wall", 1.0), h.rss_goal(name, 10)]


def main():
    ap = h.parser(__doc__, size_default=1024)
    ap.add_argument("--protocols", default="https,ftps", help="https, ftps or both (default)")
    opts = h.parse(ap)
    protocols = opts.protocols.split(",")
    if not set(protocols) <= {"https", "ftps"}:
        ap.error("--protocols takes https and ftps")
    size = opts.size * h.MIB

    def run(target, scratch, brimlet, _ref):
        certs = h.test_ca(scratch)
        home, work, _pub, source = h.server_tree(scratch, size)
        statuses = []
        if "https" in protocols:
            statuses.append(https_case(opts, target, certs, brimlet, scratch, home, source, work, size))
        if "ftps" in protocols:
            with h.vsftpd(scratch, home, h.vsftpd_tls(certs)) as port:
                statuses.append(ftps_case(opts, target, certs, port, brimlet, source, work, size))
        return statuses
    return h.each_target(opts, "TLS", run, tools=("curl", "openssl"))


def outputs(source, work, names=("brimlet", "curl")):
    """Each program's output file, and its preparation and check."""
    out = {n: os.path.join(work, f"{n}.bin") for n in names}

    def output(name):
        return h.copy_of(source, out[name])
    return out, output


def https_case(opts, target, certs, brimlet, scratch, root, source, work, size):
    out, output = outputs(source, work)
    with h.nginx(scratch, root, certs) as port:
        url = f"https://127.0.0.1:{port}/pub/source.bin"
        programs = [
            h.Program("brimlet", [brimlet, "http", "get", f"HOSTFILE({url})", f"LOCALFILE({out['brimlet']})",
                                  f"CACERT({certs['ca']})", "MESSAGEFILE(none)"], cwd=work, **output("brimlet")),
            h.Program("curl", ["curl", "-sS", "--cacert", certs["ca"], "-o", out["curl"], url], cwd=work,
                      **output("curl")),
        ]
        status = h.run_case(opts, f"HTTPS GET {opts.size} MiB {target}", programs, pairs=[("brimlet", "curl")],
                            goals=goals(), size=size)
    h.remove(*out.values())
    return status


def ftps_case(opts, target, certs, port, brimlet, source, work, size):
    out, output = outputs(source, work, ("brimlet", "brimlet-active", "curl"))
    login = ["HOST(127.0.0.1)", f"PORT({port})", f"USERID({USER})", f"PASSWORD({PASS})", "TLS(yes)",
             f"CACERT({certs['ca']})", "MESSAGEFILE(none)", "HOSTFILE(pub/source.bin)"]
    url = f"ftp://anonymous:bench%40example.com@127.0.0.1:{port}/pub/source.bin"
    programs = [
        h.Program("brimlet", [brimlet, "ftp", "get"] + login + ["PASSIVE(yes)", f"LOCALFILE({out['brimlet']})"],
                  cwd=work, **output("brimlet")),
        h.Program("brimlet-active", [brimlet, "ftp", "get"] + login + [f"LOCALFILE({out['brimlet-active']})"],
                  cwd=work, **output("brimlet-active")),
        h.Program("curl", ["curl", "-sS", "--ssl-reqd", "--cacert", certs["ca"], url, "-o", out["curl"]], cwd=work,
                  **output("curl")),
    ]
    status = h.run_case(opts, f"FTPS RETR {opts.size} MiB {target}", programs,
                        pairs=[("brimlet", "curl"), ("brimlet-active", "curl")],
                        goals=goals() + goals("brimlet-active"), size=size)
    h.remove(*out.values())
    return status


if __name__ == "__main__":
    sys.exit(main())
