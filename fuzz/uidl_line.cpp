// UIDL lines from a server and the state file of the ids retrieved: a line
// is taken only in its exact form, a listing never holds a number or an id
// twice, and any state file that loads saves and loads again the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "mail/uid_state.h"

using namespace brimlet;
using namespace brimlet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string listing = in.ConsumeRandomLengthString(2000);
  const std::string user = in.ConsumeRandomLengthString(30);
  const std::string account = uid_account(user, in.ConsumeRandomLengthString(30));
  const std::string state_text = in.ConsumeRemainingBytesAsString();

  UidlListing lines;
  std::size_t at = 0;
  while (at <= listing.size()) {
    std::size_t nl = listing.find('\n', at);
    std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    auto entry = parse_uidl_line(line);
    if (entry) {
      FUZZ_CHECK(entry->number >= 1, "a message number is positive");
      FUZZ_CHECK(!entry->uid.empty() && entry->uid.size() <= 70, "an id of 1 to 70 characters");
      for (char c : entry->uid) FUZZ_CHECK(c >= 0x21 && c <= 0x7e, "an id of printable characters");
      const std::string digits = line.substr(0, line.find(' '));
      FUZZ_CHECK(digits + " " + entry->uid == line, "the line is exactly number, blank, id");
      FUZZ_CHECK(std::to_string(entry->number) == digits.substr(std::min(digits.find_first_not_of('0'), digits.size())),
                 "the number as written");
    }
    const std::size_t before = lines.entries().size();
    const bool added = lines.add_line(line);
    FUZZ_CHECK(!added || entry.has_value(), "a listing takes only valid lines");
    FUZZ_CHECK(lines.entries().size() == before + (added ? 1 : 0), "a refused line adds nothing");
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  for (std::size_t i = 0; i < lines.entries().size(); ++i)
    for (std::size_t j = i + 1; j < lines.entries().size(); ++j)
      FUZZ_CHECK(lines.entries()[i].number != lines.entries()[j].number &&
                     lines.entries()[i].uid != lines.entries()[j].uid,
                 "no number or id twice");

  const std::string path = scratch_file(".fuzz.uidl");
  write_whole(path, state_text);
  UidState state;
  if (state.load(path) != 0) return 0;
  for (const auto& e : lines.entries()) state.add(account, e.uid);
  const std::size_t count = state.size();
  if (state.changed()) FUZZ_CHECK(state.save() == 0, "the state saves");
  UidState again;
  FUZZ_CHECK(again.load(path) == 0, "a saved state loads");
  FUZZ_CHECK(again.size() == count, "every id comes back");
  for (const auto& e : lines.entries()) FUZZ_CHECK(again.contains(account, e.uid), "the account's ids come back");
  FUZZ_CHECK(numbers_to_retrieve(lines.entries(), again, account).empty(), "nothing retrieved is new");
  return 0;
}
