// The job file's first line: command(...) and subcommand(...) words.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "app/entry.h"
#include "fuzz_support.h"
#include "support/text_utils.h"

using namespace brimlet;
using namespace brimlet::fuzz;

namespace {

constexpr std::size_t kWordLimit = 99;

// The starting values let a caller see whether read_job_file set a word: one it leaves alone keeps
// its "unchanged-" text.
struct Words {
  std::string command = "unchanged-c";
  std::string subcommand = "unchanged-s";
};

Words read_words(std::string_view content) {
  const std::string path = scratch_file("job.txt");
  write_whole(path, content);
  Words w;
  read_job_file(path, w.command, w.subcommand);
  return w;
}

void check_word(const std::string& word) {
  if (word.rfind("unchanged-", 0) == 0) return;
  FUZZ_CHECK(word.size() <= kWordLimit, "a word holds at most 99 characters");
  // Only the front is tested, because a cut at 99 characters can end a word on a blank from its
  // middle.
  FUZZ_CHECK(word.empty() || !is_trim_char(word.front()), "a word is trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    std::string content = in.ConsumeRemainingBytesAsString();
    Words w = read_words(content);
    check_word(w.command);
    check_word(w.subcommand);
    // Only the first line counts.
    std::size_t lf = content.find('\n');
    if (lf != std::string::npos) {
      // The second read keeps the first line and swaps the rest for other words, so a reader that
      // went on past the LF could pick up "later" and differ.
      Words first = read_words(content.substr(0, lf) + "\ncommand(later) sub(later)\n");
      FUZZ_CHECK(first.command == w.command && first.subcommand == w.subcommand,
                 "lines after the first are not read");
    }
    return 0;
  }
  // A built line: cmd(value) and sub(value), in either order, any case.
  std::string cmd = clean(in.ConsumeRandomLengthString(300), std::string(")\n\0", 3));
  // A ")" would end the value early and an LF the line. The explicit length 3 keeps the NUL in the
  // set, where a plain literal would stop before it.
  std::string sub = clean(in.ConsumeRandomLengthString(300), std::string(")\n\0", 3));
  const bool swap = in.ConsumeBool();
  const char* ending = in.ConsumeBool() ? "\r\n" : "\n";
  std::string cmd_pair = std::string(in.ConsumeBool() ? "CMD" : "command") + "(" + cmd + ")";
  std::string sub_pair = std::string(in.ConsumeBool() ? "SCMD" : "sub") + "(" + sub + ")";
  std::string line = swap ? sub_pair + " " + cmd_pair : cmd_pair + "  " + sub_pair;
  Words w = read_words(line + ending + in.ConsumeRemainingBytesAsString());
  // Trimming comes before the cut: a blank and 120 letters give the first 99 letters, not 98.
  FUZZ_CHECK(w.command == trimmed(cmd).substr(0, kWordLimit), "command word from cmd(...)");
  FUZZ_CHECK(w.subcommand == trimmed(sub).substr(0, kWordLimit), "subcommand word from sub(...)");
  return 0;
}
