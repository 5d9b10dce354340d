#!/usr/bin/env bash
# Valgrind memcheck over the end-to-end tests of one client of each
# protocol (FTP, HTTP, SMTP/POP3). The test programs run the real product
# as a child; --trace-children puts it under memcheck too, and any error or
# definite leak makes that run exit 99, which fails the test. No
# suppressions.
set -uo pipefail
build=$(cd "${1:?usage: run-valgrind.sh BUILD_DIR}" && pwd)
tests=(tests/ftp/ftp_e2e_test tests/http/http_e2e_test tests/mail/mail_e2e_test)
status=0
for t in "${tests[@]}"; do
  exe="$build/$t"
  if [ ! -x "$exe" ]; then
    echo "missing: $t (that client is not in this tree)"
    continue
  fi
  log="$build/valgrind-$(basename "$t").log"
  echo "memcheck: $t"
  if valgrind -q --trace-children=yes --error-exitcode=99 --leak-check=full \
       --errors-for-leak-kinds=definite --log-file="$log.%p" "$exe" >"$log" 2>&1; then
    echo "  clean"
  else
    echo "  FAILED: see $log and $log.<pid>"
    grep -h -m5 -E 'Invalid|uninitialised|definitely lost|FAILED' "$log" "$log".* 2>/dev/null | sed 's/^/    /'
    status=1
  fi
done
exit $status
