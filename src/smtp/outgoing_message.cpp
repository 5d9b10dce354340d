/*
 * Builds the header lines, body text and base64 parts of a mail message. The text is read twice:
 * BodyScan measures its lines and notes high bytes and NULs, then its encoding(), asked after
 * finish(), must go both to the header functions and to the BodyEncoder that writes the wire
 * lines. Non-ASCII header values are cut into tokens that fold_header joins into lines. BodyScan,
 * BodyEncoder and Base64Lines keep their state between feed() calls, so chunk borders leave no
 * trace, and finish() closes what is still open.
 */
#include "smtp/outgoing_message.h"

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/base64.h"
#include "mailbox/address_list.h"
#include "mailbox/mail_date.h"
#include "mailbox/message_text.h"

namespace brimlet {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kQPrefix = "=?utf-8?Q?";
constexpr std::string_view kBPrefix = "=?utf-8?B?";
constexpr std::size_t kWordOverhead = 12;  // the prefix and "?="
// Each header's longest name, "Subject:" and a blank, still leaves room on the
// first line for a word of this size.
constexpr std::size_t kHeaderWord = kMaxEncodedLine - 9;

bool high_bytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Characters that a Q-encoded word may hold as they are, wherever it stands
// (RFC 2047 section 5, rule 3).
bool q_literal(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

// Must agree with what q_append writes, since encoded_words sizes its words from these lengths: a
// blank becomes one "_", a literal stays one character, anything else takes three as "=XX".
std::size_t q_length(unsigned char c) { return q_literal(c) || c == ' ' ? 1 : 3; }

void q_append(unsigned char c, std::string& out) {
  if (c == ' ') {
    out.push_back('_');
  } else if (q_literal(c)) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back('=');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// The length of the UTF-8 character at `i`; an invalid sequence counts as
// one byte, so every byte is carried.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 110 is two bytes, 1110 three, 11110 four. A stray
  // continuation byte matches none of them and counts as one.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The words of a mailbox as written, split at blanks outside double quotes:
// a quoted name is never folded.
std::vector<std::string> blank_separated(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word.push_back(c);
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not
    // close the quoted part.
    if (quoted && c == '\\' && i + 1 < text.size()) word.push_back(text[++i]);
    else if (c == '"') quoted = !quoted;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A display name as it reads: without its quotes and quoting backslashes.
std::string unquoted(std::string_view name) {
  name = trim(name);
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
  std::string out;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    // The backslash is dropped and the character after it kept, so "a\"b" reads a"b. A backslash
    // right before the closing quote has nothing to escape and stays.
    if (name[i] == '\\' && i + 2 < name.size()) ++i;
    out.push_back(name[i]);
  }
  return out;
}

// The tokens of one mailbox for a folded header: a non-ASCII display name
// as encoded words before "<address>"; anything else as written.
std::vector<std::string> mailbox_tokens(const std::string& mailbox) {
  std::string display;
  std::size_t lt = mailbox.find('<');
  if (lt != std::string::npos) {
    display = unquoted(std::string_view(mailbox).substr(0, lt));
  } else if (std::size_t open = mailbox.find('('); open != std::string::npos) {
    std::size_t close = mailbox.find(')', open);
    display = mailbox.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  if (!high_bytes(display)) return blank_separated(mailbox);
  std::string address = mailbox;
  mail_address_of(address);
  std::vector<std::string> tokens = encoded_words(display, kHeaderWord);
  tokens.push_back("<" + address + ">");
  return tokens;
}

std::vector<std::string> address_header(std::string_view name, const std::vector<std::string>& mailboxes) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    std::vector<std::string> t = mailbox_tokens(mailboxes[i]);
    if (t.empty()) continue;
    // The comma joins the last token before folding, so its length is counted and it never starts
    // a line.
    if (i + 1 < mailboxes.size()) t.back().push_back(',');
    tokens.insert(tokens.end(), t.begin(), t.end());
  }
  return fold_header(name, tokens);
}

bool dot_atom(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    // s[i + 1] stays in range, as the last character was already found not to be a dot.
    if (!ok || (c == '.' && s[i + 1] == '.')) return false;
  }
  return true;
}

void append_lines(std::vector<std::string>& lines, std::vector<std::string> more) {
  for (auto& l : more) lines.push_back(std::move(l));
}

}  // namespace

// current_ grows over the pieces of a line, so a line split between chunks is measured whole; it
// is compared with longest_ only at the line end.
void BodyScan::feed(std::string_view chunk) {
  lines_.feed(
      chunk,
      [this](std::string_view piece) {
        current_ += piece.size();
        for (char c : piece) {
          auto u = static_cast<unsigned char>(c);
          if (u >= 0x80) eight_bit_ = true;
          else if (u == 0) nul_ = true;
        }
      },
      [this] {
        longest_ = std::max(longest_, current_);
        current_ = 0;
      });
}

