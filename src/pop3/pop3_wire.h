#pragma once
// What the POP3 client reads out of the server's replies (counts, sizes,
// capabilities) and which messages a command works on. A server's numbers
// are checked before anything is done with them: a count no mailbox can
// hold is refused, never acted upon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exit_code.h"

namespace brimlet {

// The mailbox commands after the logon: the name messages give each, the
// word that goes on the wire (in the case servers have always been sent it),
// and the code a refusal of it ends with (CAPA's refusal only says that the
// server names no capabilities).
struct Pop3Command {
  const char* name;
  const char* verb;
  int failure;
};
inline constexpr Pop3Command kPop3Stat{"STAT", "stat", kPop3StatRefused};
inline constexpr Pop3Command kPop3List{"LIST", "LIST", kPop3StatRefused};
inline constexpr Pop3Command kPop3Uidl{"UIDL", "UIDL", kPop3StatRefused};
inline constexpr Pop3Command kPop3Capa{"CAPA", "CAPA", 1};
inline constexpr Pop3Command kPop3Retr{"RETR", "RETR", kPop3RetrRefused};
inline constexpr Pop3Command kPop3Top{"TOP", "TOP", kPop3TopRefused};
inline constexpr Pop3Command kPop3Dele{"DELE", "dele", kPop3DeleRefused};

// The reply to STAT, "+OK count size": the count is the decimal number from
// the reply's fifth character on, the size the number after its second
// blank (-1 when there is none). Empty for a count below 0 or above
// 2,147,483,647.
struct StatReply {
  std::int64_t count = 0;
  std::int64_t size = -1;
};
std::optional<StatReply> parse_stat_reply(std::string_view reply);

// One line of a LIST listing ("n size", more text after a blank allowed),
// or the reply to "LIST n" ("+OK n size"). Empty unless the number is 1 to
// 2,147,483,647 and the size a number.
struct ListEntry {
  int number = 0;
  std::int64_t size = 0;
};
std::optional<ListEntry> parse_list_line(std::string_view line);
std::optional<ListEntry> parse_list_reply(std::string_view reply);

// True when a capability line of CAPA names `keyword` (any letter case).
bool pop3_capability(const std::vector<std::string>& lines, std::string_view keyword);

// True for a message number list that names the whole mailbox: empty,
// "all" or "*".
bool names_whole_mailbox(std::string_view list);

// The messages a command works on, one number at a time, in order: every
// message of the mailbox (1 to count, never held as a list, so the memory
// does not grow with what a server announces), or the numbers of a list.
// A listed number beyond the mailbox is passed on too, for the caller to
// report.
class MessageSelection {
 public:
  static MessageSelection whole(int count);
  static MessageSelection listed(std::vector<int> numbers, int count);

  bool next(int& number);
  [[nodiscard]] bool in_mailbox(int number) const { return number >= 1 && number <= count_; }
  // How many numbers there are in all (those beyond the mailbox included).
  [[nodiscard]] std::int64_t size() const;
  [[nodiscard]] int count() const { return count_; }

 private:
  bool whole_ = true;
  int count_ = 0;
  std::int64_t next_ = 1;  // the next of 1..count, or index into numbers_
  std::vector<int> numbers_;
};

}  // namespace brimlet
