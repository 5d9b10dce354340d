/*
 * Turns a message that arrives in chunks into one mbox entry and passes it to a mail sink in
 * blocks. Bytes are held until the header block is complete or too long, because the separator
 * line in front of them is made from its fields; after that each chunk is converted as it comes.
 * State kept between calls lets a line start, a run of ">" or a CR LF be split across chunks at
 * any point. finish() must follow the last chunk, since bytes still held come out there.
 */
#include "mailbox/mbox_writer.h"

#include <algorithm>
#include <cstring>

#include "mailbox/address_list.h"
#include "mailbox/mail_date.h"
#include "mailbox/message_text.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr std::string_view kFrom = "From ";
constexpr std::size_t kWriteBlock = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One word on the "From " line: nothing that would split or end it.
bool usable_address(std::string_view a) {
  if (a.empty() || a.size() > 320) return false;
  for (char c : a) {
    // Where char is signed, a byte from 0x80 up would be negative without the cast, and the test
    // would turn away addresses with non-ASCII letters.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> header_field(std::string_view block, std::string_view name) {
  std::optional<std::string> value;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl;
    std::string_view line = block.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? block.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header block
    if (is_blank(line.front())) {
      // The blank that starts a continuation line is kept, so "a" followed by " b" joins as "a b".
      if (value) value->append(line);
      continue;
    }
    // The field asked for ended on the line before, so a later field of the same name is not
    // looked at.
    if (value) break;
    if (line.size() <= name.size() || !starts_with_ignore_case(line, name)) continue;
    std::size_t colon = name.size();
    while (colon < line.size() && is_blank(line[colon])) ++colon;  // "Name :" of old mailers
    // A matching start is not enough: for "From", the line "From-X: a" has "-" where the colon
    // must be and is passed over.
    if (colon < line.size() && line[colon] == ':') value = std::string(line.substr(colon + 1));
  }
  if (value) *value = std::string(trim_blanks(*value));
  return value;
}

std::string mbox_from_line(std::string_view header_block, std::int64_t retrieved_at) {
  std::string address;
  // "<>" leaves an empty address after mail_address_of(), and the "<" in the raw value tells it
  // from a field without text, which falls through to From as an unusable address does.
  if (auto path = header_field(header_block, "Return-Path")) {
    std::string a = *path;
    mail_address_of(a);
    if (usable_address(a)) address = a;
    else if (a.empty() && path->find('<') != std::string::npos) address = "MAILER-DAEMON";
  }
  if (address.empty()) {
    if (auto from = header_field(header_block, "From")) {
      std::vector<std::string> list = recipient_addresses(*from);
      if (!list.empty() && usable_address(list.front())) address = list.front();
    }
  }
  if (address.empty()) address = "MAILER-DAEMON";
  std::int64_t when = retrieved_at;
  if (auto date = header_field(header_block, "Date")) {
    if (auto parsed = parse_mail_date(*date)) when = *parsed;
  }
  return "From " + address + " " + asctime_utc(when);
}

void MboxFormatter::feed(std::string_view chunk, std::string& out) {
  if (!in_header_) {
    convert(chunk, out);
    return;
  }
  head_.append(chunk);
  // Look for the empty line that ends the header block, line by line from
  // where the last look stopped.
  for (;;) {
    std::size_t nl = head_.find('\n', head_scan_);
    if (nl == std::string::npos) break;
    std::size_t length = nl - head_scan_;
    if (length == 0 || (length == 1 && head_[head_scan_] == '\r')) {
      end_header(nl + 1, false, out);
      return;
    }
    // The mark moves past whole lines only, so "\r" at the end of one chunk and "\n" at the start
    // of the next are still seen as the empty line.
    head_scan_ = nl + 1;
  }
  if (head_.size() >= header_limit_) end_header(head_.size(), true, out);
}

