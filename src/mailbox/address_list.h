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

}  // namespace brimlet
