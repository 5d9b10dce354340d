#pragma once
// The service extensions an SMTP server offers in its reply to EHLO (RFC
// 5321 section 4.1.1.1): every line after the first names one keyword,
// with its parameters after blanks ("250-AUTH PLAIN LOGIN"; the old form
// "250-AUTH=LOGIN" is read the same way).

#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// The words of one reply line after its code and separator, upper-cased.
std::vector<std::string> capability_words(std::string_view line);

class SmtpCapabilities {
 public:
  SmtpCapabilities() = default;
  // All the lines of the EHLO reply, the greeting line first.
  explicit SmtpCapabilities(const std::vector<std::string>& reply_lines);

  // True when `keyword` (upper case) is offered, with `parameter` among its
  // parameters when one is given.
  [[nodiscard]] bool offers(std::string_view keyword, std::string_view parameter = {}) const;
  // The first parameter of `keyword` (upper case), "" when it has none or
  // is not offered.
  [[nodiscard]] std::string parameter(std::string_view keyword) const;

 private:
  std::vector<std::vector<std::string>> lines_;
};

}  // namespace brimlet
