# Sourced by the FTP benches.

# bench_scratch: a scratch directory in `scratch`, removed at exit together
# with the server start_vsftpd started.
bench_scratch() {
  scratch=$(mktemp -d /tmp/brimlet-bench.XXXXXX)
  server_pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}

# start_vsftpd HOME [extra config lines] starts
# an anonymous, writable vsftpd on a free loopback port with HOME as its
# root, in the foreground of a background job, and waits until it listens.
# Sets `port` and `server_pid`; needs `scratch` (a scratch directory).
start_vsftpd() {
  local home=$1 extra=${2:-}
  mkdir -p /var/run/vsftpd/empty
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$scratch/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$home
no_anon_password=NO
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pasv_enable=YES
port_enable=YES
secure_chroot_dir=/var/run/vsftpd/empty
xferlog_enable=NO
$extra
CONF
  vsftpd "$scratch/vsftpd.conf" > "$scratch/vsftpd.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
}
