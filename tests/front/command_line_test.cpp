#include "front/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet {
namespace {

CommandRecord blank() { return CommandRecord{}; }

std::string command_line(CommandRecord& r, std::vector<std::string> pairs) {
  std::vector<std::string> args = {"brimlet", "ftp", "get"};
  args.insert(args.end(), pairs.begin(), pairs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return apply_command_line_pairs(r, static_cast<int>(argv.size()), argv.data()).message;
}

TEST(Keywords, CommandLinePairsInBothSpellings) {
  CommandRecord r = blank();
  EXPECT_EQ(command_line(r, {"HOST( example )", "PORT(990", "user=anna", "HF=pub/a(1).txt",
                             "Lf= local=x.txt ", "SITE=chmod 644 (x)", "pw=a=b"}),
            "");
  EXPECT_EQ(r.host, "example");
  EXPECT_EQ(r.port, 990);
  EXPECT_EQ(r.userid, "anna");
  EXPECT_EQ(r.host_file, "pub/a(1).txt");  // the value runs to the end, ")" included
  EXPECT_EQ(r.local_file, "local=x.txt");
  EXPECT_EQ(r.site_command, "chmod 644 (x)");
  EXPECT_EQ(r.password, "a=b");
  // "(" before "=" is the parenthesised form, whose value may hold "=".
  EXPECT_EQ(command_line(r, {"SITE(chmod a=r)"}), "");
  EXPECT_EQ(r.site_command, "chmod a=r");

  struct {
    const char* argument;
    const char* message;
  } refused[] = {
      {"nothing", "Keyword nothing is not valid."},
      {"hostfile", "Keyword hostfile is not valid. Did you mean HOSTFILE?"},
      {"hf(x)y)", "Argument hf(x)y) is not valid: nothing may follow its \")\" (write hf=value for "
                  "a value with parentheses)."},
      {"PW(s3cret)x", "Argument PW(********)... is not valid: nothing may follow its \")\" (write PW=value "
                      "for a value with parentheses)."},
      {" HOST(x)", "Keyword  HOST is not valid. Did you mean HOST?"},
      {"=x", "Keyword =x is not valid."},
      {"(x)", "Keyword (x) is not valid."},
      {"LOCALFLIE=t2.txt", "Keyword LOCALFLIE is not valid. Did you mean LOCALFILE?"},
  };
  for (const auto& c : refused) {
    CommandRecord fresh = blank();
    EXPECT_EQ(command_line(fresh, {"host=h", c.argument, "lf=later"}), c.message) << c.argument;
    EXPECT_TRUE(fresh.local_file.empty()) << c.argument << ": nothing after a refusal applies";
  }
}

}  // namespace
}  // namespace brimlet
