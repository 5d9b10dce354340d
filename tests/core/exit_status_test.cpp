#include "core/exit_status.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

TEST(ExitStatus, NoFailureExitsZero) {
  struct {
    int result;
    bool count;
    int status;
  } cases[] = {{0, false, 0},   {5, false, 5},     {404, false, 148}, {512, false, 255}, {256, false, 255},
               {-2, true, 254}, {-256, true, 255}, {3, true, 3},      {300, true, 255},  {256, true, 255},
               {-50, true, 206}};
  for (const auto& c : cases) EXPECT_EQ(exit_status(c.result, c.count), c.status) << c.result;
}

// A count's command exits with its count, its failures with 256 minus the
// code; any other command with its code, whatever it counted.
TEST(ExitStatus, ResultOfACountsCommand) {
  struct {
    Result result;
    bool count;
    int status;
  } cases[] = {{{kSuccess, 3}, true, 3},       {{kSuccess, 0}, true, 0},         {{kSuccess, 300}, true, 255},
               {{kPromptLeft, 7}, true, 254},  {{kNoConnection, 0}, true, 206},  {{kPop3UserRefused}, true, 76},
               {{kSuccess, 3}, false, 0},      {{kFtpUserRefused, 2}, false, 70}, {{512}, false, 255}};
  for (const auto& c : cases) EXPECT_EQ(exit_status(c.result, c.count), c.status) << c.result.code;
}

}  // namespace
}  // namespace brimlet
