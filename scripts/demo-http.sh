#!/usr/bin/env bash
# HTTP demo: a fetch from nginx on loopback, one through tinyproxy, and the
# header block of a response. Usage: scripts/demo-http.sh path/to/brimlet
set -euo pipefail

brimlet=$(realpath "${1:?usage: $0 path/to/brimlet}")
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
tinyproxy_bin=$(command -v tinyproxy || echo /usr/bin/tinyproxy)
work=$(mktemp -d /tmp/brimlet-demo-http.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

mkdir -p "$work/www/docs" "$work/client"
printf 'Hello from nginx on loopback.\n' > "$work/www/docs/hello.txt"
head -c 2000000 /dev/urandom > "$work/www/docs/data.bin"
web=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$web;
    root $work/www;
    location = /moved { return 302 /docs/hello.txt; }
  }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)
proxy=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $proxy
Listen 127.0.0.1
Timeout 60
LogFile "$work/tinyproxy.log"
LogLevel Connect
MaxClients 10
Allow 127.0.0.1
CONF
"$tinyproxy_bin" -d -c "$work/tinyproxy.conf" & pids+=($!)
wait_port "$web" && wait_port "$proxy"

cp "$brimlet" "$work/client/brimlet"
cd "$work/client"
run() { echo; echo "\$ brimlet $*"; set +e; ./brimlet "$@"; echo "[exit status $?]"; set -e; }

echo "== HTTP: direct from nginx on 127.0.0.1:$web"
run http get "HOSTFILE(http://127.0.0.1:$web/docs/data.bin)" "LOCALFILE(*)"
cmp data.bin "$work/www/docs/data.bin" && echo "data.bin: identical to the server's file"
run http get "HOSTFILE(http://127.0.0.1:$web/moved)" "LOCALFILE(con)"

echo; echo "== HTTP: through tinyproxy on 127.0.0.1:$proxy"
run http get "HOSTFILE(127.0.0.1:$web/docs/hello.txt)" "LOCALFILE(via-proxy.txt)" \
    "PROXYHOST(127.0.0.1)" "PROXYPORT($proxy)"
cat via-proxy.txt
grep -o 'Request.*' "$work/tinyproxy.log" | sed 's/^/proxy log: /'

echo; echo "== HTTP: the header block, and a missing file"
run http getheaders "HOSTFILE(http://127.0.0.1:$web/docs/hello.txt)" "LOCALFILE(headers.txt)"
tr -d '\r' < headers.txt
run http get "HOSTFILE(http://127.0.0.1:$web/docs/none.txt)" "LOCALFILE(none.txt)"

echo; echo "== HTTP: a JSON report with the SHA-256 of the bytes, and retries with back-off"
run http get "HOSTFILE(http://127.0.0.1:$web/docs/data.bin)" "LOCALFILE(again.bin)" "REPORT(run.json)" \
    "CHECKSUM(sha256)" "MESSAGEFILE(none)"
cat run.json
echo "sha256sum: $(sha256sum again.bin | cut -d' ' -f1)"
run http get "HOSTFILE(http://127.0.0.1:1/unreachable)" "LOCALFILE(none.bin)" "RETRIES(2)" "RETRYWAIT(0.2)" \
    "CONNECTTIMEOUT(2)"
