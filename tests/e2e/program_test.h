#pragma once
// A test of the real program (its waits scaled) in a scratch directory of
// its own, against scripted peers or real servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/peer.h"

namespace brimlet::test {

class ProgramTest : public ::testing::Test {
 protected:
  // The program with `args`, its environment `env` and then `extra_env`,
  // standard input `input`.
  RunResult run(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), "--time-scale=0.02");
    RunOptions options;
    options.cwd = dir.path();
    options.env = env;
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    options.input = input;
    options.limit_ms = 20000;
    return run_program(program, args, options);
  }
  // The peer's script played through, and nothing against it.
  static void expect_clean(Peer& peer) {
    peer.finish();
    for (const auto& e : peer.errors()) ADD_FAILURE() << "server: " << e;
  }

  ScratchDir dir;
  std::string program = dir.install_program(true);
  std::vector<std::string> env;
  std::string input;
};

}  // namespace brimlet::test
