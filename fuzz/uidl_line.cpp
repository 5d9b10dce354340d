// UIDL lines from a server and the state file of the ids retrieved: a line
// is taken only in its exact form, a listing never holds a number or an id
// twice, and any state file that loads saves and loads again with every id
// it had and every id added.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>
#include <string>

#include "fuzz_support.h"
#include "mailbox/uid_state.h"

using namespace brimlet;
using namespace brimlet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string listing = in.ConsumeRandomLengthString(2000);
  const std::string user = in.ConsumeRandomLengthString(30);
  const std::string account = uid_account(user, in.ConsumeRandomLengthString(30));
  const int count = in.ConsumeIntegralInRange<int>(0, 64);
  const std::string state_text = in.ConsumeRemainingBytesAsString();

  UidlListing lines(count);
  std::set<int> numbers;
  std::set<std::string> uids;
  bool repeated_uid = false;
  std::size_t at = 0;
  // The bound is <= so that an empty listing, or the end after a final LF, is still tried once as
  // an empty line; the break below then ends the loop.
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
      // Leading zeros are allowed but not kept: for "007 ab" the number is 7 and the first other
      // digit is at 2, leaving "7". The min keeps substr within range when no such digit is found.
      FUZZ_CHECK(std::to_string(entry->number) == digits.substr(std::min(digits.find_first_not_of('0'), digits.size())),
                 "the number as written");
    }
    const std::size_t before = lines.size();
    const bool added = lines.add_line(line);
    FUZZ_CHECK(!added || entry.has_value(), "a listing takes only valid lines");
    FUZZ_CHECK(!added || entry->number <= count, "only numbers of the mailbox");
    // An id seen before is no reason to refuse the line here; it only sets repeated_uid, which
    // finish() must report once the listing has ended.
    FUZZ_CHECK(added == (entry && entry->number <= count && !numbers.count(entry->number)),
               "a line is refused only for its form, its number beyond the mailbox or given twice");
    FUZZ_CHECK(lines.size() == before + (added ? 1 : 0), "a refused line adds nothing");
    if (added) {
      numbers.insert(entry->number);
      // Once the flag is set the insert is skipped, which is harmless because uids serves only to
      // find the first repeat.
      repeated_uid = repeated_uid || !uids.insert(entry->uid).second;
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  const bool finished = lines.finish();
  FUZZ_CHECK(finished == !repeated_uid, "a listing is refused when two messages share an id");
  if (!finished) return 0;
  // The set gives each accepted number once, in ascending order; from here on these stand for the
  // messages retrieved.
  std::vector<int> all(numbers.begin(), numbers.end());

  const std::string path = scratch_file(".fuzz.uidl");
  write_whole(path, state_text);
  UidState state;
  // The file holds arbitrary bytes, so a load may refuse it; the checks below apply only to a
  // state that loaded.
  if (state.load(path, account) != 0) return 0;
  const std::size_t held = state.size();
  FUZZ_CHECK(state.save(lines, false, all) == 0, "the state saves");
  UidState again;
  FUZZ_CHECK(again.load(path, account) == 0, "a saved state loads");
  for (int n : all) FUZZ_CHECK(again.contains(*lines.uid_of(n)), "the account's ids come back");
  // The total is a range because listed ids may already be in the state: with 3 held and 2 listed,
  // one of them known, 4 come back, within 3 to 5.
  FUZZ_CHECK(again.size() >= held && again.size() <= held + all.size(), "every id held before comes back");
  FUZZ_CHECK(lines.fresh_numbers(again).empty(), "nothing retrieved is new");
  // Forgetting what the server no longer lists leaves exactly the listing.
  FUZZ_CHECK(again.save(lines, true, {}) == 0, "the state saves again");
  // A fresh object reads the file, so the count shows what was written and not what `again` still
  // has in memory. With an empty listing it must be 0.
  UidState only;
  FUZZ_CHECK(only.load(path, account) == 0 && only.size() == all.size(), "only the listed ids stay");
  return 0;
}
