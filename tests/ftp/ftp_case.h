#pragma once
// One scripted-server case of the FTP client: a driver run on a record
// against a script, then its result, messages, the server's view and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/command_record.h"
#include "ftp_script.h"
#include "harness/harness.h"
#include "harness/script_case.h"
#include "net/limits.h"

namespace brimlet {

using test::ScratchDir;
using test::Peer;

using test::kLogon;
using test::kPort;
using test::kTypeI;

using FtpCase = test::ScriptCase;

class FtpCaseTest : public ::testing::TestWithParam<FtpCase> {
 protected:
  void SetUp() override { set_time_scale(0.02); }
  void TearDown() override { set_time_scale(1.0); }
};

inline CommandRecord base_record(const ScratchDir& dir, int port) {
  CommandRecord r {};
  r.host.set("127.0.0.1");
  r.port = port;
  r.userid.set("anon");
  r.password.set("s3cret");
  r.message_file.set(dir.file("messages.txt"));
  r.local_dir.set(dir.path());
  return r;
}

inline void play_case(const FtpCase& c) {
  ScratchDir dir;
  ScratchDir notes;  // messages apart, so they are never a local file of the case
  Peer server(c.script, 8000);
  CommandRecord r = base_record(dir, server.port());
  r.message_file.set(notes.file("messages.txt"));
  if (c.setup) c.setup(r, dir);
  int code = c.driver(r);
  server.finish();
  std::string messages = notes.exists("messages.txt") ? notes.read("messages.txt") : std::string();
  EXPECT_EQ(code, c.code) << messages;
  for (const auto& e : server.errors()) ADD_FAILURE() << "server: " << e;
  for (const auto& m : c.messages) EXPECT_NE(messages.find(m), std::string::npos) << "missing: " << m << "\n" << messages;
  EXPECT_EQ(messages.find("s3cret"), std::string::npos) << "password shown: " << messages;
  // A session that did its work says goodbye.
  if (c.code == 0) {
    EXPECT_TRUE(server.quit_seen()) << "no QUIT";
  }
  if (c.check) c.check(dir, server);
}

// Only the work files of the test itself remain in the local directory.
inline void expect_only(const ScratchDir& dir, std::vector<std::string> names) {
  names.push_back("messages.txt");
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  found.erase(std::remove_if(found.begin(), found.end(), [](const std::string& n) { return n == "messages.txt"; }),
              found.end());
  names.erase(std::remove(names.begin(), names.end(), "messages.txt"), names.end());
  EXPECT_EQ(found, names);
}


}  // namespace brimlet
