#!/usr/bin/env bash
# EMAIL against real servers on loopback: a message sent to an SMTP server
# (aiosmtpd), delivered into a POP3 mailbox (a scratch dovecot), counted,
# and retrieved into a mail file and onto the console.
# Usage: scripts/demo-mail.sh path/to/brimlet   (as root, for dovecot)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
brimlet=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

work=$(mktemp -d /tmp/brimlet-demo-mail.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  exec 3>&- || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

smtp_port=$(free_port)
mkdir -p "$work/smtp" "$work/pop3"
# The server ends when its standard input closes: a FIFO this script holds.
mkfifo "$work/smtp.in"
/usr/bin/python3 "$here/tests/mail/smtp_store.py" "$smtp_port" "$work/smtp" <"$work/smtp.in" >"$work/smtp.log" 2>&1 &
pids+=($!)
exec 3>"$work/smtp.in"
pop3_port=$(free_port)
"$here/tests/mail/dovecot_scratch.sh" "$work/pop3" "$pop3_port" demo secret
/usr/sbin/dovecot -F -c "$work/pop3/dovecot.conf" >"$work/dovecot.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/smtp/ready" ] && break; sleep 0.1; done

cd "$work"
cp "$brimlet" ./brimlet
printf 'Hello from the demo.\n.\nA line that is only a dot, above, and one that starts with "From " below:\nFrom here on the mail file escapes it.\n' > note.txt
printf 'Ann Example <ann@example.test>\nbob@example.test (Bob)\n' > rcpt.txt

step "EMAIL SEND to a recipient file, text from a file"
echo "\$ brimlet email send host(127.0.0.1) port($smtp_port) from(demo@example.test) to(rcpt.txt) subject(Demo) notetext(note.txt)"
./brimlet email send "host(127.0.0.1)" "port($smtp_port)" "from(Demo <demo@example.test>)" "to(rcpt.txt)" \
  "subject(Demo message)" "notetext(note.txt)" 2>/dev/null && echo "exit status $?"
for _ in $(seq 50); do [ -e smtp/msg1.eml ] && break; sleep 0.1; done
echo "-- the SMTP server stored (envelope: $(tr '\n' ' ' < smtp/msg1.env)):"
cat smtp/msg1.eml

# Delivery: the stored message goes into the POP3 mailbox, twice.
for i in 1 2; do
  tr -d '\r' < smtp/msg1.eml > "pop3/mail/demo/new/100000000$i.M1P1.demo"
done
chown -R nobody: pop3/mail

step "EMAIL MAILWAITING"
set +e
./brimlet email mailwaiting "host(127.0.0.1)" "port($pop3_port)" "userid(demo)" "password(secret)" 2>/dev/null
echo "exit status $? (the number of waiting messages)"

step "EMAIL RETRIEVE into a mail file, unix separator"
./brimlet email retrieve "host(127.0.0.1)" "port($pop3_port)" "userid(demo)" "password(secret)" \
  "localfile(inbox.mbox)" "separator(unix)" 2>/dev/null
echo "exit status $? (the number of messages retrieved)"
echo "-- inbox.mbox (a standard mbox: LF lines, \"From \" escaped):"
cat inbox.mbox

step "EMAIL RETRIEVE message 2 onto the console, headers only, then DELETE it"
./brimlet email retrieve "host(127.0.0.1)" "port($pop3_port)" "userid(demo)" "password(secret)" \
  "localfile(con)" "headers(y)" "mn(2)" "delete(y)" 2>/dev/null | tr -d '\r'
echo "exit status ${PIPESTATUS[0]}"
./brimlet email mw "host(127.0.0.1)" "port($pop3_port)" "userid(demo)" "password(secret)" 2>/dev/null
echo "exit status $?"
