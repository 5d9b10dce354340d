#pragma once
// OAuth2 bearer tokens in SASL, for SMTP and POP3 alike: the initial client
// response of XOAUTH2 and OAUTHBEARER (RFC 7628), and the status of the
// error challenge a server sends when it refuses the token.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_record.h"

namespace brimlet {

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