void MboxFormatter::end_header(std::size_t header_end, bool at_limit, std::string& out) {
  // Past the limit only the whole lines within it count, however the text
  // was chunked.
  std::string_view block = std::string_view(head_).substr(0, header_end);
  // With a limit of 10 and the text "A: 1\nB: 23456\n", the last LF within ten bytes is at index
  // 4, so the block becomes "A: 1\n" and the cut line does not count.
  if (at_limit || block.size() > header_limit_) {
    std::size_t within = std::min(block.size(), header_limit_);
    std::size_t nl = within == 0 ? std::string_view::npos : block.rfind('\n', within - 1);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(0, nl + 1);
  }
  out.append(mbox_from_line(block, retrieved_at_));
  out.push_back('\n');
  in_header_ = false;
  // All of head_ goes through convert(), not just the block, so header lines get the same escapes
  // and line ends as the body and nothing past the limit is lost.
  std::string held;
  held.swap(head_);
  convert(held, out);
}

// quotes_ and matched_ stand for bytes already taken from the input but not yet written; this
// writes them and starts the count anew.
void MboxFormatter::flush_prefix(std::string& out) {
  out.append(quotes_, '>');
  out.append(kFrom.substr(0, matched_));
  quotes_ = 0;
  matched_ = 0;
}

void MboxFormatter::convert(std::string_view data, std::string& out) {
  const std::size_t before = out.size();
  const char* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  // The CR left out of the last chunk belongs in front of this chunk's bytes, so it is settled
  // first. An empty chunk decides nothing and leaves it pending.
  if (cr_pending_ && n > 0) {
    cr_pending_ = false;
    if (p[0] == '\n') {
      out.push_back('\n');
      at_line_start_ = true;
      i = 1;
    } else {
      out.push_back('\r');  // a bare CR stays as it is
    }
  }
  while (i < n) {
    if (at_line_start_) {
      char c = p[i];
      // In ">From x" one ">" is counted and "From " matched, so ">" and then ">From " are written.
      // In ">Frost" the match breaks at "s": ">Fro" goes out unchanged and "s" is read as line
      // text.
      if (matched_ == 0 && c == '>') {
        ++quotes_;
        ++i;
        continue;
      }
      if (c == kFrom[matched_]) {
        ++i;
        if (++matched_ == kFrom.size()) {
          out.push_back('>');
          flush_prefix(out);
          at_line_start_ = false;
        }
        continue;
      }
      flush_prefix(out);
      at_line_start_ = false;  // the byte is looked at again as line text
    }
    bool line_ended = false;
    i += append_local_line(out, {p + i, n - i}, cr_pending_, line_ended);
    at_line_start_ = line_ended;
  }
  // When the whole chunk was held back, the end of `out` says nothing new, so the flag keeps its
  // value.
  if (out.size() > before) ends_with_lf_ = out.back() == '\n';
}

void MboxFormatter::finish(std::string& out) {
  if (in_header_) end_header(head_.size(), false, out);
  const std::size_t before = out.size();
  if (cr_pending_) {
    out.push_back('\r');
    cr_pending_ = false;
  }
  // A message can end inside a possible "From ", as in ">Fro"; those bytes are only counted so far
  // and would be lost without this.
  if (at_line_start_) flush_prefix(out);
  if (out.size() > before) ends_with_lf_ = out.back() == '\n';
  if (!ends_with_lf_) out.push_back('\n');
  out.push_back('\n');
  // Ready for the next message.
  in_header_ = true;
  head_.clear();
  head_scan_ = 0;
  at_line_start_ = true;
  ends_with_lf_ = true;
}

bool MboxWriter::write(std::string_view chunk) {
  format_.feed(chunk, out_);
  // True here does not cover the bytes still in out_: they reach the sink with a later block or in
  // finish().
  if (out_.size() < kWriteBlock) return sink_.ok();
  bool ok = sink_.write(out_);
  out_.clear();
  return ok;
}

bool MboxWriter::finish() {
  format_.finish(out_);
  bool ok = sink_.write(out_);
  out_.clear();
  return ok;
}

}  // namespace brimlet
