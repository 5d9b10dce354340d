#!/usr/bin/python3
"""HTTP GET of one large file from nginx on loopback by Brimlet, curl, the
reference client (bench/ref) and wget, interleaved.

  bench/http_get.py BRIMLET [--size MiB]

nginx serves from the target's file system (tmpfs and disk) and every
client writes there. Needs nginx, curl, wget, g++ and /usr/bin/time.
"""
import os
import sys

import harness as h


def main():
    ap = h.parser(__doc__, size_default=1024)
    opts = h.parse(ap)
    size = opts.size * h.MIB
    statuses = []
    with h.scratch_dir(opts) as bindir:
        brimlet = h.private_brimlet(opts, bindir)
        ref = h.build_refs(bindir, "http_get")["http_get"]
        for target in opts.targets:
            with h.scratch_dir(opts, target, "HTTP") as scratch:
                www, work = os.path.join(scratch, "www"), os.path.join(scratch, "work")
                os.makedirs(www)
                os.makedirs(work)
                source = os.path.join(www, "big.bin")
                h.write_random(source, size)
                with h.nginx(scratch, www) as port:
                    url = f"http://127.0.0.1:{port}/big.bin"
                    out = {n: os.path.join(work, f"{n}.bin") for n in ("brimlet", "curl", "ref", "wget")}

                    def output(path):
                        return {"prepare": lambda: h.remove(path), "check": lambda: h.same_file(source, path)}

                    programs = [
                        h.Program("brimlet", [brimlet, "http", "get", f"HOSTFILE({url})",
                                              f"LOCALFILE({out['brimlet']})", "MESSAGEFILE(none)"],
                                  cwd=work, **output(out["brimlet"])),
                        h.Program("curl", ["curl", "-sS", "-o", out["curl"], url], cwd=work, **output(out["curl"])),
                        h.Program("ref", [ref, "127.0.0.1", port, "/big.bin", out["ref"]], cwd=work,
                                  **output(out["ref"])),
                        h.Program("wget", ["wget", "-q", "-O", out["wget"], url], cwd=work, **output(out["wget"])),
                    ]
                    statuses.append(h.run_case(opts, f"HTTP GET {opts.size} MiB {target}", programs,
                                               pairs=[("brimlet", "curl"), ("brimlet", "ref"), ("brimlet", "wget")],
                                               goals=h.bulk_goals(size), size=size))
                    for p in out.values():
                        h.remove(p)
    return h.exit_status(statuses)


if __name__ == "__main__":
    sys.exit(main())