void BodyScan::finish() {
  lines_.finish();
  longest_ = std::max(longest_, current_);
  current_ = 0;
}

BodyEncoding BodyScan::encoding(bool eight_bit_ok) const {
  if (longest_ > kMaxTextLine || nul_ || (eight_bit_ && !eight_bit_ok)) return BodyEncoding::quoted_printable;
  return eight_bit_ ? BodyEncoding::eight_bit : BodyEncoding::seven_bit;
}

void BodyEncoder::feed(std::string_view chunk, std::string& out) {
  lines_.feed(
      chunk, [&](std::string_view piece) { text(piece, out); }, [&] { end_line(out); });
}

// Text ending in "abc" gets its CR LF here; text whose last line was already closed gets none, so
// no empty line is added.
void BodyEncoder::finish(std::string& out) {
  if (lines_.finish()) end_line(out);
}

void BodyEncoder::text(std::string_view piece, std::string& out) {
  if (!qp_) {
    // LineSplitter hands over only non-empty pieces, so front() is valid. at_line_start_ is
    // cleared after the first piece, so a dot opening a later piece of the same line is not
    // doubled.
    if (at_line_start_ && piece.front() == '.') out.push_back('.');
    out.append(piece);
    at_line_start_ = false;
    return;
  }
  for (char ch : piece) {
    auto c = static_cast<unsigned char>(ch);
    if (blank_) {
      // Something follows the blank on its line: it may stay as it is.
      char b = blank_;
      blank_ = 0;
      emit(&b, 1, out);
    }
    if (c == ' ' || c == '\t') {
      // Only a blank right before the line end needs encoding, so each one waits for the next
      // character: "a", blank, blank, line end comes out as "a =20".
      blank_ = ch;
    } else if (c >= 33 && c <= 126 && c != '=') {
      emit(&ch, 1, out);
    } else {
      emit_hex(c, out);
    }
  }
}

void BodyEncoder::end_line(std::string& out) {
  if (blank_) {
    emit_hex(static_cast<unsigned char>(blank_), out);
    blank_ = 0;
  }
  out.append("\r\n");
  at_line_start_ = true;
  column_ = 0;
}

// Takes a token whole, so an "=XX" is never split by a soft break. With column_ at 72 three more
// characters make 75 and fit, leaving a place for the "="; at 73 they would make 76, so the line
// is broken first.
void BodyEncoder::emit(const char* token, std::size_t length, std::string& out) {
  // Room is kept for the "=" of a soft line break.
  if (column_ + length > kMaxEncodedLine - 1) {
    out.append("=\r\n");
    column_ = 0;
    at_line_start_ = true;
  }
  // A soft break starts a new line for the server too, so a dot after it is doubled as well. The
  // added dot is not counted in column_, because the receiving server takes it off again.
  if (at_line_start_ && token[0] == '.') out.push_back('.');
  out.append(token, length);
  column_ += length;
  at_line_start_ = false;
}

void BodyEncoder::emit_hex(unsigned char c, std::string& out) {
  const char token[3] = {'=', kHex[c >> 4], kHex[c & 15]};
  emit(token, 3, out);
}

std::vector<std::string> encoded_words(std::string_view text, std::size_t max_word) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  max_word = std::clamp<std::size_t>(max_word, kWordOverhead + 4, 75);
  const std::size_t room = max_word - kWordOverhead;
  std::size_t q_total = 0;
  for (char c : text) q_total += q_length(static_cast<unsigned char>(c));
  const std::size_t b_total = (text.size() + 2) / 3 * 4;
  // A tie goes to Q. "Café au lait" is 13 bytes: 17 characters in Q, where the é takes six,
  // against 20 in B, so Q is chosen.
  const bool q = q_total <= b_total;
  std::size_t i = 0;
  while (i < text.size()) {
    // As many whole characters as the word has room for (at least one).
    std::size_t end = i;
    std::size_t used = 0;
    while (end < text.size()) {
      std::size_t n = utf8_length(text, end);
      std::size_t cost = 0;
      if (q) {
        for (std::size_t k = 0; k < n; ++k) cost += q_length(static_cast<unsigned char>(text[end + k]));
        // The test end > i lets the first character in whatever it costs; without it a character
        // larger than the room would leave end at i and the outer loop would not finish.
        if (end > i && used + cost > room) break;
        used += cost;
      } else {
        // The base64 length is judged for the whole word so far, padding included: a room of 55
        // takes 39 bytes as 52 characters, while 40 bytes would need 56.
        if (end > i && (end + n - i + 2) / 3 * 4 > room) break;
      }
      end += n;
    }
    std::string word(q ? kQPrefix : kBPrefix);
    if (q) {
      for (std::size_t k = i; k < end; ++k) q_append(static_cast<unsigned char>(text[k]), word);
    } else {
      base64_append(text.substr(i, end - i), word);
    }
    word.append("?=");
    words.push_back(std::move(word));
    i = end;
  }
  return words;
}

