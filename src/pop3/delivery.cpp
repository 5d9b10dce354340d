/*
 * Spools one mail message to a temporary file, then runs a delivery command on it and turns the
 * outcome into delivered, deferred or failed. The calls go begin, write, deliver: write converts
 * line ends, keeps a bounded copy of the header and notes a failed write in ok_, after which
 * nothing more is written and no command runs. deliver takes the sender from that header copy and
 * puts it into the command's words.
 */
#include "pop3/delivery.h"

#include <unistd.h>

#include <cerrno>

#include "mailbox/message_text.h"
#include "platform/command_runner.h"
#include "platform/file_io.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr int kTempFail = 75;  // EX_TEMPFAIL of sysexits.h
// The header lines looked at for the sender.
constexpr std::size_t kHeaderBound = 64 * 1024;

// A plain address: letters, digits and "@.+_=%/-", no leading "-" an agent
// would read as an option. Rarer characters of addresses ("$", "`", "!",
// quotes, blanks) mean something to shells and agents: such a sender is
// not passed on.
bool plain_address(std::string_view a) {
  if (a.empty() || a.size() > 254 || a.front() == '-' || a.find('@') == std::string_view::npos) return false;
  for (char c : a) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("@.+_=%/-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The value of the first header `name` of the header lines (unfolded).
std::string header_value(std::string_view lines, std::string_view name) {
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(at, end - at);
    if (line.size() > name.size() && line[name.size()] == ':' && equals_ignore_case(line.substr(0, name.size()), name)) {
      std::string value(line.substr(name.size() + 1));
      // Continuation lines belong to it.
      for (std::size_t next = end + 1; next < lines.size() && (lines[next] == ' ' || lines[next] == '\t');) {
        std::size_t e = lines.find('\n', next);
        if (e == std::string_view::npos) e = lines.size();
        // The leading blank of the continuation stays as the separator: "From: a" followed by the
        // line " b" gives " a b".
        value.append(lines.substr(next, e - next));
        next = e + 1;
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

// Inside single quotes a shell has no escape, so a quote closes the quoting, adds an escaped quote
// and reopens it: a'b becomes 'a'\''b'. Empty text gives '', which still counts as a word.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

void replace_sender(std::string& word, const std::string& sender) {
  // The search resumes after the inserted text: "%" passes plain_address, so a sender may itself
  // hold "%F", and scanning it again would never end.
  for (std::size_t at = word.find("%F"); at != std::string::npos; at = word.find("%F", at + sender.size())) {
    word.replace(at, 2, sender);
  }
}

}  // namespace

std::vector<std::string> delivery_argv(const std::string& command, const std::string& sender) {
  std::vector<std::string> words = command_argv(command);
  if (words.size() == 3 && words[0] == "/bin/sh" && words[1] == "-c") {
    replace_sender(words[2], single_quoted(sender));
    return words;
  }
  for (auto& w : words) replace_sender(w, sender);
  return words;
}

std::string envelope_sender(std::string_view header_lines) {
  // The first header with a value decides: a Return-Path whose address is refused gives "", and
  // From is not tried.
  for (std::string_view name : {"Return-Path", "From"}) {
    std::string value = header_value(header_lines, name);
    if (value.empty()) continue;
    for (char& c : value)
      if (c == '\r') c = ' ';
    mail_address_of(value);
    return plain_address(value) ? value : std::string();
  }
  return {};
}

int DeliveryMessage::begin() {
  file_ = TempFile::create_private("brimlet-deliver");
  header_.clear();
  header_done_ = false;
  cr_ = false;
  ok_ = file_.valid();
  return ok_ ? 0 : EIO;
}

bool DeliveryMessage::write(std::string_view text) {
  if (!ok_) return false;
  // CR LF becomes LF, as local mailers hand mail over.
  out_.clear();
  for (char c : text) {
    // A CR is held back until the next byte, even across calls, and written only if that byte is
    // not LF: "a CR CR LF" comes out as "a CR LF".
    if (cr_ && c != '\n') out_.push_back('\r');
    cr_ = c == '\r';
    if (!cr_) out_.push_back(c);
  }
  if (!header_done_) {
    // This cannot wrap, since the append below never takes header_ past the bound; with 65000
    // bytes held, 536 more fit.
    const std::size_t room = kHeaderBound - header_.size();
    header_.append(out_, 0, out_.size() < room ? out_.size() : room);
    // The whole copy is searched, not just the new piece, so a blank line split between two calls
    // is found.
    const std::size_t blank = header_.find("\n\n");
    if (blank != std::string::npos || header_.rfind("\n", 0) == 0) {
      header_.resize(blank == std::string::npos ? 0 : blank + 1);
      header_done_ = true;
    } else if (header_.size() >= kHeaderBound) {
      header_done_ = true;
    }
  }
  ok_ = write_fully(file_.fd(), out_.data(), out_.size()) == 0;
  return ok_;
}

DeliveryResult DeliveryMessage::deliver(const std::string& command, int time_ms) {
  DeliveryResult result;
  // A message that ends in CR still has that byte held back by write.
  if (cr_ && ok_) ok_ = write_fully(file_.fd(), "\r", 1) == 0;
  cr_ = false;
  if (!ok_) {
    result.why = "could not be given the message (its work file could not be written)";
    file_.remove();
    return result;
  }
  ::lseek(file_.fd(), 0, SEEK_SET);
  // The rewind has to come first: the writes left the offset at the end, where the agent would
  // find no input.
  const ProcessOutcome out = run_with_input(delivery_argv(command, envelope_sender(header_)), file_.fd(), time_ms);
  // The spooled copy goes whatever the outcome, so another try needs begin and write again.
  file_.remove();
  switch (out.status) {
    case ProcessOutcome::Status::exited:
      if (out.code == 0) result.status = DeliveryResult::Status::delivered;
      else if (out.code == kTempFail) result.status = DeliveryResult::Status::deferred;
      else result.why = "exited with status " + std::to_string(out.code);
      break;
    case ProcessOutcome::Status::signalled:
      result.why = "was ended by signal " + std::to_string(out.code);
      break;
    case ProcessOutcome::Status::timed_out:
      result.why = "did not finish in time";
      break;
    case ProcessOutcome::Status::not_started:
      result.why = out.detail;
      break;
  }
  return result;
}

}  // namespace brimlet
