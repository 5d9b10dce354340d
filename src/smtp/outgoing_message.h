#pragma once
// The header block and body of a sent message as receiving servers and mail
// readers want them: Date and Message-ID headers; MIME headers, RFC 2047
// encoded words and an 8-bit or quoted-printable body when the text is not
// plain ASCII or has lines too long for SMTP. A message text of any size is
// streamed: a first pass (BodyScan) chooses the body's encoding, which the
// headers name, and the second (BodyEncoder) turns the text into DATA lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/line_splitter.h"

namespace brimlet {

// RFC 5322 and RFC 2047 limits.
inline constexpr std::size_t kMaxTextLine = 998;   // a line of the text, without its line end
inline constexpr std::size_t kMaxEncodedLine = 76;  // a header line holding encoded words; a QP line

enum class BodyEncoding {
  seven_bit,         // ASCII lines of at most 998 characters, as they stand
  eight_bit,         // the same with bytes above 127 (Content-Transfer-Encoding: 8bit)
  quoted_printable,  // anything else (Content-Transfer-Encoding: quoted-printable)
};

// The first pass over a message text: what its encoding must be. Line ends
// are those of LineSplitter (CR LF, CR and LF each end a line).
class BodyScan {
 public:
  void feed(std::string_view chunk);
  void finish();
  [[nodiscard]] bool has_8bit() const { return eight_bit_; }
  [[nodiscard]] std::size_t longest_line() const { return longest_; }
  // A line over 998 characters, or a NUL, needs quoted-printable; so do
  // bytes above 127 when the server cannot take 8-bit text (`eight_bit_ok`
  // false: it did not offer 8BITMIME).
  [[nodiscard]] BodyEncoding encoding(bool eight_bit_ok = true) const;

 private:
  LineSplitter lines_;
  std::size_t current_ = 0;
  std::size_t longest_ = 0;
  bool eight_bit_ = false;
  bool nul_ = false;
};

// The second pass: the message text as DATA lines, each ended CR LF (a bare
// CR or LF of the text ends a line too), a leading "." doubled, and in
// quoted-printable when asked (RFC 2045: "=" and bytes outside 33-126
// encoded, blanks at the end of a line encoded, soft line breaks keeping
// every line within 76 characters). The "." line that ends DATA is the
// caller's.
class BodyEncoder {
 public:
  explicit BodyEncoder(BodyEncoding encoding) : qp_(encoding == BodyEncoding::quoted_printable) {}
  // Appends the DATA text of `chunk` to `out`.
  void feed(std::string_view chunk, std::string& out);
  // Ends the last line when the text's last line had no line end.
  void finish(std::string& out);

 private:
  void text(std::string_view piece, std::string& out);
  void end_line(std::string& out);
  void emit(const char* token, std::size_t length, std::string& out);
  void emit_hex(unsigned char c, std::string& out);

  LineSplitter lines_;
  bool qp_;
  bool at_line_start_ = true;
  std::size_t column_ = 0;  // characters on the current quoted-printable line
  char blank_ = 0;          // a blank held back until it is known not to end the line
};

// What goes into the header block of a sent message.
struct MessageHeaders {
  std::string_view from;     // FROM as given
  std::string_view to;       // TO as given, when it names no recipient file
  // The recipient file's lines, when TO names one (To: is then folded).
  const std::vector<std::string>* recipient_lines = nullptr;
  std::string_view mailer;   // X-Mailer
  std::string_view subject;
  std::int64_t date = 0;     // seconds since the epoch; written in local time
  std::string message_id;    // "<unique@host>", from make_message_id
  // A multipart/mixed message's boundary (attachments follow the text);
  // empty for a text/plain message.
  std::string_view boundary;
};

// The header lines, without line ends and without the empty line that ends
// the block; a folded header continues on lines that begin with a blank.
// Plain ASCII headers are the lines From, To, X-Mailer and Subject exactly
// as before, followed by Date and Message-ID; so a reader of the first four
// lines finds what it always found. When a header or the text holds bytes
// above 127, or the body is quoted-printable, MIME-Version, Content-Type
// (text/plain; charset=utf-8) and Content-Transfer-Encoding follow, and the
// non-ASCII Subject and display names of From and To become encoded words.
std::vector<std::string> message_header_lines(const MessageHeaders& headers, BodyEncoding body);

// The header lines of the text part of a multipart message.
std::vector<std::string> text_part_header_lines(BodyEncoding body);

// The header lines of an attachment: its type, "Content-Disposition:
// attachment" with the file name (as a quoted string when it is ASCII,
// else in the RFC 2231 form filename*=utf-8''...), base64.
std::vector<std::string> attachment_header_lines(std::string_view content_type, std::string_view filename);

// A boundary no line of a part holds ("=_" never begins a quoted-printable
// or base64 line, and 128 random bits stand for the rest).
std::string make_boundary();

// Base64 of a stream in lines of 76 characters, each ended CR LF (RFC 2045
// section 6.8): the bytes come in pieces of any size.
class Base64Lines {
 public:
  void feed(std::string_view bytes, std::string& out);
  void finish(std::string& out);
  // The bytes on the wire for `size` bytes of input.
  static std::uint64_t encoded_size(std::uint64_t size);

 private:
  void emit(std::string_view whole, std::string& out);
  char held_[3] = {};
  std::size_t held_count_ = 0;
  std::size_t column_ = 0;
};

// RFC 2047 encoded words for `text` (taken as UTF-8), B or Q encoding,
// whichever is shorter, each word at most `max_word` characters (at most
// 75); a UTF-8 character is never split between two words.
std::vector<std::string> encoded_words(std::string_view text, std::size_t max_word = 75);

// A header line "Name: token token ..." folded before a token that would
// take a line past 76 characters (a token longer than that alone stays on
// its own line whole).
std::vector<std::string> fold_header(std::string_view name, const std::vector<std::string>& tokens);

// The To: header lines for the recipients of a recipient file, folded so a
// line grows past 72 characters only when one recipient alone makes it so.
std::vector<std::string> folded_to_header(const std::vector<std::string>& recipients);

// True when the text holds a control character other than tab (NUL, ESC,
// VT, DEL ...): it never goes into a header line, where a mail reader
// would show it to its user's terminal.
bool has_control_but_tab(std::string_view text);

// Appends one message text line to `out` as it goes on the wire: a leading
// "." doubled so the server never reads it as the end of the message, and
// CR LF after it.
void append_data_line(std::string& out, std::string_view line);

// "<seconds.pid.random@domain>".
std::string make_message_id(std::string_view domain);

// The domain of a Message-ID: the host's name when it is a full domain name,
// else the domain of the sender's address, else the host's name, else
// "localhost".
std::string message_id_domain(std::string_view from_address);

}  // namespace brimlet
