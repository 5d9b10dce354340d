#!/usr/bin/python3
"""Per-file overhead over one FTP connection to vsftpd on loopback: many
small files sent with SENDALL and retrieved with RETRIEVEALL against lftp
`mput` / `mget` in active mode, interleaved; then both synchronisations
with nothing to do against lftp `mirror --only-newer` (figures only).

  bench/ftp_many.py BRIMLET [--size FILES]

Files are 4 KiB; server and local directories live on the target's file
system. Needs root (vsftpd's chroot), vsftpd, lftp and /usr/bin/time.
"""
import os
import subprocess
import sys
import time

import harness as h

FILE_SIZE = 4096


def snapshot(d):
    """What a run that has nothing to do must leave as it is."""
    return sorted((n, st.st_size, st.st_mtime_ns) for n in os.listdir(d) for st in [os.stat(os.path.join(d, n))])


def same_tree(src, dst, count):
    names = sorted(os.listdir(dst)) if os.path.isdir(dst) else []
    if len(names) != count:
        return f"{dst} holds {len(names)} files, not {count}"
    for n in names:
        wrong = h.same_file(os.path.join(src, n), os.path.join(dst, n))
        if wrong:
            return wrong
    return None


def main():
    ap = h.parser(__doc__, size_default=500, size_help="files")
    opts = h.parse(ap)
    return h.each_target(opts, "FTP many files",
                         lambda target, scratch, brimlet, _ref: target_cases(opts, target, scratch, brimlet,
                                                                              opts.size),
                         tools=("lftp",))


def target_cases(opts, target, scratch, brimlet, count):
    home, local = os.path.join(scratch, "home"), os.path.join(scratch, "local")
    for n in ("src", "put_b", "put_l", "mirror"):
        os.makedirs(os.path.join(home, n))
    for n in ("src", "get_b", "get_l", "mirror"):
        os.makedirs(os.path.join(local, n))
    os.chmod(home, 0o755)
    for n in ("put_b", "put_l", "mirror"):
        os.chmod(os.path.join(home, n), 0o777)
    src = os.path.join(local, "src")
    for i in range(1, count + 1):
        h.write_random(os.path.join(src, f"f{i:04d}.dat"), FILE_SIZE)
    # On a whole minute (listings show no seconds) and old enough that no
    # same-minute rule applies; copies keep the times, so the mirrors start
    # equal.
    then = (int(time.time()) // 60 - 10) * 60
    for n in os.listdir(src):
        os.utime(os.path.join(src, n), (then, then))
    for dst in (os.path.join(home, "src"), os.path.join(home, "mirror"), os.path.join(local, "mirror")):
        subprocess.run(["cp", "-p"] + [os.path.join(src, n) for n in sorted(os.listdir(src))] + [dst], check=True)
    subprocess.run(["chown", "-R", "ftp:", os.path.join(home, "mirror")], check=False)

    statuses = []
    with h.vsftpd(scratch, home, "use_localtime=YES\nmax_per_ip=0") as port:
        login = ["HOST(127.0.0.1)", f"PORT({port})", "USERID(anonymous)", "PASSWORD(bench@example.com)",
                 "MESSAGEFILE(none)"]

        def lftp(cmd):
            return ["lftp", "-u", "anonymous,bench@example.com", "-p", str(port), "-e",
                    f"set ftp:passive-mode off; set cmd:fail-exit yes; {cmd}; bye", "127.0.0.1"]

        def fresh(dirpath, dst_check):
            return {"prepare": lambda: h.empty_dir(dirpath), "check": lambda: same_tree(src, dst_check, count)}

        def untouched(dirpath):
            before = snapshot(dirpath)
            return {"check": lambda: None if snapshot(dirpath) == before else f"{dirpath} changed"}

        def host_dir_prepare(path):
            def run():
                h.empty_dir(path)
                os.chmod(path, 0o777)
            return run

        sendall = [
            h.Program("brimlet", [brimlet, "ftp", "sendall"] + login + [f"LOCALFILE({src}/*.dat)", "HOSTDIR(put_b)"],
                      cwd=local, prepare=host_dir_prepare(os.path.join(home, "put_b")),
                      check=lambda: same_tree(src, os.path.join(home, "put_b"), count)),
            h.Program("lftp", lftp(f"lcd {src}; cd put_l; mput *.dat"), cwd=local,
                      prepare=host_dir_prepare(os.path.join(home, "put_l")), check=lambda: same_tree(src, os.path.join(home, "put_l"), count)),
        ]
        retrieveall = [
            h.Program("brimlet", [brimlet, "ftp", "retrieveall"] + login + ["HOSTDIR(src)",
                                                                             f"LOCALDIR({local}/get_b)"],
                      cwd=local, **fresh(os.path.join(local, "get_b"), os.path.join(local, "get_b"))),
            h.Program("lftp", lftp(f"lcd {local}/get_l; cd src; mget *.dat"), cwd=local,
                      **fresh(os.path.join(local, "get_l"), os.path.join(local, "get_l"))),
        ]
        syncl = [
            h.Program("brimlet", [brimlet, "ftp", "synchronizelocal"] + login + [f"LOCALDIR({local}/mirror)",
                                                                                  "HOSTDIR(mirror)"],
                      cwd=local, **untouched(os.path.join(local, "mirror"))),
            h.Program("lftp", lftp(f"mirror --only-newer mirror {local}/mirror"), cwd=local,
                      **untouched(os.path.join(local, "mirror"))),
        ]
        synch = [
            h.Program("brimlet", [brimlet, "ftp", "synchronizehost"] + login + [f"LOCALDIR({local}/mirror)",
                                                                                 "HOSTDIR(mirror)"],
                      cwd=local, **untouched(os.path.join(home, "mirror"))),
            h.Program("lftp", lftp(f"mirror -R --only-newer {local}/mirror mirror"), cwd=local,
                      **untouched(os.path.join(home, "mirror"))),
        ]
        pair = [("brimlet", "lftp")]
        many = f"{count} files of 4 KiB"
        statuses.append(h.run_case(opts, f"FTP SENDALL {many} vs lftp mput, active, {target}", sendall, pair,
                                   [h.ratio_goal("brimlet", "lftp", "wall", 0.8)]))
        statuses.append(h.run_case(opts, f"FTP RETRIEVEALL {many} vs lftp mget, active, {target}", retrieveall,
                                   pair, [h.ratio_goal("brimlet", "lftp", "wall", 0.8)]))
        statuses.append(h.run_case(opts, f"FTP SYNCHRONIZELOCAL {many}, nothing to do, vs lftp mirror, {target}",
                                   syncl, pair))
        statuses.append(h.run_case(opts, f"FTP SYNCHRONIZEHOST {many}, nothing to do, vs lftp mirror -R, {target}",
                                   synch, pair))
    return statuses


if __name__ == "__main__":
    sys.exit(main())
