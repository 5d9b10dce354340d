#!/usr/bin/env bash
# A 1 GiB HTTP GET from nginx on loopback: Brimlet against curl and wget in
# one run, best of three each, every copy compared with the original.
# Usage: bench/http_get.sh [path/to/brimlet] [size in MiB, default 1024]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
brimlet=$(realpath "${1:-$here/build/release/src/brimlet}")
mib=${2:-1024}
runs=3
for tool in nginx curl wget; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/brimlet-bench.XXXXXX)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/client"
echo "Making a ${mib} MiB file..."
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break || sleep 0.05
done

url="http://127.0.0.1:$port/big.bin"
cp "$brimlet" "$work/client/brimlet"   # a private profile beside it
cd "$work/client"

best() {  # best of $runs wall-clock seconds of "$@", output checked each time
  local best_t=""
  for _ in $(seq $runs); do
    rm -f out.bin
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    cmp -s out.bin "$work/www/big.bin" || { echo "copy differs: $*" >&2; exit 1; }
    local t
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
  done
  echo "$best_t"
}

b=$(best ./brimlet http get "HOSTFILE($url)" "LOCALFILE(out.bin)" "MESSAGEFILE(none)")
c=$(best curl -s -o out.bin "$url")
w=$(best wget -q -O out.bin "$url")
rm -f out.bin

printf 'GET of %d MiB from nginx on loopback, best of %d:\n' "$mib" "$runs"
printf '  brimlet %7.3f s  (%6.0f MiB/s)\n' "$b" "$(echo "$mib / $b" | bc -l)"
printf '  curl    %7.3f s  (%6.0f MiB/s)\n' "$c" "$(echo "$mib / $c" | bc -l)"
printf '  wget    %7.3f s  (%6.0f MiB/s)\n' "$w" "$(echo "$mib / $w" | bc -l)"
printf 'time ratio brimlet/curl = %.2f, brimlet/wget = %.2f (below 1: Brimlet is faster)\n' \
  "$(echo "$b / $c" | bc -l)" "$(echo "$b / $w" | bc -l)"
