#pragma once
// Standard Base64 (RFC 4648 section 4, "=" padded, no line breaks): HTTP
// Basic credentials, SMTP and POP3 AUTH and the B encoding of encoded words.

#include <string>
#include <string_view>

namespace brimlet {

// Appends the encoding of `bytes` to `out`.
void base64_append(std::string_view bytes, std::string& out);

// Replaces the text by its encoding.
std::string& base64_encode(std::string& text);

// The bytes of a Base64 text ("=" padding optional, no other characters);
// false for anything else.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace brimlet
