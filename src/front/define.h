#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// DEFINE: stores one default, password or variable in the profile. Element
// 2 of the vector is the subcommand, elements 3 and 4 its arguments; with no
// subcommand it prints the profile's path. 0, 5 for missing or unusable
// arguments, 10 for an unknown subcommand, 30 when the profile could not be
// written.
int run_define(int argc, char** argv);

// DEFINE's subcommands, each with its synonyms.
std::vector<std::vector<std::string_view>> define_subcommands();

// The mail user entry ("DefaultPOP3Userid") for a user id and its scrambled
// password. A user id without "@" is written "userid@password", split at the
// first "@" when read, as always; any other (an address, an empty one) is
// written "@userid@password" with "%" and "@" in it written "%25" and "%40",
// so it reads back whatever the user id and password hold.
std::string mail_user_entry(std::string_view userid, std::string_view scrambled_password);
// Splits an entry of either form; false when it holds no "@".
bool split_mail_user_entry(std::string_view entry, std::string& userid,
                           std::string& scrambled_password);

}  // namespace brimlet
