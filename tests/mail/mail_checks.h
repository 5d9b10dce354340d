#pragma once
// Checks shared by the mail tests.

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace brimlet::test {

// A sent message without the Date and Message-ID lines every message gets,
// after checking that both are there, one after the other, in their RFC
// 5322 forms: what is left compares with what the user wrote.
inline std::string without_added_headers(const std::string& message) {
  static const std::regex added(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-3]?[0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "2[0-9]{3} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [-+][0-9]{4}\r\n"
      "Message-ID: <[0-9]+\\.[0-9]+\\.[0-9a-f]+@[-A-Za-z0-9.]+>\r\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(message, m, added)) << "no Date and Message-ID in:\n" << message;
  if (m.empty()) return message;
  return message.substr(0, static_cast<std::size_t>(m.position(0))) + "\r\n" +
         message.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
}

}  // namespace brimlet::test
