#!/usr/bin/env bash
# Retrieving 1,000 messages of 10 KiB from a real POP3 server (a scratch
# dovecot on loopback) into one mail file: Brimlet against mpop on the same
# mailbox in one run, best of three each, messages kept on the server.
# Usage: bench/pop3_retrieve.sh [path/to/brimlet]   (as root)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
brimlet=${1:-$here/build/release/src/brimlet}
count=${COUNT:-1000}
rounds=${ROUNDS:-3}

[ "$(id -u)" -eq 0 ] || { echo "run as root (dovecot)"; exit 1; }
command -v mpop >/dev/null || { echo "mpop is missing (apt-get install mpop)"; exit 1; }
[ -x "$brimlet" ] || { echo "no program at $brimlet (make build)"; exit 1; }

work=$(mktemp -d /tmp/brimlet-bench.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chmod 755 "$work"
mkdir -p "$work/server"
"$here/tests/mail/dovecot_scratch.sh" "$work/server" "$port" me pw

# The mailbox: 10 KiB messages, each with a "From " body line and a line
# beginning with ".", so escaping and unstuffing are on the path.
/usr/bin/python3 - "$work/server/mail/me/new" "$count" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
line = "abcdefghijklmnopqrstuvwxyz0123456789 " * 2 + "\n"
for i in range(1, n + 1):
    head = "From: sender%d@x.example\nTo: me@y.example\nSubject: Message %d\n\n" % (i, i)
    body = "From the start\n.dot line\n"
    while len(head) + len(body) + len(line) <= 10240:
        body += line
    body += "x" * (10240 - len(head) - len(body) - 1) + "\n"
    with open(os.path.join(d, "%010d.M1P1.bench" % i), "w") as f:
        f.write(head + body)
PY
chown -R nobody: "$work/server/mail"

/usr/sbin/dovecot -F -c "$work/server/dovecot.conf" >"$work/server/daemon.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
  sleep 0.1
done

cd "$work"
printf 'account default\nhost 127.0.0.1\nport %s\nauth user\nuser me\npasswordeval echo pw\ntls off\nkeep on\nonly_new off\ndelivery mbox %s/mpop.mbox\nuidls_file %s/uidls\n' \
  "$port" "$work" "$work" > mpoprc
chmod 600 mpoprc
cp "$brimlet" "$work/brimlet"

now() { date +%s.%N; }
run_brimlet() {
  rm -f inbox.txt
  ./brimlet email retrieve "host(127.0.0.1)" "port($port)" "userid(me)" "password(pw)" "localfile(inbox.txt)" \
    "messagefile(none)" >/dev/null 2>&1 || true
}
run_mpop() {
  rm -f mpop.mbox uidls
  : > mpop.mbox
  mpop -C mpoprc -q >/dev/null 2>&1 || true
}

# One warm-up each: the server builds its index on first access.
run_brimlet
run_mpop
best_b=999999; best_m=999999
for _ in $(seq "$rounds"); do
  t0=$(now); run_brimlet; t1=$(now); run_mpop; t2=$(now)
  best_b=$(echo "$t1 - $t0" | bc -l | awk -v b="$best_b" '{print ($1 < b) ? $1 : b}')
  best_m=$(echo "$t2 - $t1" | bc -l | awk -v b="$best_m" '{print ($1 < b) ? $1 : b}')
done

got=$(grep -c '^-=-=-=-=-=-= ' inbox.txt || true)
mbox=$(grep -c '^From ' mpop.mbox || true)
echo "messages: brimlet $got, mpop $mbox (of $count); mail file $(stat -c %s inbox.txt) bytes"
printf 'brimlet: %.3f s   mpop: %.3f s   ratio brimlet/mpop: %.2f\n' "$best_b" "$best_m" \
  "$(echo "$best_b / $best_m" | bc -l)"
