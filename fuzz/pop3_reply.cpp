// The POP3 replies the client acts on and the message numbers it asks for:
// a STAT count is taken only within 0..2,147,483,647 and as written, a LIST
// line only in its exact form, and the numbers a command works on are the
// list's own (or the whole mailbox), each judged against the count.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <string>
#include <vector>

#include "core/message_numbers.h"
#include "fuzz_support.h"
#include "pop3/pop3_wire.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The count as STAT's rule reads it, in unbounded arithmetic: blanks, an
// optional sign, then digits; -1 when it is past what an int holds or
// negative.
long long model_count(const std::string& reply) {
  if (reply.size() <= 4) return 0;
  std::size_t i = 4;
  while (i < reply.size() && (reply[i] == ' ' || (reply[i] >= '\t' && reply[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < reply.size() && (reply[i] == '+' || reply[i] == '-')) negative = reply[i++] == '-';
  long long value = 0;
  for (; i < reply.size() && digit(reply[i]); ++i) {
    value = value * 10 + (reply[i] - '0');
    if (value > INT_MAX) return -1;
  }
  return negative && value > 0 ? -1 : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string reply = in.ConsumeRandomLengthString(100);
  const std::string line = in.ConsumeRandomLengthString(100);
  const int count = in.ConsumeIntegralInRange<int>(0, 5000);
  const std::string list = in.ConsumeRemainingBytesAsString();

  // STAT.
  const long long want = model_count(reply);
  auto stat = parse_stat_reply(reply);
  FUZZ_CHECK(stat.has_value() == (want >= 0), "a count is refused exactly when no int holds it");
  if (stat) {
    FUZZ_CHECK(stat->count == want, "the count as written");
    FUZZ_CHECK(stat->size >= -1, "a size is a number or none");
  }
  const std::string made = "+OK " + std::to_string(count) + " " + std::to_string(count * 7);
  auto exact = parse_stat_reply(made);
  FUZZ_CHECK(exact && exact->count == count && exact->size == count * 7, "a well-formed reply reads back");

  // LIST.
  auto entry = parse_list_line(line);
  if (entry) {
    FUZZ_CHECK(entry->number >= 1 && entry->size >= 0, "a listed message has a number and a size");
    const std::string head = line.substr(0, line.find(' '));
    FUZZ_CHECK(head.find_first_not_of("0123456789") == std::string::npos, "the number is digits only");
    FUZZ_CHECK(std::to_string(entry->number) == head.substr(std::min(head.find_first_not_of('0'), head.size())),
               "the number as written");
  }
  auto reply_entry = parse_list_reply("+OK " + line);
  FUZZ_CHECK(reply_entry.has_value() == entry.has_value(), "LIST n reads its line the same way");

  // The message numbers of a command.
  MessageSelection selection = names_whole_mailbox(list)
                                   ? MessageSelection::whole(count)
                                   : MessageSelection::listed(message_number_list(list, INT_MAX), count);
  const std::vector<int> listed = names_whole_mailbox(list) ? std::vector<int>{} : message_number_list(list, INT_MAX);
  std::int64_t seen = 0;
  int previous = 0;
  for (int n; selection.next(n);) {
    FUZZ_CHECK(n >= 1, "no number below 1 is asked for");
    FUZZ_CHECK(selection.in_mailbox(n) == (n <= count), "a number beyond the count is known as such");
    if (names_whole_mailbox(list)) {
      FUZZ_CHECK(n == previous + 1, "the whole mailbox in order");
    } else {
      FUZZ_CHECK(n == listed[static_cast<std::size_t>(seen)], "the list's numbers in the order written");
    }
    previous = n;
    ++seen;
  }
  FUZZ_CHECK(seen == selection.size(), "as many numbers as the selection says");
  return 0;
}
