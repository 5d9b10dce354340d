#!/usr/bin/env bash
# The demo: the usage text and a DEFINE round trip in a scratch copy of the
# program (an empty brimlet.ini beside it makes that the profile in use, so
# the user's own profile is never touched), then every subsystem's own demo.
set -euo pipefail

binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp "$binary" "$scratch/brimlet"
: > "$scratch/brimlet.ini"
cd "$scratch"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() {
  printf '$ %s\n' "$*"
  set +e
  "$@"
  local rc=$?
  set -e
  printf '[exit status %d]\n' "$rc"
}

step "Usage text"
run ./brimlet

step "DEFINE: a default FTP server, user id and password"
run ./brimlet define FTP_SERVER ftp.example.org
run ./brimlet def du anna
run ./brimlet store PASSWORD anna 'correct horse'
run ./brimlet define VARIABLE jobs nightly.ctl

step "The profile beside the program (the password is stored scrambled; the file keeps the mode it had)"
ls -l brimlet.ini | awk '{print $1, $NF}'
cat brimlet.ini

step "Profile defaults in a command: server, user id and password are not asked for"
run ./brimlet ftp get </dev/null

step "A value read back through a &variable: CONTROLFILE(&jobs) names nightly.ctl"
run ./brimlet ftp get 'CONTROLFILE=&jobs'

step "Errors end with their own exit status"
run ./brimlet ftp fetch
run ./brimlet define PASSWORD anna
run ./brimlet ftp get HOST=ftp.example.org LOCALFLIE=t2.txt

shopt -s nullglob
for demo in "$here"/demo-*.sh; do
  step "$(basename "$demo")"
  bash "$demo" "$binary"
done
