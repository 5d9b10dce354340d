#!/usr/bin/env bash
# Writes a scratch POP3 server setup into DIRECTORY: a dovecot configuration
# listening on 127.0.0.1:PORT, one passwd-file user USER with PASSWORD, and
# an empty Maildir owned by "nobody" (dovecot never serves mail as root).
# With CERT and KEY (PEM files), TLS: STLS on PORT and POP3S from the first
# byte on POP3S_PORT.
# Start it with: dovecot -F -c DIRECTORY/dovecot.conf   (as root)
# Usage: dovecot_scratch.sh DIRECTORY PORT [USER [PASSWORD [CERT KEY POP3S_PORT]]]
set -euo pipefail
dir=$1
port=$2
user=${3:-me}
pass=${4:-pw}
cert=${5:-}
key=${6:-}
pop3s_port=${7:-0}
ssl_lines="ssl = no"
if [ -n "$cert" ]; then
  ssl_lines="ssl = yes
ssl_cert = <$cert
ssl_key = <$key"
fi
mail_uid=$(id -u nobody)
mail_gid=$(id -g nobody)

chmod 755 "$dir"
mkdir -p "$dir/run" "$dir/state" "$dir/mail/$user/cur" "$dir/mail/$user/new" "$dir/mail/$user/tmp"
chown -R "$mail_uid:$mail_gid" "$dir/mail"
printf '%s:{PLAIN}%s::::::\n' "$user" "$pass" > "$dir/users"
chown dovecot "$dir/users" 2>/dev/null || true
chmod 600 "$dir/users"
cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = pop3
listen = 127.0.0.1
$ssl_lines
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/users
}
userdb {
  driver = static
  args = uid=$mail_uid gid=$mail_gid home=$dir/home/%u
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $pop3s_port
    ssl = yes
  }
}
CONF