std::vector<std::string> fold_header(std::string_view name, const std::vector<std::string>& tokens) {
  std::vector<std::string> lines;
  std::string line = std::string(name) + ":";
  bool line_has_token = false;
  for (const auto& token : tokens) {
    // The first token stays on the line of the name however long it is. After that the flag stays
    // set, as each new line gets its token at once.
    if (line_has_token && line.size() + 1 + token.size() > kMaxEncodedLine) {
      lines.push_back(std::move(line));
      line.clear();
    }
    // On a new line this blank is what marks it as a continuation. Between two encoded words a
    // mail reader drops it, so text cut into words joins up again.
    line.push_back(' ');
    line.append(token);
    line_has_token = true;
  }
  if (!line_has_token) line.push_back(' ');
  lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> message_header_lines(const MessageHeaders& h, BodyEncoding body) {
  bool recipients_8bit = false;
  if (h.recipient_lines) {
    for (const auto& r : *h.recipient_lines) recipients_8bit = recipients_8bit || high_bytes(r);
  } else {
    recipients_8bit = high_bytes(h.to);
  }
  const bool headers_8bit = high_bytes(h.from) || recipients_8bit || high_bytes(h.subject);
  std::vector<std::string> lines;

  if (high_bytes(h.from)) append_lines(lines, address_header("From", split_address_list(h.from)));
  else lines.push_back("From: " + std::string(h.from));

  if (recipients_8bit) {
    std::vector<std::string> mailboxes;
    if (h.recipient_lines) {
      for (const auto& r : *h.recipient_lines) append_lines(mailboxes, split_address_list(r));
    } else {
      mailboxes = split_address_list(h.to);
    }
    append_lines(lines, address_header("To", mailboxes));
  } else if (h.recipient_lines) {
    append_lines(lines, folded_to_header(*h.recipient_lines));
  } else {
    lines.push_back("To: " + std::string(h.to));
  }

  lines.push_back("X-Mailer: " + std::string(h.mailer));
  if (high_bytes(h.subject)) append_lines(lines, fold_header("Subject", encoded_words(h.subject, kHeaderWord)));
  else lines.push_back("Subject: " + std::string(h.subject));
  lines.push_back("Date: " + rfc5322_local_date(h.date));
  lines.push_back("Message-ID: " + h.message_id);
  // In a multipart message the encoding belongs to the text part, so it is left to
  // text_part_header_lines and `body` is not used here.
  if (!h.boundary.empty()) {
    lines.emplace_back("MIME-Version: 1.0");
    lines.push_back("Content-Type: multipart/mixed; boundary=\"" + std::string(h.boundary) + "\"");
  } else if (headers_8bit || body != BodyEncoding::seven_bit) {
    lines.emplace_back("MIME-Version: 1.0");
    lines.emplace_back("Content-Type: text/plain; charset=utf-8");
    lines.push_back(std::string("Content-Transfer-Encoding: ") +
                    (body == BodyEncoding::quoted_printable ? "quoted-printable" : "8bit"));
  }
  return lines;
}

std::vector<std::string> text_part_header_lines(BodyEncoding body) {
  const char* encoding = body == BodyEncoding::quoted_printable ? "quoted-printable"
                         : body == BodyEncoding::eight_bit      ? "8bit"
                                                                : "7bit";
  return {"Content-Type: text/plain; charset=utf-8", std::string("Content-Transfer-Encoding: ") + encoding};
}

std::vector<std::string> attachment_header_lines(std::string_view content_type, std::string_view filename) {
  std::vector<std::string> lines;
  lines.push_back("Content-Type: " + std::string(content_type));
  if (!high_bytes(filename)) {
    std::string quoted;
    for (char c : filename) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    lines.push_back("Content-Disposition: attachment;");
    lines.push_back(" filename=\"" + quoted + "\"");
  } else {
    // RFC 2231: the charset, no language, and every byte outside the
    // attribute-char set percent-encoded.
    std::string value = "utf-8''";
    for (char ch : filename) {
      auto c = static_cast<unsigned char>(ch);
      // "%", "'" and "*" are left out of the set because they have a meaning in this form; "é.txt"
      // becomes utf-8''%C3%A9.txt.
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
      if (plain) {
        value.push_back(ch);
      } else {
        value.push_back('%');
        value.push_back(kHex[c >> 4]);
        value.push_back(kHex[c & 15]);
      }
    }
    lines.push_back("Content-Disposition: attachment;");
    lines.push_back(" filename*=" + value);
  }
  lines.emplace_back("Content-Transfer-Encoding: base64");
  return lines;
}

std::string make_boundary() {
  unsigned char random[16] = {};
  // GRND_NONBLOCK makes the call fail rather than wait when the system's random pool is not ready;
  // the time and the process id then seed a simple generator instead.
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_sec) * 1000003ULL ^
                              static_cast<unsigned long long>(now.tv_usec) ^
                              static_cast<unsigned long long>(::getpid()) << 32;
    for (auto& b : random) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string out = "=_";
  for (unsigned char b : random) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

void Base64Lines::emit(std::string_view whole, std::string& out) {
  // `whole` is a multiple of three bytes.
  for (std::size_t i = 0; i < whole.size(); i += 3) {
    base64_append(whole.substr(i, 3), out);
    column_ += 4;
    if (column_ == kMaxEncodedLine) {
      out.append("\r\n");
      column_ = 0;
    }
  }
}

void Base64Lines::feed(std::string_view bytes, std::string& out) {
  // Bytes left from the last call come first. Fed four bytes and then two, the first call writes
  // three and holds one, and the second fills the group up and writes it.
  while (held_count_ > 0 && held_count_ < 3 && !bytes.empty()) {
    held_[held_count_++] = bytes.front();
    bytes.remove_prefix(1);
  }
  if (held_count_ == 3) {
    emit(std::string_view(held_, 3), out);
    held_count_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  out.reserve(out.size() + whole / 3 * 4 + whole / 57 * 2 + 8);
  emit(bytes.substr(0, whole), out);
  // At most two bytes are left. If held_ is still part full, `bytes` has run out and nothing is
  // added here, so held_ cannot overflow.
  for (std::size_t i = whole; i < bytes.size(); ++i) held_[held_count_++] = bytes[i];
}

void Base64Lines::finish(std::string& out) {
  if (held_count_ > 0) {
    base64_append(std::string_view(held_, held_count_), out);
    column_ += 4;
    held_count_ = 0;
  }
  // emit() has already ended a full line and set column_ to 0, so input of exactly 57 bytes gets
  // no second CR LF.
  if (column_ > 0) out.append("\r\n");
  column_ = 0;
}

// Both divisions round up: 58 bytes give 80 characters on two lines, 84 with their line ends, and
// 0 gives 0. The result must match what feed() and finish() write.
std::uint64_t Base64Lines::encoded_size(std::uint64_t size) {
  const std::uint64_t chars = (size + 2) / 3 * 4;
  return chars + (chars + kMaxEncodedLine - 1) / kMaxEncodedLine * 2;
}

std::string make_message_id(std::string_view domain) {
  unsigned long long random = 0;
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<unsigned long long>(now.tv_usec) * 0x9E3779B97F4A7C15ULL;
  }
  char text[96];
  std::snprintf(text, sizeof text, "<%lld.%ld.%016llx@", static_cast<long long>(now.tv_sec),
                static_cast<long>(::getpid()), random);
  return text + std::string(domain) + ">";
}

std::string message_id_domain(std::string_view from_address) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string_view name = host;
  if (dot_atom(name) && name.find('.') != std::string_view::npos) return std::string(name);
  // The last "@" counts, since a quoted local part may hold one too. dot_atom turns down an
  // address literal in brackets, and the next choice applies.
  std::size_t at = from_address.rfind('@');
  if (at != std::string_view::npos && dot_atom(from_address.substr(at + 1)))
    return std::string(from_address.substr(at + 1));
  if (dot_atom(name)) return std::string(name);
  return "localhost";
}

std::vector<std::string> folded_to_header(const std::vector<std::string>& recipients) {
  std::vector<std::string> lines;
  if (recipients.empty()) return lines;
  std::string current = "To: " + recipients.front();
  for (std::size_t i = 1; i < recipients.size(); ++i) {
    const std::string& r = recipients[i];
    // The 2 is the comma and the blank. With recipients of 30 characters the first makes 34 and
    // the second 66; a third would make 98 and starts a new line.
    if (current.size() + r.size() + 2 <= 72) {
      current += ", " + r;
    } else {
      lines.push_back(current + ",");
      current = "        " + r;
    }
  }
  lines.push_back(current);
  return lines;
}

bool has_control_but_tab(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Compared as unsigned, so UTF-8 bytes of 128 and up are not taken for negative values below
    // 32.
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

void append_data_line(std::string& out, std::string_view line) {
  if (!line.empty() && line.front() == '.') out.push_back('.');
  out.append(line);
  out.append("\r\n");
}

}  // namespace brimlet
