// The EHLO reply's capability lines: a keyword is offered exactly when a
// line after the first names it as its first word (any letter case, "="
// or blanks ending it), and a parameter only among that line's words.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "smtp/smtp_capabilities.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

// Only ASCII a to z change, by the 32 that separates the two cases ('a' 97 becomes 'A' 65); other
// bytes pass as they are, whatever the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string keyword = upper(in.ConsumeRandomLengthString(12));
  const std::string parameter = upper(in.ConsumeRandomLengthString(12));
  std::vector<std::string> lines;
  while (in.remaining_bytes() > 0 && lines.size() < 50) lines.push_back(in.ConsumeRandomLengthString(80));

  bool offered = false, with_parameter = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> words = capability_words(lines[i]);
    for (const auto& w : words) {
      FUZZ_CHECK(!w.empty(), "no empty word");
      FUZZ_CHECK(w.find_first_of(" =\t") == std::string::npos, "blanks and = end words");
      FUZZ_CHECK(w == upper(w), "words are upper case");
    }
    // Joining the words must give back the line with its first four characters and its separators
    // dropped: "250-auth=plain login" gives AUTH, PLAIN, LOGIN, and both sides read
    // "AUTHPLAINLOGIN". A line of four characters or fewer must give no words.
    std::string joined;
    for (const auto& w : words) joined += w;
    std::string rest = lines[i].size() > 4 ? upper(lines[i].substr(4)) : std::string();
    std::string squeezed;
    for (char c : rest)
      if (c != ' ' && c != '=' && c != '\t') squeezed.push_back(c);
    FUZZ_CHECK(joined == squeezed, "every character of the line after its code is in a word");
    // The first line is skipped only here, after the word checks, so its splitting is still tested
    // though it can offer nothing.
    if (i == 0 || words.empty() || keyword.empty() || words[0] != keyword) continue;
    offered = true;
    // The search starts at 1 because word 0 is the keyword itself. The flag adds up over lines, so
    // a keyword named on two lines has the parameters of both.
    for (std::size_t w = 1; w < words.size(); ++w) with_parameter = with_parameter || words[w] == parameter;
  }
  SmtpCapabilities caps(lines);
  if (!keyword.empty()) {
    FUZZ_CHECK(caps.offers(keyword) == offered, "offered exactly when a later line names it");
    // No word is empty, so an empty parameter could never match in the loop above and is not asked
    // about.
    if (!parameter.empty())
      FUZZ_CHECK(caps.offers(keyword, parameter) == with_parameter, "a parameter only on its keyword's line");
  }
  return 0;
}
