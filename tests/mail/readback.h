#pragma once
// Reads mail files back with Python's mailbox and email packages
// (mail_readback.py) for a test to compare with what it wrote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace brimlet::test {

// Runs the helper; its results are files in `out`. False (a test failure
// reported) when python3 fails.
inline bool run_readback(const std::string& kind, const std::string& path, const std::string& out) {
  RunOptions options;
  options.limit_ms = 60000;
  RunResult r = run_program("/usr/bin/python3",
                            {std::string(BRIMLET_SOURCE_DIR) + "/tests/mail/mail_readback.py", kind, path, out},
                            options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 && file_exists(out + "/count");
}

// The messages found by "mbox" or "maildir", in order; `extra` ("from" or
// "subdir") receives the second file of each.
inline std::vector<std::string> readback_messages(const std::string& kind, const std::string& path,
                                                  const std::string& out, std::vector<std::string>* extra) {
  std::vector<std::string> messages;
  if (!run_readback(kind, path, out)) return messages;
  int count = std::stoi(read_file(out + "/count"));
  for (int n = 1; n <= count; ++n) {
    messages.push_back(read_file(out + "/" + std::to_string(n) + ".msg"));
    if (extra) extra->push_back(read_file(out + "/" + std::to_string(n) + (kind == "mbox" ? ".from" : ".subdir")));
  }
  return messages;
}

}  // namespace brimlet::test
