#!/usr/bin/env bash
# FTP demo: a real FTP server (python3-pyftpdlib) on a free loopback port
# with a scratch home, then SEND, LIST, RETRIEVE, RENAME, SITE and DELETE
# against it, each with its output and exit status.
# Usage: scripts/demo-ftp.sh path/to/brimlet
set -euo pipefail

brimlet=$(realpath "${1:?usage: $0 path/to/brimlet}")
scratch=$(mktemp -d /tmp/brimlet-ftp-demo.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/home/pub" "$scratch/work"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$scratch/home" -u demo -P demo-pass \
  > "$scratch/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

cd "$scratch/work"
printf 'Quarterly figures\nline two\n' > report.txt
head -c 300000 /dev/urandom > photo.jpg
login=("HOST(127.0.0.1)" "PORT($port)" "USERID(demo)" "PASSWORD(demo-pass)")

run() {
  echo
  echo "\$ brimlet ftp $*"
  set +e
  # Progress lines (standard error) overwrite each other on a terminal;
  # here they are dropped so the messages stand out.
  "$brimlet" ftp "$@" "${login[@]}" 2>/dev/null
  local rc=$?
  set -e
  echo "[exit status $rc]"
}

echo "== FTP against pyftpdlib on 127.0.0.1:$port (home $scratch/home)"
run send "LOCALFILE(report.txt)" "HOSTFILE(*)" "HOSTDIR(pub)" "SITE(chmod 640 &hf)"
run send "LOCALFILE(photo.jpg)" "HOSTFILE(pub/photo.jpg)"
run list "HOSTFILE(pub)" "LOCALFILE(con)"
run retrieve "HOSTFILE(pub/photo.jpg)" "LOCALFILE(copy.jpg)"
cmp photo.jpg copy.jpg && echo "copy.jpg is byte for byte the same as photo.jpg"
run retrieve "HOSTFILE(pub/report.txt)" "LOCALFILE(con)" "TYPE(ascii)"
run rename "HOSTFILE(pub/report.txt)" "LOCALFILE(report-q3.txt)"
run sitecommand "HOSTFILE(pub/report-q3.txt)" "SITE(chmod 600)"
printf 'file: copy.jpg pub/a.jpg\nfile: copy.jpg pub/b.jpg\nfile: missing.jpg pub/c.jpg\n' > batch.ctl
echo; echo "(batch.ctl:)"; cat batch.ctl
run send "CONTROLFILE(batch.ctl)"
run delete "HOSTFILE(pub/photo.jpg)"
run retrieve "HOSTFILE(pub/photo.jpg)" "LOCALFILE(copy.jpg)"
echo "copy.jpg is still intact after the failed retrieval: $(cmp -s photo.jpg copy.jpg && echo yes || echo no)"
run list "HOSTFILE(pub)" "LOCALFILE(con)"

echo
echo "== Synchronising a directory both ways"
mkdir -p "$scratch/home/site" site mirror
for page in index about contact; do printf '<h1>%s</h1>\n' "$page" > "site/$page.html"; done
touch -d '-10 minutes' site/*.html
# pyftpdlib lists times in UTC: the host-local time difference says so.
offset=$(date +%z)
sign=""; [ "${offset:0:1}" = "-" ] && sign="-"
td="TIMEDIF(${sign}$((10#${offset:1:2})):${offset:3:2})"
run synchronizehost "LOCALDIR(site)" "HOSTDIR(site)" "$td"
run synchronizehost "LOCALDIR(site)" "HOSTDIR(site)" "$td"
run synchronizelocal "LOCALDIR(mirror)" "HOSTDIR(site)" "$td"
run synchronizelocal "LOCALDIR(mirror)" "HOSTDIR(site)" "$td"
diff -r site mirror && echo "mirror/ holds the same files as site/, byte for byte"
