#pragma once
// The SASL mechanisms of SMTP AUTH and POP3 AUTH alike: their names, the
// PLAIN response, and for OAuth2 bearer tokens the initial client response
// of XOAUTH2 and OAUTHBEARER (RFC 7628) and the status of the error
// challenge a server sends when it refuses the token.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_record.h"

namespace brimlet {

// "PLAIN", "LOGIN", "XOAUTH2" or "OAUTHBEARER" for an AuthMechanism; "".
const char* sasl_mechanism_name(std::int32_t mechanism);

// PLAIN's response (RFC 4616) before its base64: NUL, user, NUL, password.
std::string sasl_plain_response(std::string_view user, std::string_view password);

// The initial response before its base64; `mechanism` is kAuthXoauth2 or
// kAuthOauthbearer.
std::string oauth_initial_response(std::int32_t mechanism, std::string_view user, std::string_view token,
                                   std::string_view host, int port);

// The "status" of an error challenge (the base64 of a JSON object) when it
// is a short plain word; "" otherwise. It comes from the server: nothing
// else of it is ever shown.
std::string oauth_error_status(std::string_view challenge);

// What answers an error challenge: XOAUTH2 an empty line, OAUTHBEARER the
// base64 of the dummy %x01 (RFC 7628 section 3.2.3).
inline std::string_view oauth_error_answer(std::int32_t mechanism) { return mechanism == kAuthXoauth2 ? "" : "AQ=="; }

}  // namespace brimlet
