/*
 * Builds the raw client responses of the SASL mechanisms and reads the status out of a server's
 * error challenge. The two response builders return bytes that are still to be base64-encoded,
 * whereas oauth_error_status takes base64 and decodes it itself. No state is kept between calls.
 */
#include "core/sasl.h"

#include "core/base64.h"
#include "core/command_record.h"

namespace brimlet {

const char* sasl_mechanism_name(std::int32_t mechanism) {
  switch (mechanism) {
    case kAuthPlain: return "PLAIN";
    case kAuthLogin: return "LOGIN";
    case kAuthXoauth2: return "XOAUTH2";
    case kAuthOauthbearer: return "OAUTHBEARER";
    default: return "";
  }
}

std::string sasl_plain_response(std::string_view user, std::string_view password) {
  std::string out;
  // The text begins with a NUL, so it has to be handled by its size; as a C string it would be
  // empty.
  out.push_back('\0');
  out.append(user);
  out.push_back('\0');
  out.append(password);
  return out;
}

std::string oauth_initial_response(std::int32_t mechanism, std::string_view user, std::string_view token,
                                   std::string_view host, int port) {
  std::string out;
  if (mechanism == kAuthXoauth2) {
    // The literal is split after \x01 because a hex escape swallows each hex digit that follows,
    // and the "a" of "auth" is one.
    out.append("user=").append(user).append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
    return out;
  }
  // RFC 7628 section 3.1: the GS2 header names the user ("," and "="
  // escaped as RFC 5801 says), then host, port and the bearer token.
  out.append("n,a=");
  for (char c : user) {
    // The user "a,b=c" goes out as "a=2Cb=3Dc", so its comma cannot end the name early.
    if (c == ',') out.append("=2C");
    else if (c == '=') out.append("=3D");
    else out.push_back(c);
  }
  out.append(",\x01" "host=").append(host).append("\x01" "port=").append(std::to_string(port));
  out.append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
  return out;
}

std::string oauth_error_status(std::string_view challenge) {
  std::string json;
  if (challenge.size() > 4096 || !base64_decode(challenge, json)) return {};
  const std::size_t key = json.find("\"status\"");
  if (key == std::string::npos) return {};
  // 8 is the length of "status" with its two quotes.
  const std::size_t colon = json.find_first_not_of(" \t\r\n", key + 8);
  if (colon == std::string::npos || json[colon] != ':') return {};
  const std::size_t open = json.find_first_not_of(" \t\r\n", colon + 1);
  if (open == std::string::npos || json[open] != '"') return {};
  const std::size_t close = json.find('"', open + 1);
  // For {"status":"401"} the quotes are at 10 and 14, which gives a length of 3.
  if (close == std::string::npos || close - open - 1 > 40) return {};
  std::string status = json.substr(open + 1, close - open - 1);
  // A backslash is not in the set, so a value with a JSON escape gives "" and is never half
  // decoded.
  for (char c : status)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
          c == '.'))
      return {};
  return status;
}

}  // namespace brimlet
