#!/usr/bin/env bash
# Per-file overhead over loopback against one vsftpd, in one run: 500 files
# of 4 KiB sent with SENDALL and retrieved with RETRIEVEALL, against lftp
# mput/mget in active mode and one curl process per file (active mode), and
# a SYNCHRONIZELOCAL of the same files when nothing changed.
# Usage: bench/ftp_many.sh path/to/brimlet [files, default 500]
# Needs root (vsftpd's anonymous chroot), vsftpd, lftp and curl.
set -euo pipefail
. "$(dirname "$0")/vsftpd.sh"

brimlet=$(realpath "${1:?usage: $0 path/to/brimlet [files]}")
files=${2:-500}
bench_scratch

home=$scratch/home
mkdir -p "$home/b" "$home/l" "$home/c" "$scratch/src" "$scratch/get_b" "$scratch/get_l" "$scratch/get_c"
chmod 755 "$scratch" "$home"
chmod 777 "$home/b" "$home/l" "$home/c"
start_vsftpd "$home" "use_localtime=YES
max_per_ip=0"

for i in $(seq -w 1 "$files"); do head -c 4096 /dev/urandom > "$scratch/src/f$i.dat"; done
touch -d '-10 minutes' "$scratch/src"/*.dat

login=(HOST\(127.0.0.1\) PORT\("$port"\) USERID\(anonymous\) PASSWORD\(bench@example.com\) MF\(none\))
url="ftp://anonymous:bench%40example.com@127.0.0.1:$port"
lftp_cmd() { lftp -u anonymous,bench@example.com -p "$port" -e "set ftp:passive-mode off; $1; bye" 127.0.0.1; }

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'; }
curl_put_all() { for f in "$scratch"/src/*.dat; do curl -sS -P 127.0.0.1 -T "$f" "$url/c/"; done; }
curl_get_all() { for f in "$scratch"/src/*.dat; do curl -sS -P 127.0.0.1 -o "$scratch/get_c/${f##*/}" "$url/c/${f##*/}"; done; }

b_put=$(seconds "$brimlet" ftp putall "${login[@]}" "LOCALFILE($scratch/src/*.dat)" "HOSTDIR(b)")
l_put=$(seconds lftp_cmd "lcd $scratch/src; cd l; mput *.dat")
c_put=$(seconds curl_put_all)
b_get=$(seconds "$brimlet" ftp getall "${login[@]}" "HOSTDIR(b)" "LOCALDIR($scratch/get_b)")
l_get=$(seconds lftp_cmd "lcd $scratch/get_l; cd l; mget *.dat")
c_get=$(seconds curl_get_all)
b_sync=$(seconds "$brimlet" ftp syncl "${login[@]}" "HOSTDIR(b)" "LOCALDIR($scratch/get_b)")
b_synch=$(seconds "$brimlet" ftp synch "${login[@]}" "LOCALDIR($scratch/src)" "HOSTDIR(b)")

for d in get_b get_l get_c; do diff -rq "$scratch/src" "$scratch/$d" > /dev/null || { echo "$d differs" >&2; exit 1; }; done
[ "$(ls "$home/b" | wc -l)" -eq "$files" ] || { echo "SENDALL stored a wrong number of files" >&2; exit 1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }
echo "$files files of 4 KiB, seconds (ratio = brimlet / other):"
printf '%-24s %8s %8s %8s %10s %10s\n' "" brimlet lftp curl "vs lftp" "vs curl"
printf '%-24s %8s %8s %8s %10s %10s\n' "SENDALL / mput" "$b_put" "$l_put" "$c_put" "$(ratio "$b_put" "$l_put")" "$(ratio "$b_put" "$c_put")"
printf '%-24s %8s %8s %8s %10s %10s\n' "RETRIEVEALL / mget" "$b_get" "$l_get" "$c_get" "$(ratio "$b_get" "$l_get")" "$(ratio "$b_get" "$c_get")"
printf '%-24s %8s\n' "SYNCHRONIZELOCAL (none)" "$b_sync"
printf '%-24s %8s\n' "SYNCHRONIZEHOST (none)" "$b_synch"
