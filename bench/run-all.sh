#!/usr/bin/env bash
# Every bench case in one run, each interleaved against its peers, with a
# summary of the goals at the end and every run's figures kept.
# Usage: bench/run-all.sh path/to/brimlet [--quick] [options for every case]
#   --quick   small sizes (64 MiB, 100 messages, 100 files, a tree of 200)
#             for a check of the benches themselves; the figures do not
#             stand for the default sizes
#   options   --rounds N, --warmup N, --targets tmpfs|disk|tmpfs,disk, ...
# Needs root (vsftpd, dovecot). Exit status: 0 every goal met, 3 a goal
# missed, 1 a case failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
brimlet=$(realpath "${1:?usage: $0 path/to/brimlet [--quick] [options]}")
shift
bulk=() mail=() many=() tree=()
if [ "${1:-}" = --quick ]; then
  shift
  bulk=(--size 64) mail=(--size 100) many=(--size 100) tree=(--size 200)
fi

results=$(mktemp -d /tmp/brimlet-bench-results.XXXXXX)
echo "machine: $(nproc) CPUs, $(uname -r); $(uptime)"
status=0
run() {
  echo "-- $(basename "$1"): $(uptime)"
  "$@" --summary "$results/summary.txt" --raw "$results/runs.tsv"
  local rc=$?
  if [ "$rc" -eq 3 ]; then
    [ "$status" -eq 1 ] || status=3
  elif [ "$rc" -ne 0 ]; then
    status=1
  fi
}
run "$here/ftp_bulk.py" "$brimlet" --modes active,passive "${bulk[@]}" "$@"
run "$here/http_get.py" "$brimlet" "${bulk[@]}" "$@"
run "$here/tls_bulk.py" "$brimlet" "${bulk[@]}" "$@"
run "$here/pop3_retrieve.py" "$brimlet" "${mail[@]}" "$@"
run "$here/ftp_many.py" "$brimlet" "${many[@]}" "$@"
run "$here/ftp_tree.py" "$brimlet" "${tree[@]}" "$@"
run "$here/smtp_send.py" "$brimlet" "${mail[@]}" "$@"
run "$here/ftp_tree.py" "$brimlet" --server pyftpdlib "${tree[@]}" "$@"
run "$here/ftp_resume.py" "$brimlet" "${bulk[@]}" "$@"

echo "== goals"
cat "$results/summary.txt" 2>/dev/null
echo "after: $(uptime)"
echo "every run's figures: $results/runs.tsv (case, program, round, wall, cpu, user, sys, vcs, ics, cs, rss KiB)"
exit "$status"
