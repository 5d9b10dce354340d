#pragma once
// Text rules of mail messages as mail files hold them: the bare address of
// a mailbox, comments, the dates of separator lines and local line ends.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet {

// Reduces a sender or recipient text to its bare address, in place:
// "Name <a@b>" and "a@b (comment)" both give "a@b".
std::string& mail_address_of(std::string& text);

// `text` without blanks, tabs, CRs and LFs at either end.
std::string trimmed_mailbox(std::string_view text);

// The position just after the comment that opens with the "(" at `open`:
// comments nest, and a backslash in one takes the next character; the end
// of the text when it is never closed.
std::size_t comment_end(std::string_view text, std::size_t open);

// "MM/DD/YY" becomes "DD-Mon-YY" in place ("12/25/97" gives "25-Dec-97").
std::string& mail_date_text(std::string& date);

// The date and time of now in local time: "DD-Mon-YY" and "HH:MM:SS".
void mail_now_text(std::string& date, std::string& time);

// Appends `text` up to and including its first LF to `out`, a CR LF written
// as LF the way local mail files end their lines. A CR that ends `text` is
// left out and `cr_pending` set: whether it was half of a CR LF shows only in
// the next chunk. Returns how many bytes of `text` were taken; `line_ended`
// says an LF was written.
std::size_t append_local_line(std::string& out, std::string_view text, bool& cr_pending, bool& line_ended);

}  // namespace brimlet
