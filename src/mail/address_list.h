#pragma once
// Address lists: a TO value or a recipient-file line that names several
// recipients, "a@x.test, Bo <b@y.test>, \"Smith, Jo\" <j@z.test>".

#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// The mailboxes of a list as written, split at the commas that stand outside
// double quotes, angle brackets and (nested) parenthesised comments; a
// backslash inside quotes or a comment takes the next character literally.
// Each is trimmed of blanks, tabs and line ends; empty ones are dropped, so
// "a@x,,b@y," names two.
std::vector<std::string> split_address_list(std::string_view text);

// The bare address of each mailbox of the list (mail_address_of), in order,
// one for each mailbox of split_address_list: a mailbox that holds no
// address gives an empty text, for the caller to refuse.
std::vector<std::string> recipient_addresses(std::string_view text);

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
