#pragma once
// Pure text rules of the mail client: addresses, the folded To: header,
// message number lists, dates and SMTP transparency.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// Reduces a sender or recipient text to its bare address, in place:
// "Name <a@b>" and "a@b (comment)" both give "a@b".
std::string& mail_address_of(std::string& text);

// The position just after the comment that opens with the "(" at `open`:
// comments nest, and a backslash in one takes the next character; the end
// of the text when it is never closed.
std::size_t comment_end(std::string_view text, std::size_t open);

// The To: header lines for the recipients of a recipient file, folded so a
// line grows past 72 characters only when one recipient alone makes it so.
std::vector<std::string> folded_to_header(const std::vector<std::string>& recipients);

// True when the text holds a CR or LF (it would end a command or header line).
bool has_line_break(std::string_view text);

// True when the text holds a control character other than tab (NUL, ESC,
// VT, DEL ...): it never goes into a header line, where a mail reader
// would show it to its user's terminal.
bool has_control_but_tab(std::string_view text);

// True when the list is empty, "all" or "*" (any letter case, blanks
// around it), or numbers separated by commas and blanks and nothing else:
// "1.5" and "2abc" are no message numbers.
bool message_numbers_valid(std::string_view list);

// The message numbers a list names, in the order written, among 1..count:
// "all", "*" or an empty list name every message in ascending order. A list
// that is not valid names none.
std::vector<int> message_number_list(std::string_view list, int count);

// "MM/DD/YY" becomes "DD-Mon-YY" in place ("12/25/97" gives "25-Dec-97").
std::string& mail_date_text(std::string& date);

// The date and time of now in local time: "DD-Mon-YY" and "HH:MM:SS".
void mail_now_text(std::string& date, std::string& time);

// Appends one message text line to `out` as it goes on the wire: a leading
// "." doubled so the server never reads it as the end of the message, and
// CR LF after it.
void append_data_line(std::string& out, std::string_view line);

// Appends `text` up to and including its first LF to `out`, a CR LF written
// as LF the way local mail files end their lines. A CR that ends `text` is
// left out and `cr_pending` set: whether it was half of a CR LF shows only in
// the next chunk. Returns how many bytes of `text` were taken; `line_ended`
// says an LF was written.
std::size_t append_local_line(std::string& out, std::string_view text, bool& cr_pending, bool& line_ended);

}  // namespace brimlet
