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

}  // namespace
}  // namespace brimlet
