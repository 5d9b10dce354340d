#pragma once
// A scripted FTP server on 127.0.0.1 for the client's tests. The script is
// text, one step a line:
//   S: text      send the reply line "text" CR LF, in small random pieces
//   R: text      send "text" CR LF whole
//   C: text      expect the client's next line to be exactly "text" ended
//                by CR LF ("text*" matches a prefix); a PORT or EPRT line
//                also fixes where the data connection goes
//   D> connect   open the data connection to the PORT address
//   D> connect-from 127.0.0.2   the same from another local address
//   P: epsv      open a passive listener and send "229 ... (|||port|)"
//   P: pasv a,b,c,d   the same with "227 ... (a,b,c,d,p1,p2)": the address
//                as given, the port the listener's
//   D> accept    take the client's data connection on that listener
//   D< text      send data (escapes \n \r \\), "D< @N" sends N bytes of
//                the payload pattern
//   D: recv      read the data connection to its end (kept in data())
//   D: close     close the data connection
//   W: ms        pause
//   X: close     close the control connection
//   N: ms        (the whole script) no client may connect within ms
// After the script, the server reads until the client closes (bounded);
// a first "QUIT" is answered "221 Goodbye." (quit_seen()), every other line
// counts as unexpected.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace brimlet::test {

// Script lines most cases share: the test logon, binary type, a PORT
// from the loopback address.
inline const std::string kLogon =
    "S: 220 ready\nC: user anon\nS: 331 password please\nC: pass s3cret\nS: 230 logged in\n";
inline const std::string kTypeI = "C: type i\nS: 200 Type set to I\n";
inline const std::string kPort = "C: PORT 127,000,000,001,*\nS: 200 PORT command successful\n";

// Deterministic bytes of any length (all 256 values occur).
std::string payload_pattern(std::size_t length);

class ScriptServer {
 public:
  explicit ScriptServer(std::string script, int stall_limit_ms = 10000, bool ipv6 = false);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  [[nodiscard]] int port() const { return listener_.port(); }
  // Waits for the script to end; the results below are valid afterwards.
  void finish();
  [[nodiscard]] const std::vector<std::string>& errors() const { return errors_; }
  [[nodiscard]] const std::vector<std::string>& received() const { return received_; }
  [[nodiscard]] const std::string& data() const { return data_; }
  [[nodiscard]] bool quit_seen() const { return quit_seen_; }

 private:
  void run();
  bool step(const std::string& line, Conn& control, Conn& data);

  std::string script_;
  int stall_limit_ms_;
  Listener listener_;
  std::thread thread_;
  bool finished_ = false;
  std::vector<std::string> errors_;
  std::vector<std::string> received_;
  std::string data_;
  std::string port_host_;
  int port_number_ = 0;
  bool ipv6_ = false;
  bool quit_seen_ = false;
  std::unique_ptr<Listener> passive_;
};

}  // namespace brimlet::test
