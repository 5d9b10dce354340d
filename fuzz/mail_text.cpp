// Mail addresses and the folded To: header of a recipient file.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mailbox/message_text.h"
#include "smtp/outgoing_message.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// The address rule, step by step: a "(...)" comment out, then the text
// inside "<...>", then trimmed.
std::string model_address(std::string t) {
  std::size_t open = t.find('(');
  if (open != std::string::npos) {
    std::size_t close = t.find(')', open + 1);
    t = t.substr(0, open) + (close == std::string::npos ? std::string() : t.substr(close + 1));
  }
  std::size_t lt = t.find('<');
  if (lt != std::string::npos) {
    std::size_t gt = t.find('>', lt + 1);
    t = t.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  }
  // Blanks, tabs and line ends (CR as well as LF) at both ends.
  const std::size_t b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string text = in.ConsumeRandomLengthString(200);
  std::string address = text;
  mail_address_of(address);
  FUZZ_CHECK(address == model_address(text), "the bare address");
  if (!has_line_break(text)) FUZZ_CHECK(!has_line_break(address), "no line break appears");

  // SMTP transparency: any text lines, stuffed for the wire and followed by
  // the end line, read back by the receiver's rule, are the lines again.
  {
    std::string wire;
    std::vector<std::string> lines;
    std::string t = text;
    std::size_t pos = 0;
    while (pos <= t.size()) {
      std::size_t nl = t.find_first_of("\r\n", pos);
      lines.push_back(t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    for (const std::string& l : lines) append_data_line(wire, l);
    wire += ".\r\n";
    std::vector<std::string> back;
    std::size_t at = 0;
    for (;;) {
      std::size_t end = wire.find("\r\n", at);
      FUZZ_CHECK(end != std::string::npos, "every wire line ends with CR LF");
      std::string l = wire.substr(at, end - at);
      at = end + 2;
      if (l == ".") break;
      if (!l.empty() && l[0] == '.') l.erase(0, 1);
      back.push_back(l);
    }
    FUZZ_CHECK(at == wire.size(), "the end line comes only at the end");
    FUZZ_CHECK(back == lines, "the receiver reads the lines as written");
  }

  std::vector<std::string> recipients;
  while (in.remaining_bytes() > 0 && recipients.size() < 20) {
    std::string r = in.ConsumeRandomLengthString(100);
    std::erase(r, '\n');
    std::erase(r, '\r');
    std::erase(r, ',');
    recipients.push_back(r);
  }
  const std::vector<std::string> lines = folded_to_header(recipients);
  if (recipients.empty()) {
    FUZZ_CHECK(lines.empty(), "no recipient, no To: header");
    return 0;
  }
  // Unfolded, the lines give back every recipient in order.
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    FUZZ_CHECK(!has_line_break(l), "a header line holds no line break");
    std::string body;
    if (i == 0) {
      FUZZ_CHECK(l.rfind("To: ", 0) == 0, "the first line begins with To:");
      body = l.substr(4);
    } else {
      FUZZ_CHECK(l.rfind("        ", 0) == 0, "a continuation begins with eight blanks");
      body = l.substr(8);
      joined += ", ";
    }
    if (i + 1 < lines.size()) {
      FUZZ_CHECK(!body.empty() && body.back() == ',', "a folded line ends with a comma");
      body.pop_back();
    }
    joined += body;
  }
  std::string want;
  for (std::size_t i = 0; i < recipients.size(); ++i) want += (i ? ", " : "") + recipients[i];
  FUZZ_CHECK(joined == want, "folding keeps every recipient, in order");
  // A line holds more than one recipient only while it stays within 72
  // characters (its folding comma aside). Recipients hold no "," here, so
  // each ", " separates two of them.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (i + 1 < lines.size()) l.remove_suffix(1);
    if (l.find(", ") != std::string_view::npos) FUZZ_CHECK(l.size() <= 72, "a shared line stays within 72");
  }
  return 0;
}
