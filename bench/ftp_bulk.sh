#!/usr/bin/env bash
# Bulk FTP throughput over loopback: Brimlet against curl in active mode
# (curl -P 127.0.0.1), both against the same vsftpd in one run, RETR and
# STOR of one large file. Prints seconds, peak RSS and the time ratio.
# Usage: bench/ftp_bulk.sh path/to/brimlet [size in MiB, default 1024]
# Needs root (vsftpd's anonymous chroot), vsftpd, curl and /usr/bin/time.
set -euo pipefail
. "$(dirname "$0")/vsftpd.sh"

brimlet=$(realpath "${1:?usage: $0 path/to/brimlet [MiB]}")
mib=${2:-1024}
bench_scratch

home=$scratch/home
mkdir -p "$home/pub" "$scratch/work"
chmod 755 "$scratch" "$home"
chmod 777 "$home/pub"
start_vsftpd "$home"

echo "Preparing ${mib} MiB of data..."
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$scratch/work/source.bin"
cp "$scratch/work/source.bin" "$home/pub/source.bin"
cd "$scratch/work"

# Prints "seconds peak-KiB" of one command; its output is discarded.
measure() {
  sync
  /usr/bin/time -f "%e %M" -o "$scratch/time.txt" "$@" > /dev/null 2> "$scratch/stderr.txt" ||
    { echo "failed: $*" >&2; cat "$scratch/stderr.txt" >&2; exit 1; }
  cat "$scratch/time.txt"
}
login=(HOST\(127.0.0.1\) PORT\("$port"\) USERID\(anonymous\) PASSWORD\(bench@example.com\) MF\(none\))
url="ftp://anonymous:bench%40example.com@127.0.0.1:$port/pub"

read -r b_get b_get_rss < <(measure "$brimlet" ftp get "${login[@]}" "HOSTFILE(pub/source.bin)" "LOCALFILE(b.bin)")
read -r c_get c_get_rss < <(measure curl -sS -P 127.0.0.1 "$url/source.bin" -o c.bin)
cmp source.bin b.bin && cmp source.bin c.bin
rm -f b.bin c.bin
read -r b_put b_put_rss < <(measure "$brimlet" ftp put "${login[@]}" "LOCALFILE(source.bin)" "HOSTFILE(pub/b_up.bin)")
read -r c_put c_put_rss < <(measure curl -sS -P 127.0.0.1 -T source.bin "$url/c_up.bin")
cmp source.bin "$home/pub/b_up.bin" && cmp source.bin "$home/pub/c_up.bin"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }
printf '%-10s %10s %12s %10s %12s %14s\n' "" "brimlet s" "brimlet KiB" "curl s" "curl KiB" "brimlet/curl"
printf '%-10s %10s %12s %10s %12s %14s\n' "RETR" "$b_get" "$b_get_rss" "$c_get" "$c_get_rss" "$(ratio "$b_get" "$c_get")"
printf '%-10s %10s %12s %10s %12s %14s\n' "STOR" "$b_put" "$b_put_rss" "$c_put" "$c_put_rss" "$(ratio "$b_put" "$c_put")"
