/*
 * Gives the tests what they need to drive the real program from outside: private directories,
 * child processes with captured output, and loopback sockets with optional TLS. run_program starts
 * a child, feeds and drains its pipes in one poll loop up to a deadline, then reaps it into a
 * RunResult. On the socket side, a Listener yields bare descriptors from accept_one, and a Conn
 * takes ownership of one and keeps received but unread bytes in pending_, which its read methods
 * consult before the socket. TLS is switched on within an existing Conn, after which receive and
 * send go through OpenSSL. Waits are mostly a deadline turned into a poll timeout by remaining_ms.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. run_program passes on a filtered copy, while
// ServerProcess hands it over unchanged.
extern char** environ;

namespace brimlet::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so with 0.9 ms left the result is 0 and callers treat the deadline as reached.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

// mkdtemp replaces the X's in place, so it needs a writable buffer with a terminating NUL, not the
// string's const text.
ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "brimlet-test.XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// Every call takes an error code: a destructor that let an exception out would end the whole test
// process.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Make everything removable again (tests may take write permission away).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The permission is added while the iterator stands on the directory, before increment opens
    // it to descend; otherwise a directory the test had locked could not be walked.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk visits only what lies below path_, so the top directory gets its permissions here.
  // Removing entries needs write and search permission on the directory that holds them.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void ScratchDir::write(std::string_view name, std::string_view content) const { write_file(file(name), content); }
std::string ScratchDir::read(std::string_view name) const { return read_file(file(name)); }
bool ScratchDir::exists(std::string_view name) const { return test::file_exists(file(name)); }

// May be called again: the program is overwritten, but a brimlet.ini the test wrote beforehand is
// kept, since the empty one is created only where none exists.
std::string ScratchDir::install_program(bool scaled) const {
  std::string source = scaled ? BRIMLET_SCALED_BINARY : BRIMLET_BINARY;
  std::string target = file("brimlet");
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot copy program: " + ec.message());
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add, ec);
  // A profile beside the program is the one it uses: the test's own, never
  // the configuration directory of whoever runs the tests.
  if (!fs::exists(file("brimlet.ini"), ec)) write_file(file("brimlet.ini"), "");
  return target;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty asks file_exists first.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final line feed adds no empty line, but empty lines in between count: "a\n\nb\n" gives "a",
// "", "b". A carriage return stays part of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Works on the shape alone: a 'd' stands for an ASCII digit and other characters for themselves,
// 20 bytes in total, so a month of 99 passes. Lines without the stamp are copied whole, and empty
// text counts as all stamped.
std::string without_time_stamps(std::string_view text, bool* all_stamped) {
  static const std::string kShape = "dddd-dd-dd dd:dd:dd ";
  std::string out;
  bool all = true;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    // The slice keeps its line feed, so appending the slices rebuilds the text exactly, including
    // a last line that has none.
    std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
    text.remove_prefix(line.size());
    // The length test comes first because the loop indexes the line up to the shape's last byte.
    bool stamped = line.size() >= kShape.size();
    for (std::size_t i = 0; stamped && i < kShape.size(); ++i)
      stamped = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (stamped) line.remove_prefix(kShape.size());
    all = all && stamped;
    out.append(line);
  }
  if (all_stamped) *all_stamped = all;
  return out;
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone;
// so does a directory.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs in stages: set up the three streams, build argv and the environment, spawn, pump the pipes
// until both outputs end or the limit passes, then reap and fill in the result. Setup failures
// throw; a failing or killed program is reported in the RunResult.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  RunResult r;
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; only the dup2 copies
  // on 0, 1 and 2 survive the exec. A child holding the write end of its own input would never see
  // that input end.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  if (options.stderr_terminal) {
    // The terminal's master side takes the pipe's place; raw, so the bytes
    // read are the bytes written.
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios mode {};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    // From here on the terminal is handled like the pipe: index 0 is read by this process, index 1
    // becomes the child's standard error.
    err_pipe[0] = master;
    err_pipe[1] = slave;
  } else if (!options.stderr_file.empty()) {
    ::close(err_pipe[1]);
    // Opened by this process, so a relative name is resolved against the test's directory, not
    // options.cwd. Truncating ensures that r.err later holds this run's output only.
    err_pipe[1] = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_pipe[1] < 0) throw std::runtime_error("cannot open " + options.stderr_file);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // The change happens in the child before the exec, so a relative program path is looked up from
  // the new directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  std::vector<std::string> all;
  std::string measured;  // where GNU time writes the peak
  // GNU time becomes the spawned program and the real one its argument. Its figure goes to a file
  // of its own, leaving the captured standard error to the program.
  if (options.measure_memory) {
    char name[] = "/tmp/brimlet-rss.XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    measured = name;
    all = {"/usr/bin/time", "-f", "%M", "-o", measured};
  }
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A limit is inherited from this process: it holds only while the child
  // is spawned (nothing here writes a file meanwhile).
  rlimit saved {};
  // Any negative limit means "leave it alone"; 0 is a real limit. Only the soft limit is lowered,
  // as a process without privileges could not raise a lowered hard limit back to the saved value.
  const bool limited = options.file_size_limit >= 0 && ::getrlimit(RLIMIT_FSIZE, &saved) == 0;
  if (limited) {
    rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Under GNU time, a process group of its own, so a run killed at its
  // limit takes the program along.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.measure_memory) {
    // Group 0 means a new group numbered like the child's pid, which is what lets the kill further
    // down address the group as -pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    // Names are compared in lower case, so HTTP_PROXY and http_proxy are both dropped. The
    // inherited NETRC goes the same way.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy" ||
        name == "ftp_proxy" || name == "netrc" || name == "request_method")
      continue;
    env_text.emplace_back(entry);
  }
  // No run reads the .netrc of whoever runs the tests, unless it says so.
  bool netrc_named = false;
  for (const std::string& e : options.env) netrc_named = netrc_named || e.rfind("NETRC=", 0) == 0;
  if (!netrc_named) env_text.emplace_back("NETRC=/nonexistent/brimlet-test/.netrc");
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  // Pointers are taken only once env_text is complete: growing the vector moves its strings, and a
  // short string keeps its bytes inside the object.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn returns the error number itself and need not set errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, all.front().c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // Restored before rc is looked at, so that the throw for a failed spawn cannot leave this
  // process with the small limit.
  if (limited) ::setrlimit(RLIMIT_FSIZE, &saved);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's pipe ends are already closed here, whether or not the spawn worked. While this
  // process held a write end open, the reads below would never meet the end of the output.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a program that has already exited returns an error instead of
  // killing the test process.
  int in_fd = in_pipe[1];
  std::size_t in_off = 0;
  // With no input, the pipe is closed at once and the program reads end of file, unless
  // close_stdin is off, when it stays open until the loop ends. Otherwise writes are non-blocking:
  // a blocking write of a large input could deadlock with a program itself blocked on a full
  // output pipe.
  if (options.input.empty()) {
    if (options.close_stdin) {
      ::close(in_fd);
      in_fd = -1;
    }
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A slot of -1 is finished or unused. With standard error in a file, the loop therefore waits
  // for standard output alone.
  int fds[2] = {out_pipe[0], options.stderr_file.empty() ? err_pipe[0] : -1};
  if (!options.stderr_file.empty()) ::close(err_pipe[0]);
  std::string* sinks[2] = {&r.out, &r.err};
  auto deadline = Clock::now() + std::chrono::milliseconds(options.limit_ms);
  const auto out_resume = Clock::now() + std::chrono::milliseconds(options.stdout_pause_ms);
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int n = 0;
    // Maps each poll slot to its stream (0 output, 1 error, 2 input), because absent streams shift
    // the slots. With output paused, p[0] is standard error with idx 1 and p[1] is the input with
    // idx 2.
    int idx[3];
    const bool out_paused = Clock::now() < out_resume;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0 && !(i == 0 && out_paused)) {
        p[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    if (in_fd >= 0 && in_off < options.input.size()) {
      p[n] = {in_fd, POLLOUT, 0};
      idx[n++] = 2;
    }
    int left = remaining_ms(deadline);
    if (left == 0) {
      r.timed_out = true;
      break;
    }
    // Wakes when the pause ends: with 30000 ms to the deadline and 200 ms of pause left, poll
    // waits at most 200. The minimum of 1 avoids spinning on a zero timeout during the pause's
    // last fraction of a millisecond.
    if (out_paused) left = std::min(left, std::max(1, remaining_ms(out_resume)));
    if (::poll(p, static_cast<nfds_t>(n), left) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = ::write(in_fd, options.input.data() + in_off, options.input.size() - in_off);
        if (w > 0) in_off += static_cast<std::size_t>(w);
        // Either all input is written or the program no longer takes it. Closing the pipe gives
        // the program its end of input, and -1 keeps the descriptor out of the next poll.
        if (w < 0 || in_off >= options.input.size()) {
          if (options.close_stdin) {
            ::close(in_fd);
            in_fd = -1;
          }
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      // Anything but data ends the stream. That covers the terminal too: on Linux, reading the
      // master fails with EIO, rather than returning 0, once the slave is closed everywhere.
      if (got > 0) {
        sinks[idx[k]]->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[idx[k]]);
        fds[idx[k]] = -1;
      }
    }
  }
  const pid_t victims = options.measure_memory ? -pid : pid;
  if (r.timed_out) ::kill(victims, SIGKILL);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (in_fd >= 0) ::close(in_fd);
  // A program can close its outputs and keep running, so the wait has a limit too: 2000 rounds of
  // 5 ms are about 10 s, with a kill after round 1000, at about 5 s. The rounds after the kill
  // collect the exit status.
  int status = 0;
  // The output pipes closed: the program is ending; still bound the wait.
  for (int i = 0; i < 2000; ++i) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (i == 1000) {
      r.timed_out = true;
      ::kill(victims, SIGKILL);
    }
    ::usleep(5000);
  }
  // A program ended by a signal of its own matches neither branch and keeps the default -1;
  // timed_out tells it from a run killed here.
  if (r.timed_out)
    r.exit_code = -1;
  else if (WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  if (!measured.empty()) {
    // GNU time's last line is the figure; a line before it tells of a signal.
    std::istringstream lines(read_file(measured));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) r.peak_rss_kb = std::stol(line);
    ::unlink(measured.c_str());
  }
  if (!options.stderr_file.empty()) r.err = read_file(options.stderr_file);
  return r;
}

// The port is left 0 in the zeroed address, so bind picks a free one and getsockname reads it
// back. Clients can connect as soon as the constructor returns: the kernel queues them until
// accept_one is called.
Listener::Listener(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage st{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&st);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&st);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&st), len) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("listen failed");
  // getsockname reads this as the buffer's size and overwrites it with the address's, so it must
  // be set anew.
  len = sizeof st;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&st), &len);
  port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&st)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Creating the socket is not proof enough: the kernel may support IPv6 while no interface has
  // ::1. Port 0 rules out a clash with a port in use.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Listener::~Listener() { close(); }

// May be called repeatedly, and the destructor calls it again. port_ keeps its value, so the
// number can still be asked for afterwards.
void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller owns the returned descriptor, usually by giving it to a Conn. After close(), poll
// skips the negative descriptor, so the call waits out the limit and returns -1.
int Listener::accept_one(int limit_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, limit_ms) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Owns the two OpenSSL objects but not the socket: SSL_set_fd leaves closing it to Conn. Both free
// functions accept null, so a setup abandoned halfway is released correctly.
struct Conn::Tls {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

Conn::Conn(int fd) : fd_(fd) {}
Conn::~Conn() { close(); }
Conn::Conn(Conn&& o) noexcept
    : fd_(o.fd_), pending_(std::move(o.pending_)), ended_(o.ended_), tls_(std::move(o.tls_)) {
  // The source gives up the descriptor; otherwise its destructor would close the socket now used
  // here.
  o.fd_ = -1;
}
Conn& Conn::operator=(Conn&& o) noexcept {
  // Without this test, self-assignment would close the connection's own socket.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    pending_ = std::move(o.pending_);
    ended_ = o.ended_;
    tls_ = std::move(o.tls_);
    o.fd_ = -1;
  }
  return *this;
}

void Conn::close(bool close_notify) {
  // Must come before the SSL object is freed and the socket closed. One call sends the close
  // notice without waiting for the peer's answer.
  if (tls_ && close_notify && fd_ >= 0) SSL_shutdown(tls_->ssl);
  tls_.reset();
  // OpenSSL's error queue belongs to the thread, not the connection; entries left behind would be
  // mistaken for errors of the next TLS call. pending_ is not cleared, so lines already received
  // can still be read after a close.
  ERR_clear_error();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// tls_ is set only after a complete handshake, so after a failure the Conn is still a plain one
// with its socket open. Bytes already in pending_ do not reach the handshake, so the preceding
// plain-text dialogue must have been read to its end without taking in the client's first TLS
// bytes.
bool Conn::start_tls_server(const std::string& cert, const std::string& key, int limit_ms,
                            const std::string& client_ca) {
  if (fd_ < 0) return false;
  // TLS writes to a socket the client closed must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  auto tls = std::make_unique<Tls>();
  tls->context = SSL_CTX_new(TLS_server_method());
  if (!tls->context || SSL_CTX_use_certificate_chain_file(tls->context, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls->context, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  if (!client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(tls->context, client_ca.c_str(), nullptr) != 1) return false;
    // VERIFY_PEER alone would still accept a client that sends no certificate; the second flag
    // makes the handshake fail then.
    SSL_CTX_set_verify(tls->context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  tls->ssl = SSL_new(tls->context);
  SSL_set_fd(tls->ssl, fd_);
  // The handshake waits no longer than the limit.
  timeval tv{limit_ms / 1000, (limit_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const bool ok = SSL_accept(tls->ssl) == 1;
  // A zero time means no time-out: later reads are bounded by their own poll.
  timeval none{0, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ERR_clear_error();
  if (!ok) return false;
  tls_ = std::move(tls);
  return true;
}

std::string Conn::client_certificate_name() const {
  if (!tls_) return {};
  // A borrowed pointer, not to be freed. It is null when the client showed no certificate, as when
  // start_tls_server was given no client_ca and so asked for none.
  X509* cert = SSL_get0_peer_certificate(tls_->ssl);
  if (!cert) return {};
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  return name;
}

// A result of 0 or below means that no more data comes; callers do not distinguish an orderly
// close from an error, in plain or TLS mode.
long Conn::receive(char* data, std::size_t size) {
  if (!tls_) return static_cast<long>(::recv(fd_, data, size, 0));
  const int n = SSL_read(tls_->ssl, data, static_cast<int>(size));
  ERR_clear_error();
  return n;
}

std::string Conn::peek_line(int limit_ms) {
  std::string line, ending;
  const bool whole = read_line(line, limit_ms, &ending);
  // Puts back exactly what read_line took: from "A\r\nB" it removes "A" and its ending, leaving
  // "B", and the insertion restores the whole. After a time-out the partial line is still in
  // pending_ and line is empty, so nothing is doubled.
  pending_.insert(0, line + (whole ? ending : ""));
  return line;
}

// SSL_pending counts bytes OpenSSL has decrypted but not handed over, which neither pending_ nor a
// poll of the socket shows.
bool Conn::buffered() const { return !pending_.empty() || (tls_ && SSL_pending(tls_->ssl) > 0); }

void Conn::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Lines are cut from pending_ first, and the socket is read only when it holds no line feed, so
// several lines arriving together come out one per call. A time-out leaves the partial line in
// pending_ for the next call; a close hands it over in line and sets ended_.
bool Conn::read_line(std::string& line, int limit_ms, std::string* raw_ending) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      bool cr = !line.empty() && line.back() == '\r';
      if (cr) line.pop_back();
      if (raw_ending) *raw_ending = cr ? "\r\n" : "\n";
      return true;
    }
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int left = remaining_ms(deadline);
    // Poll sees only the socket. If a 5000-byte TLS record is read through the 4096-byte buffer,
    // 904 bytes wait inside OpenSSL and poll might never report them.
    const bool ready = tls_ && SSL_pending(tls_->ssl) > 0;
    if (!ready && (left == 0 || ::poll(&p, 1, left) <= 0)) return false;
    char buf[4096];
    long got = receive(buf, sizeof buf);
    if (got <= 0) {
      ended_ = true;
      line = pending_;
      pending_.clear();
      if (raw_ending) *raw_ending = "";
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

std::string Conn::read_all(int limit_ms) {
  std::string all = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int left = remaining_ms(deadline);
    const bool ready = tls_ && SSL_pending(tls_->ssl) > 0;
    if (!ready && (left == 0 || ::poll(&p, 1, left) <= 0)) break;
    char buf[65536];
    long got = receive(buf, sizeof buf);
    if (got <= 0) {
      ended_ = true;
      break;
    }
    all.append(buf, static_cast<std::size_t>(got));
  }
  return all;
}

// Loops because a single write may take only part of the data. False means the connection failed,
// possibly after some bytes had gone out.
bool Conn::send(std::string_view data, bool pieces) {
  // The fixed seed repeats the same sequence of sizes in each run, and a generator per thread
  // needs no lock.
  static thread_local std::mt19937 rng(12345);
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = data.size() - off;
    if (pieces) {
      // Pieces are 1 to 7 bytes, capped by what is left: with 3 bytes to go, a draw of 6 sends 3.
      // The short sleep after each makes it likely that the client sees them as separate reads.
      n = std::min<std::size_t>(n, 1 + rng() % 7);
    }
    const long w = tls_ ? SSL_write(tls_->ssl, data.data() + off, static_cast<int>(n))
                        : static_cast<long>(::send(fd_, data.data() + off, n, MSG_NOSIGNAL));
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
    if (pieces) ::usleep(200);
  }
  return true;
}

bool Conn::send_raw(std::string_view data) {
  // A partial write counts as failure; there is no retry.
  return fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Tries at least once, even with a limit of 0, then every 20 ms with a new socket: a server still
// starting refuses at once, so a single attempt would prove little. The caller owns the result.
int connect_loopback(int port, int limit_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    if (remaining_ms(deadline) == 0) return -1;
    ::usleep(20000);
  }
}

ServerProcess::ServerProcess(std::vector<std::string> args, int port) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  pid_ = pid;
  // This probe is closed straight away, so the server sees one connection without data before the
  // test's own. A failed spawn skips it and leaves ready_ false.
  int fd = pid_ > 0 ? connect_loopback(port, 5000) : -1;
  ready_ = fd >= 0;
  if (fd >= 0) ::close(fd);
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 400 rounds of 10 ms, about 4 s, with SIGKILL after about 2 s for a server that ignores
  // SIGTERM. waitpid also reaps the child, which would otherwise remain a zombie.
  for (int i = 0; i < 400; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    if (i == 200) ::kill(pid_, SIGKILL);
    ::usleep(10000);
  }
}

namespace {

bool bindable(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6;  // no IPv6 here: nothing to collide with
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    // EADDRNOTAVAIL means that ::1 is not configured here, so as with a missing IPv6 family there
    // is nothing to collide with. The port is released again on return, so the answer holds for
    // the moment of the check only.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRNOTAVAIL;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int free_port() {
  // Below the system's own range (32768 and up by default), drawn at random
  // so that two test processes seldom try the same one.
  static std::mt19937 rng(static_cast<std::uint32_t>(std::random_device{}() ^ static_cast<unsigned>(::getpid())));
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = pick(rng);
    if (bindable(AF_INET, port) && bindable(AF_INET6, port)) return port;
  }
  Listener l;  // the system's choice, as a last resort
  return l.port();
}

int refused_port() {
  // Initialised once, so each call returns the same port. It is 0 if the socket could not be set
  // up.
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // kept open to the end
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return 0;
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

}  // namespace brimlet::test
