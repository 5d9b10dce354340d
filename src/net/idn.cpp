/*
 * Passes ASCII names through untouched and hands a name with a byte of 0x80 or above to libidn2 as
 * UTF-8.
 */
#include "net/idn.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

namespace brimlet {

bool is_international(std::string_view host) {
  for (char c : host)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

bool ascii_host_name(std::string_view host, std::string& out) {
  if (!is_international(host)) {
    out.assign(host);
    return true;
  }
  // A NUL inside would end the name early: never a valid one.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string input(host);
  char* converted = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // libidn2 allocates the result, so it is owned before the check and released by idn2_free on
  // every return.
  std::unique_ptr<char, void (*)(void*)> owned(converted, &idn2_free);
  if (rc != IDN2_OK || !converted) return false;
  out = converted;
  return true;
}

}  // namespace brimlet
