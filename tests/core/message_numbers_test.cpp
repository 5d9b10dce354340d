// The MESSAGENUMBERS value: which lists are valid and what they name.
#include <gtest/gtest.h>

#include "core/message_numbers.h"

namespace brimlet {
namespace {

TEST(MailNumbers, ListRules) {
  using V = std::vector<int>;
  EXPECT_EQ(message_number_list("", 3), (V{1, 2, 3}));
  EXPECT_EQ(message_number_list("ALL", 3), (V{1, 2, 3}));
  EXPECT_EQ(message_number_list("*", 2), (V{1, 2}));
  EXPECT_EQ(message_number_list("1,3,5", 5), (V{1, 3, 5}));
  EXPECT_EQ(message_number_list("1 3 5", 5), (V{1, 3, 5}));
  EXPECT_EQ(message_number_list("1, 3, 5", 5), (V{1, 3, 5}));
  EXPECT_EQ(message_number_list("1,3,9", 5), (V{1, 3}));
  EXPECT_EQ(message_number_list("3,1,3,0", 5), (V{3, 1, 3}));
  // Not a list of numbers: none of it names a message.
  for (const char* bad : {"3,1,3,x,0,-2", "1.5", "2abc", "all,2"}) {
    EXPECT_FALSE(message_numbers_valid(bad)) << bad;
    EXPECT_EQ(message_number_list(bad, 5), V{}) << bad;
  }
  for (const char* good : {"", " ALL ", "*", "1, 3 5", "1,,2", "007"})
    EXPECT_TRUE(message_numbers_valid(good)) << good;
  EXPECT_EQ(message_number_list("2", 0), V{});
}

}  // namespace
}  // namespace brimlet
