#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian machine,
# only when it is missing. Uses sudo when not running as root.
set -euo pipefail

packages=(
  # tool chain
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev
  # TLS (the product links OpenSSL 3)
  libssl-dev ca-certificates
  # the JSON report (REPORT)
  nlohmann-json3-dev
  # host names in other scripts (IDN, UTS #46)
  libidn2-dev
  # real peers for the interop tests and the demo
  python3 vsftpd python3-pyftpdlib ftp-proxy
  nginx-light tinyproxy
  dovecot-pop3d python3-aiosmtpd mpop
  # a SOCKS5 proxy for the SOCKS tests
  microsocks
  # a mail reader that reads the mail files back (mbox and Maildir)
  s-nail
  # fuzzing (clang with libFuzzer) and memcheck
  clang libclang-rt-14-dev valgrind
  # tools the tests drive (groff renders the manual page)
  curl procps groff-base
  # the HTTP interop tests (htpasswd) and the TLS bench (its certificates)
  openssl
  # the benches' peers and GNU time for every run's figures (the reference
  # clients build with build-essential's g++)
  wget lftp time
  # the latency bench's emulated link (this kernel has no netem)
  vde-switch vde-wirefilter
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Keep package scripts from starting system services (ports 21, 80, 110 ...):
# the tests start their own servers on free loopback ports.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
