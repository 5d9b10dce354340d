#pragma once
// The addresses SMTP sends in MAIL FROM and RCPT TO: one mailbox of a FROM
// or TO value, checked before it reaches the wire.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet {

// The longest address a reverse or forward path holds (RFC 5321 section
// 4.5.3.1.3: a path of 256 octets with its angle brackets).
inline constexpr std::size_t kMaxAddress = 254;

// True when `address` is one RFC 5321 mailbox: a dot-string or a quoted
// local part, "@", and a domain of letter-digit-hyphen labels or an address
// literal in brackets; UTF-8 is taken in the local part and the labels (RFC
// 6531); at most kMaxAddress octets. No blank, "<", ">" or control character
// stands outside quotes, so an address can never carry ESMTP parameters or
// a second command.
bool valid_mailbox_address(std::string_view address);

// The bare address of one mailbox as written ("a@b", "Name <a@b>", "a@b
// (comment)"): comments dropped, the part in angle brackets when there is
// one, trimmed; quotes are respected throughout. Empty when it is not one
// valid_mailbox_address takes.
std::string checked_address(std::string_view mailbox);

}  // namespace brimlet
