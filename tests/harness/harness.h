#pragma once
// Shared test tools: run the real program in a scratch directory with a
// bounded wait, and talk to it over loopback sockets on OS-chosen ports.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::test {

// A private directory removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void write(std::string_view name, std::string_view content) const;
  [[nodiscard]] std::string read(std::string_view name) const;
  [[nodiscard]] bool exists(std::string_view name) const;
  // Copies the program (plain or scaled) into the directory with an empty
  // brimlet.ini beside it, so that its profile is private to the test;
  // returns its path.
  std::string install_program(bool scaled = false) const;

 private:
  std::string path_;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed after the time limit
  bool timed_out = false;
  long peak_rss_kb = 0;  // with RunOptions::measure_memory: the program's peak resident memory
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;
  std::string input;           // written to standard input, then closed
  bool close_stdin = true;
  int limit_ms = 30000;        // the run is killed after this
  int stdout_pause_ms = 0;     // standard output is not read for this long (a paused reader)
  long file_size_limit = -1;   // RLIMIT_FSIZE of the program in bytes (< 0: as the test's)
  // The program's peak resident memory into RunResult::peak_rss_kb. It is
  // started through GNU time: a child of this (large) test process would
  // count this process's memory as its own.
  bool measure_memory = false;
  // Standard error a terminal (a pseudo-terminal, bytes passed unchanged)
  // instead of a pipe; or a file, as under cron (`err` then holds the file).
  bool stderr_terminal = false;
  std::string stderr_file;
  // The program's environment: the test's, without the variables a user's
  // shell may hold that change where the program connects or what it logs
  // on with (proxies, NETRC), then these "NAME=value" entries.
  std::vector<std::string> env;
};

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options);

std::string read_file(const std::string& path);
// A message file's text with the "YYYY-MM-DD HH:MM:SS " at the start of
// each line removed (false in `all_stamped` when a line lacks one).
std::string without_time_stamps(std::string_view text, bool* all_stamped = nullptr);
// The text's lines without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
void write_file(const std::string& path, std::string_view content);
bool file_exists(const std::string& path);

// A real server the test starts (argv[0] a path): ready once `port` on
// 127.0.0.1 takes a connection (within 5 s); stopped (SIGTERM, then
// SIGKILL) and reaped at the end.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> args, int port);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  int pid_ = -1;
  bool ready_ = false;
};

// A port for a server the test starts itself: outside the range the system
// hands out for ports it chooses, so no socket another test opens is given
// it meanwhile; checked free on 127.0.0.1 (and ::1 where there is one).
int free_port();

// A port on 127.0.0.1 that refuses every connection until the process ends:
// bound and never listening, so no other test's server can be given it.
int refused_port();

// A listening socket on 127.0.0.1 (or ::1) with a port the OS chose.
class Listener {
 public:
  explicit Listener(bool ipv6 = false);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_; }
  // The next connection within `limit_ms`, or -1.
  int accept_one(int limit_ms);
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One connected socket with line and raw I/O, every wait bounded.
class Conn {
 public:
  explicit Conn(int fd = -1);
  ~Conn();
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // One line with its line end removed (CR LF or LF); false on close or
  // time-out. `raw_ending` receives "\r\n", "\n" or "" (close before LF).
  bool read_line(std::string& line, int limit_ms = 5000, std::string* raw_ending = nullptr);
  // Reads until the peer closes (or the limit): everything received.
  std::string read_all(int limit_ms = 10000);
  // Bytes received and not yet taken by a read.
  [[nodiscard]] bool buffered() const;
  // The next line as read_line would give it, left to be read (what came
  // within `limit_ms` when no whole line did).
  std::string peek_line(int limit_ms);
  // The peer closed (a read met the end of the stream).
  [[nodiscard]] bool ended() const { return ended_; }
  // Sends the bytes, in small random pieces when `pieces` is set.
  bool send(std::string_view data, bool pieces = false);
  // Sends the bytes on the socket itself, past TLS.
  bool send_raw(std::string_view data);
  void shutdown_write();
  // With TLS, `close_notify` sends TLS's close first; without it the
  // connection is cut as a truncating attacker would cut it.
  void close(bool close_notify = true);

  // Becomes the TLS server of this connection (certificate and key files,
  // PEM), the handshake within `limit_ms`; every later read and send goes
  // through TLS.
  // With `client_ca`, the client must show a certificate that CA signed.
  bool start_tls_server(const std::string& cert, const std::string& key, int limit_ms = 5000,
                        const std::string& client_ca = "");
  // The subject's common name of the client's certificate ("" when none).
  [[nodiscard]] std::string client_certificate_name() const;

 private:
  // One read of what is there (through TLS when it is on): as recv.
  long receive(char* data, std::size_t size);

  int fd_ = -1;
  std::string pending_;
  bool ended_ = false;
  struct Tls;
  std::unique_ptr<Tls> tls_;
};

// Connects to 127.0.0.1:port within `limit_ms`; -1 on failure.
int connect_loopback(int port, int limit_ms = 5000);

// True when this machine can listen on ::1 (tests over IPv6 skip, and say
// so, where it cannot).
bool ipv6_loopback_available();

}  // namespace brimlet::test
