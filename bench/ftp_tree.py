#!/usr/bin/python3
"""Recursive synchronisation of a directory tree with vsftpd (LIST) or
pyftpdlib (MLSD) on loopback, nothing to do: Brimlet's SYNCHRONIZELOCAL and
SYNCHRONIZEHOST with RECURSIVE(yes) against lftp `mirror --only-newer`
(`-R` for the host side) on the same tree, interleaved.

  bench/ftp_tree.py BRIMLET [--size FILES] [--mode active|passive] [--server vsftpd|pyftpdlib]

The tree has 20 directories, 4 at the top each holding 4 more, and the
files (1 KiB each) spread evenly over all 20; the top holds directories
only. The host and the local copy start equal, with times on a whole
minute well in the past, so neither side has anything to move: what is
measured is the listing of every directory and the comparison. Both
programs use the same data connection mode (default active, Brimlet's
default). The trees live on the target's file system. Needs root (vsftpd's
chroot), vsftpd, lftp and /usr/bin/time.
"""
import os
import subprocess
import sys
import time

import harness as h

FILE_SIZE = 1024
TOP, SUB = 4, 4  # 4 + 4 x 4 = 20 directories


def directories(root):
    tops = [os.path.join(root, f"d{i:02d}") for i in range(1, TOP + 1)]
    return tops + [os.path.join(t, f"s{j:02d}") for t in tops for j in range(1, SUB + 1)]


def make_tree(root, count):
    dirs = directories(root)
    for d in dirs:
        os.makedirs(d)
    for i in range(count):
        h.write_random(os.path.join(dirs[i % len(dirs)], f"f{i:05d}.dat"), FILE_SIZE)
    # On a whole minute (listings show no seconds) and old enough that no
    # same-minute rule applies.
    then = (int(time.time()) // 60 - 10) * 60
    for d in dirs:
        for n in os.listdir(d):
            p = os.path.join(d, n)
            if os.path.isfile(p):
                os.utime(p, (then, then))
    return len(dirs)


def snapshot(root):
    """Every path of the tree with its size and time (files) or kind
    (directories): what a run with nothing to do must leave as it is."""
    out = []
    for d, subdirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        out += [(os.path.join(rel, n), "dir") for n in subdirs]
        for n in files:
            st = os.stat(os.path.join(d, n))
            out.append((os.path.join(rel, n), st.st_size, st.st_mtime_ns))
    return sorted(out, key=str)


def untouched(root):
    before = snapshot(root)
    return {"check": lambda: None if snapshot(root) == before else f"{root} changed"}


def main():
    ap = h.parser(__doc__, size_default=2000, size_help="files")
    ap.add_argument("--mode", default="active", choices=("active", "passive"),
                    help="data connections of both programs (default active)")
    ap.add_argument("--server", default="vsftpd", choices=("vsftpd", "pyftpdlib"),
                    help="vsftpd (LIST listings, the default) or pyftpdlib (MLSD: exact times)")
    opts = h.parse(ap)
    return h.each_target(opts, "FTP tree",
                         lambda target, scratch, brimlet, _ref: target_cases(opts, target, scratch, brimlet),
                         tools=("lftp",))


def target_cases(opts, target, scratch, brimlet):
    home, local = os.path.join(scratch, "home"), os.path.join(scratch, "local")
    os.makedirs(home)
    os.makedirs(local)
    os.chmod(home, 0o755)
    ltree, htree = os.path.join(local, "tree"), os.path.join(home, "tree")
    ndirs = make_tree(ltree, opts.size)
    subprocess.run(["cp", "-a", ltree, htree], check=True)
    # Writable by the anonymous user, so a run that wrongly sends a file
    # shows as a changed tree and not as a refusal.
    subprocess.run(["chown", "-R", "ftp:", htree], check=False)

    passive = opts.mode == "passive"
    statuses = []
    if opts.server == "vsftpd":
        peer = h.vsftpd(scratch, home, "use_localtime=YES\nmax_per_ip=0")
    else:
        peer = h.pyftpdlib(scratch, home, "anonymous", "bench@example.com")
    with peer as port:
        login = ["HOST(127.0.0.1)", f"PORT({port})", "USERID(anonymous)", "PASSWORD(bench@example.com)",
                 "MESSAGEFILE(none)", "RECURSIVE(yes)", f"LOCALDIR({ltree})", "HOSTDIR(tree)"]
        if passive:
            login.append("PASSIVE(yes)")

        def lftp(cmd):
            return ["lftp", "-u", "anonymous,bench@example.com", "-p", str(port), "-e",
                    f"set ftp:passive-mode {'on' if passive else 'off'}; set cmd:fail-exit yes; {cmd}; bye",
                    "127.0.0.1"]

        syncl = [
            h.Program("brimlet", [brimlet, "ftp", "synchronizelocal"] + login, cwd=local, **untouched(ltree)),
            h.Program("lftp", lftp(f"mirror --only-newer tree {ltree}"), cwd=local, **untouched(ltree)),
        ]
        synch = [
            h.Program("brimlet", [brimlet, "ftp", "synchronizehost"] + login, cwd=local, **untouched(htree)),
            h.Program("lftp", lftp(f"mirror -R --only-newer {ltree} tree"), cwd=local, **untouched(htree)),
        ]
        pair = [("brimlet", "lftp")]
        tree = f"{opts.size} files in {ndirs} directories, nothing to do, {opts.mode}, {opts.server}, {target}"
        statuses.append(h.run_case(opts, f"FTP SYNCHRONIZELOCAL RECURSIVE {tree} vs lftp mirror", syncl, pair,
                                   [h.ratio_goal("brimlet", "lftp", "wall", 0.5)]))
        statuses.append(h.run_case(opts, f"FTP SYNCHRONIZEHOST RECURSIVE {tree} vs lftp mirror -R", synch, pair))
    return statuses


if __name__ == "__main__":
    sys.exit(main())
