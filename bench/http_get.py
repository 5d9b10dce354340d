#!/usr/bin/python3
"""HTTP GET of one large file from nginx on loopback by Brimlet, curl, the
reference client (bench/ref) and wget, interleaved.

  bench/http_get.py BRIMLET [--size MiB] [--programs brimlet,curl,ref,wget]

nginx serves from the target's file system (tmpfs and disk) and every
client writes there. Needs nginx, curl, wget, g++ and /usr/bin/time.
"""
import os
import sys

import harness as h


def main():
    ap = h.parser(__doc__, size_default=1024)
    ap.add_argument("--programs", default="brimlet,curl,ref,wget",
                    help="which of brimlet, curl, ref, wget run (default all; brimlet and curl always)")
    opts = h.parse(ap)
    chosen = set(opts.programs.split(",")) | {"brimlet", "curl"}
    size = opts.size * h.MIB

    def run(target, scratch, brimlet, ref):
        www, work = os.path.join(scratch, "www"), os.path.join(scratch, "work")
        os.makedirs(www)
        os.makedirs(work)
        source = os.path.join(www, "big.bin")
        h.write_random(source, size)
        with h.nginx(scratch, www) as port:
            url = f"http://127.0.0.1:{port}/big.bin"
            out = {n: os.path.join(work, f"{n}.bin") for n in ("brimlet", "curl", "ref", "wget")}
            programs = [
                h.Program("brimlet", [brimlet, "http", "get", f"HOSTFILE({url})", f"LOCALFILE({out['brimlet']})",
                                      "MESSAGEFILE(none)"], cwd=work, **h.copy_of(source, out["brimlet"])),
                h.Program("curl", ["curl", "-sS", "-o", out["curl"], url], cwd=work,
                          **h.copy_of(source, out["curl"])),
                h.Program("ref", [ref["http_get"], "127.0.0.1", port, "/big.bin", out["ref"]], cwd=work,
                          **h.copy_of(source, out["ref"])),
                h.Program("wget", ["wget", "-q", "-O", out["wget"], url], cwd=work, **h.copy_of(source, out["wget"])),
            ]
            programs = [p for p in programs if p.name in chosen]
            goals = [g for g in h.bulk_goals(size) if "ref" in chosen or "/ref" not in g.label]
            status = h.run_case(opts, f"HTTP GET {opts.size} MiB {target}", programs,
                                pairs=[(a, b) for a, b in (("brimlet", "curl"), ("brimlet", "ref"), ("brimlet", "wget"))
                                       if b in chosen],
                                goals=goals, size=size)
            h.remove(*out.values())
            return [status]
    return h.each_target(opts, "HTTP", run, tools=("curl", "wget"), refs=("http_get",))


if __name__ == "__main__":
    sys.exit(main())
