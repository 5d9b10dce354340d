// DELIVER's "%F": whatever header lines a server sends, the sender taken
// from them is empty or a plain address, and on the agent's command line it
// stays one word, never an option, never shell syntax of its own.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "pop3/delivery.h"

using namespace brimlet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string headers = in.ConsumeRemainingBytesAsString();
  const std::string sender = envelope_sender(headers);
  if (sender.empty()) return 0;
  FUZZ_CHECK(sender.size() <= 254, "at most 254 octets");
  FUZZ_CHECK(sender.front() != '-', "never an option");
  for (char c : sender) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string("@.+_=%/-").find(c) != std::string::npos;
    FUZZ_CHECK(plain, "letters, digits and @.+_=%/- only");
  }
  const auto words = delivery_argv("agent -f %F", sender);
  FUZZ_CHECK(words.size() == 3 && words[2] == sender, "one word, as it is");
  const auto shell = delivery_argv("agent -f %F | tee", sender);
  FUZZ_CHECK(shell.size() == 3 && shell[2] == "agent -f '" + sender + "' | tee", "in single quotes");
  return 0;
}
