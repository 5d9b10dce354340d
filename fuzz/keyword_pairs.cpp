// KEYWORD(value) pairs, both splitting rules: command-line elements
// (apply_command_line_pairs) and control-file text (parse_keyword_pairs).
//
// Free-form inputs check the record's invariants. Built inputs, pairs of
// real keywords in any letter case with arbitrary values, check the split
// itself: the record must equal the one made by applying the intended pairs
// one by one.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <utility>
#include <vector>

#include "core/keywords.h"
#include "front/command_line.h"
#include "fuzz_support.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

const char* const kWords[] = {
    "USERID", "U", "PASSWORD", "PW", "HOST", "HOSTFILE", "SF", "LOCALFILE", "TF", "CONTROLFILE",
    "HOSTDIRECTORY", "HD", "LOCALDIRECTORY", "LD", "PORT", "SITECOMMAND", "TYPE", "MODE",
    "MESSAGEFILE", "MF", "FROM", "TO", "SUBJECT", "SUB", "SMTPSERVER", "NOTETEXT", "SINCE",
    "TIMEDIF", "MESSAGENUMBERS", "HEADERS", "DELETE", "REPLACE", "SEPARATOR", "CASE", "PROXYHOST",
    "PROXYPORT", "PAUSE", "PROXYIGNOREFILE", "CHANGEDIR", "CHANGEDIRECTORY", "NOSUCH"};

std::string any_case(FuzzedDataProvider& in, std::string word) {
  for (char& c : word)
    if (in.ConsumeBool()) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return word;
}

CommandRecord start_record(FuzzedDataProvider& in) {
  CommandRecord r = zero_record();
  // Flags a command line may already have set; a record cannot clear them.
  r.headers = in.ConsumeBool();
  r.delete_after = in.ConsumeBool();
  r.replace = in.ConsumeBool();
  return r;
}

void free_control_text(FuzzedDataProvider& in) {
  CommandRecord before = start_record(in);
  CommandRecord r = before;
  std::string text = in.ConsumeRemainingBytesAsString();
  parse_keyword_pairs(text, r);
  check_keyword_effects(before, r);
  check_paths_normalised(r);
}

void free_command_line(FuzzedDataProvider& in) {
  CommandRecord before = start_record(in);
  std::vector<std::string> elements = {"brimlet", "ftp", "get"};
  while (in.remaining_bytes() > 0) {
    std::string e = in.ConsumeRandomLengthString(600);
    elements.push_back(e.c_str());  // an argument holds no NUL
  }
  std::vector<char*> argv;
  for (std::string& e : elements) argv.push_back(e.data());
  CommandRecord r = before;
  apply_command_line_pairs(r, static_cast<int>(argv.size()), argv.data());
  check_keyword_effects(before, r);
}

// The value part of a built pair: anything but ")" (and NUL, which ends a
// text field and an argument).
std::string pair_value(FuzzedDataProvider& in, bool allow_blank) {
  std::string v = in.ConsumeRandomLengthString(560);
  std::string out;
  for (char c : v)
    if (c != ')' && c != '\0' && (allow_blank || c != ' ')) out += c;
  return out;
}

// The intended pairs applied one by one up to the first refusal, as the
// parsers do.
CommandRecord applied(const CommandRecord& before,
                      std::vector<std::pair<std::string, std::string>>& pairs, std::size_t stop) {
  CommandRecord want = before;
  for (std::size_t i = 0; i < pairs.size() && i < stop; ++i)
    if (apply_keyword(want, pairs[i].first, pairs[i].second)) break;
  return want;
}

void built_control_text(FuzzedDataProvider& in) {
  CommandRecord before = start_record(in);
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;
  int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    std::string word = any_case(in, in.PickValueInArray(kWords));
    // Blanks before the keyword, tabs around it (trimmed away).
    text += std::string(in.ConsumeIntegralInRange<std::size_t>(0, 2), ' ');
    std::string lead(in.ConsumeIntegralInRange<std::size_t>(0, 1), '\t');
    std::string tail(in.ConsumeIntegralInRange<std::size_t>(0, 1), '\t');
    text += lead + word + tail + "(";
    const bool last = i == count - 1;
    // Only the last pair may go without ")": its value then ends at a blank.
    const bool unclosed = last && in.ConsumeBool();
    std::string value = pair_value(in, !unclosed);
    text += value;
    if (!unclosed) text += ")";
    pairs.emplace_back(word, value);
  }
  std::string parsed_text = text;
  CommandRecord got = before;
  parse_keyword_pairs(parsed_text, got);
  check_keyword_effects(before, got);
  check_paths_normalised(got);

  CommandRecord want = applied(before, pairs, pairs.size());
  normalise_record_paths(want);
  FUZZ_CHECK(same_record(got, want), "control-file text applies exactly its pairs, up to a refusal");
}

void built_command_line(FuzzedDataProvider& in) {
  CommandRecord before = start_record(in);
  std::vector<std::string> elements = {"brimlet", "ftp", "get"};
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t refused_at = std::string::npos;  // the first element that is no pair
  int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    const int kind = in.ConsumeIntegralInRange(0, 4);
    if (kind == 0) {  // neither "(" nor "=": refused
      std::string e = in.ConsumeRandomLengthString(40);
      std::string clean_text;
      for (char c : e)
        if (c != '(' && c != '=' && c != '\0') clean_text += c;
      elements.push_back(clean_text);
      if (refused_at == std::string::npos) refused_at = pairs.size();
      pairs.emplace_back("", "");
      continue;
    }
    std::string word = any_case(in, in.PickValueInArray(kWords));
    // Blanks are not trimmed off a command-line keyword: " HOST" is unknown.
    if (kind == 3) word = " " + word;
    if (kind == 4) {  // KEY=value: the value runs to the end, "(" and ")" included
      std::string value = in.ConsumeRandomLengthString(560).c_str();
      elements.push_back(word + "=" + value);
      pairs.emplace_back(word, trimmed(value));
      continue;
    }
    std::string value = pair_value(in, true);
    std::string element = word + "(" + value;
    if (in.ConsumeBool()) {
      element += ")";
      // Text after the ")" is refused rather than dropped.
      std::string tail = in.ConsumeRandomLengthString(20).c_str();
      element += tail;
      if (!tail.empty() && refused_at == std::string::npos) refused_at = pairs.size();
    }
    elements.push_back(element);
    pairs.emplace_back(word, trimmed(value));
  }
  std::vector<char*> argv;
  for (std::string& e : elements) argv.push_back(e.data());
  CommandRecord got = before;
  Refusal refusal = apply_command_line_pairs(got, static_cast<int>(argv.size()), argv.data());
  check_keyword_effects(before, got);
  if (refused_at != std::string::npos) FUZZ_CHECK(static_cast<bool>(refusal), "a non-pair is refused");

  CommandRecord want = applied(before, pairs, refused_at);
  FUZZ_CHECK(same_record(got, want), "each argument applies exactly its pair, up to a refusal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  use_fuzz_profile();
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: free_control_text(in); break;
    case 1: free_command_line(in); break;
    case 2: built_control_text(in); break;
    default: built_command_line(in); break;
  }
  return 0;
}
