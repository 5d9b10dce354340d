// MESSAGENUMBERS: what is a list of message numbers, and what it names.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/message_numbers.h"
#include "fuzz_support.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

// Works out the validity and the expected numbers separately from the list text, then compares
// them with what the two functions return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int count = in.ConsumeIntegralInRange(0, 50);
  const std::string list = in.ConsumeRemainingBytesAsString();
  const bool valid = message_numbers_valid(list);
  const std::vector<int> numbers = message_number_list(list, count);

  const std::string whole = trimmed(list);
  // An empty or blank list counts as "all".
  const bool every = whole.empty() || equals_ignore_case(whole, "all") || whole == "*";
  // Separators alone, such as ",", are valid too but name no message.
  const bool only_numbers = whole.find_first_not_of("0123456789, \t") == std::string::npos;
  FUZZ_CHECK(valid == (every || only_numbers), "only numbers, commas, blanks and \"all\" are valid");
  if (!valid) {
    FUZZ_CHECK(numbers.empty(), "a list that is not valid names no message");
    return 0;
  }
  if (every) {
    FUZZ_CHECK(numbers.size() == static_cast<std::size_t>(count), "all names every message");
    for (int i = 0; i < count; ++i) FUZZ_CHECK(numbers[static_cast<std::size_t>(i)] == i + 1, "in order");
    return 0;
  }
  // The numbers in the order written, those in 1..count only.
  std::vector<int> want;
  std::size_t i = 0;
  while (i < whole.size()) {
    // Two separators in a row give an empty item, which is skipped: "3,,12 3" with a count of 10
    // yields 3, 3, as 12 is out of range and duplicates stay.
    std::size_t end = whole.find_first_of(", \t", i);
    if (end == std::string::npos) end = whole.size();
    if (end > i) {
      const std::string item = whole.substr(i, end - i);
      // Drops leading zeros: "007" becomes "7". For "00" the search finds nothing, min turns that
      // into the item's length, and the empty result is ignored.
      const std::string digits = item.substr(std::min(item.find_first_not_of('0'), item.size()));
      // The count is at most 50, so three or more digits cannot be in range; skipping them also
      // keeps std::stoi from overflowing.
      if (!digits.empty() && digits.size() <= 2) {
        const int n = std::stoi(digits);
        if (n >= 1 && n <= count) want.push_back(n);
      }
    }
    i = end + 1;
  }
  FUZZ_CHECK(numbers == want, "the numbers written, in their order, within the mailbox");
  return 0;
}
