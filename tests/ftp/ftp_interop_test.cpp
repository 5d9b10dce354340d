// The program against real FTP servers from Debian packages, each started
// here on a free loopback port with a scratch home: pyftpdlib, vsftpd, and
// vsftpd reached through ftp-proxy with userid@host:port. A missing server
// skips its tests locally and fails them when CI is set.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <set>

#include "harness/harness.h"
#include "harness/test_ca.h"
#include "ftp_script.h"

extern char** environ;

namespace brimlet {
namespace {

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    static const char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

using test::RunOptions;
using test::RunResult;
using test::ScratchDir;

bool in_ci() { return std::getenv("CI") != nullptr; }

using test::free_port;

// A server process of the test, stopped and reaped at the end.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }
  bool start(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits until the port answers with a greeting line (bounded).
bool wait_greeting(int port) {
  for (int i = 0; i < 50; ++i) {
    int fd = test::connect_loopback(port, 200);
    if (fd >= 0) {
      test::Conn c(fd);
      std::string line;
      if (c.read_line(line, 2000) && line.rfind("220", 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

enum class Kind {
  pyftpdlib,
  pyftpdlib_ipv6,
  vsftpd,
  proxied_vsftpd,
  explicit_tls13,
  explicit_tls12,
  implicit_tls13,
  implicit_tls12,
  client_cert  // explicit TLS, and vsftpd requires a client certificate the test CA signed
};

bool is_tls(Kind k) { return k >= Kind::explicit_tls13; }
bool is_implicit(Kind k) { return k == Kind::implicit_tls13 || k == Kind::implicit_tls12; }
bool is_tls12(Kind k) { return k == Kind::explicit_tls12 || k == Kind::implicit_tls12; }

struct Peer {
  Kind kind;
  const char* name;
};

void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }

class FtpInterop : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    home_ = dir_.file("home");
    work_ = dir_.file("work");
    std::filesystem::create_directories(home_ + "/pub");
    std::filesystem::create_directories(work_);
    ::chmod(home_.c_str(), 0755);
    ::chmod((home_ + "/pub").c_str(), 0777);
    program_ = dir_.install_program(false);
    std::string missing;
    switch (GetParam().kind) {
      case Kind::pyftpdlib: missing = start_pyftpdlib(); break;
      case Kind::pyftpdlib_ipv6:
        if (!test::ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
        missing = start_pyftpdlib();
        break;
      case Kind::vsftpd: missing = start_vsftpd(); break;
      case Kind::proxied_vsftpd:
        missing = start_vsftpd();
        if (missing.empty()) missing = start_proxy();
        break;
      default:
        missing = start_vsftpd();
        break;
    }
    if (!missing.empty()) {
      if (in_ci()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
  }

  std::string start_pyftpdlib() {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        test::run_program("/usr/bin/python3", {"-c", "import pyftpdlib"}, {}).exit_code != 0) {
      return "python3-pyftpdlib is not installed";
    }
    server_port_ = free_port();
    user_ = "user";
    password_ = "pa55word";
    server_.start({"/usr/bin/python3", "-m", "pyftpdlib", "-i", ipv6() ? "::1" : "127.0.0.1", "-p",
                   std::to_string(server_port_),
                   "-w", "-d", home_, "-u", user_, "-P", password_},
                  dir_.file("server.log"));
    if (ipv6()) {
      for (int i = 0; i < 150; ++i) {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(server_port_));
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return "pyftpdlib did not start on ::1: " + dir_.read("server.log");
    }
    return wait_greeting(server_port_) ? std::string() : "pyftpdlib did not start: " + dir_.read("server.log");
  }

  std::string start_vsftpd() {
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) return "vsftpd is not installed";
    if (::geteuid() != 0) return "vsftpd needs root for its anonymous chroot";
    std::filesystem::create_directories("/var/run/vsftpd/empty");
    server_port_ = free_port();
    user_ = "anonymous";
    password_ = "tester@example.com";
    test::write_file(dir_.file("vsftpd.conf"),
                     "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                         std::to_string(server_port_) +
                         "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                         "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                         "anon_umask=022\nanon_root=" +
                         home_ +
                         "\nno_anon_password=NO\nconnect_from_port_20=NO\nseccomp_sandbox=NO\nisolate=NO\n"
                         "isolate_network=NO\npasv_enable=YES\nport_enable=YES\nascii_download_enable=YES\n"
                         "ascii_upload_enable=YES\nuse_localtime=YES\nsecure_chroot_dir=/var/run/vsftpd/empty\n"
                         "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" +
                         dir_.file("vsftpd.log") + "\nsyslog_enable=NO\n" + tls_config());
    ::chmod(dir_.file("vsftpd.conf").c_str(), 0600);
    std::vector<std::string> env;
    if (is_tls12(GetParam().kind)) {
      // vsftpd has no option for the protocol version: OpenSSL's own
      // configuration caps it for the server process.
      test::write_file(dir_.file("openssl.cnf"),
                       "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                       "[sys]\nMaxProtocol = TLSv1.2\n");
      env.push_back("OPENSSL_CONF=" + dir_.file("openssl.cnf"));
    }
    server_.start({"/usr/sbin/vsftpd", dir_.file("vsftpd.conf")}, dir_.file("server.log"), env);
    if (is_implicit(GetParam().kind)) {
      // Its greeting comes inside TLS: wait for the port to answer.
      for (int i = 0; i < 50; ++i) {
        int fd = test::connect_loopback(server_port_, 200);
        if (fd >= 0) {
          ::close(fd);
          return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return "vsftpd did not start: " + dir_.read("server.log");
    }
    return wait_greeting(server_port_) ? std::string() : "vsftpd did not start: " + dir_.read("server.log");
  }

  // TLS required for logins and data, the control connection's session
  // reused by every data connection.
  [[nodiscard]] std::string tls_config() const {
    if (!is_tls(GetParam().kind)) return std::string();
    const test::TestCa& ca = test::TestCa::get();
    return "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
           "require_ssl_reuse=YES\nssl_ciphers=HIGH\nrsa_cert_file=" + ca.server().cert +
           "\nrsa_private_key_file=" + ca.server().key + "\n" +
           (is_implicit(GetParam().kind) ? "implicit_ssl=YES\n" : "") +
           (GetParam().kind == Kind::client_cert
                ? "require_cert=YES\nvalidate_cert=YES\nca_certs_file=" + ca.ca_file() + "\n"
                : "");
  }

  std::string start_proxy() {
    if (::access("/usr/sbin/ftp-proxy", X_OK) != 0) return "ftp-proxy is not installed";
    proxy_port_ = free_port();
    std::string logs = dir_.file("proxy");
    std::filesystem::create_directories(logs);
    ::chmod(logs.c_str(), 0777);
    test::write_file(dir_.file("ftp-proxy.conf"), "[-Global-]\nListen 127.0.0.1\nPort " + std::to_string(proxy_port_) +
                                                      "\nServerType standalone\nAllowMagicUser yes\nUser nobody\n"
                                                      "Group nogroup\nPidFile " +
                                                      logs + "/pid\nLogDestination " + logs + "/log\n");
    proxy_.start({"/usr/sbin/ftp-proxy", "-d", "-n", "-f", dir_.file("ftp-proxy.conf")}, dir_.file("proxy.out"));
    return wait_greeting(proxy_port_) ? std::string() : "ftp-proxy did not start: " + dir_.read("proxy.out");
  }

  void add_client_cert(std::vector<std::string>& args) const {
    if (GetParam().kind != Kind::client_cert) return;
    args.push_back("CERT(" + test::TestCa::get().client().cert + ")");
    args.push_back("KEY(" + test::TestCa::get().client().key + ")");
  }

  // Runs "brimlet ftp <args>" in the work directory against the peer.
  RunResult ftp(std::vector<std::string> args) {
    std::vector<std::string> full = {"ftp"};
    full.insert(full.end(), args.begin(), args.end());
    if (GetParam().kind == Kind::proxied_vsftpd) {
      full.push_back("HOST(127.0.0.1:" + std::to_string(server_port_) + ")");
      full.push_back("PROXYHOST(127.0.0.1)");
      full.push_back("PROXYPORT(" + std::to_string(proxy_port_) + ")");
    } else if (ipv6()) {
      full.push_back("HOST([::1]:" + std::to_string(server_port_) + ")");
    } else {
      full.push_back("HOST(127.0.0.1)");
      full.push_back("PORT(" + std::to_string(server_port_) + ")");
    }
    full.push_back("USERID(" + user_ + ")");
    full.push_back("PASSWORD(" + password_ + ")");
    if (is_tls(GetParam().kind)) {
      full.push_back(is_implicit(GetParam().kind) ? "TLS(implicit)" : "TLS(yes)");
      full.push_back("CACERT(" + test::TestCa::get().ca_file() + ")");
      add_client_cert(full);
    }
    RunOptions options;
    options.cwd = work_;
    options.limit_ms = 60000;
    RunResult r = test::run_program(program_, full, options);
    EXPECT_EQ(r.out.find(password_), std::string::npos);
    EXPECT_EQ(r.err.find(password_), std::string::npos);
    return r;
  }

  // "brimlet ftp <args>" with the login and the TLS choice written as a
  // URL: HOSTFILE is `scheme://user:password@host:port` + `path`, the
  // password percent-encoded.
  RunResult ftp_url(const std::string& path, std::vector<std::string> args) {
    std::string password;
    for (char c : password_) password += c == '@' ? std::string("%40") : std::string(1, c);
    const bool implicit = is_implicit(GetParam().kind);
    std::string url = std::string(implicit ? "ftps" : "ftp") + "://" + user_ + ":" + password + "@" +
                      (ipv6() ? "[::1]" : "localhost") + ":" + std::to_string(server_port_) + path;
    std::vector<std::string> full = {"ftp"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("HOSTFILE(" + url + ")");
    if (is_tls(GetParam().kind)) {
      if (!implicit) full.push_back("TLS(yes)");
      full.push_back("CACERT(" + test::TestCa::get().ca_file() + ")");
      add_client_cert(full);
    }
    RunOptions options;
    options.cwd = work_;
    options.limit_ms = 60000;
    RunResult r = test::run_program(program_, full, options);
    EXPECT_EQ(r.out.find(password_), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(password), std::string::npos) << r.out;
    return r;
  }

  // pyftpdlib lists times in UTC; vsftpd is set to local time.
  [[nodiscard]] std::string time_difference() const {
    if (vsftpd()) return "TIMEDIF(0:00)";
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    long offset = local.tm_gmtoff / 60;
    std::string sign = offset < 0 ? "-" : "";
    if (offset < 0) offset = -offset;
    return "TIMEDIF(" + sign + std::to_string(offset / 60) + ":" + std::to_string(offset % 60) + ")";
  }

  [[nodiscard]] bool vsftpd() const {
    return GetParam().kind != Kind::pyftpdlib && GetParam().kind != Kind::pyftpdlib_ipv6;
  }
  [[nodiscard]] bool ipv6() const { return GetParam().kind == Kind::pyftpdlib_ipv6; }

  ScratchDir dir_;
  std::string home_, work_, program_, user_, password_;
  int server_port_ = 0, proxy_port_ = 0;
  Process server_, proxy_;
};

TEST_P(FtpInterop, BinaryBothWaysByteForByte) {
  std::string data = test::payload_pattern(5 * 1024 * 1024 + 17);
  test::write_file(work_ + "/big.bin", data);
  RunResult put = ftp({"put", "LOCALFILE(big.bin)", "HOSTFILE(*)", "HOSTDIR(pub)"});
  ASSERT_EQ(put.exit_code, 0) << put.out;
  EXPECT_TRUE(test::read_file(home_ + "/pub/big.bin") == data);
  RunResult get = ftp({"get", "LOCALFILE(back.bin)", "HOSTFILE(pub/big.bin)"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  EXPECT_TRUE(test::read_file(work_ + "/back.bin") == data);
}

// LOCALFILE(con) into a pipe: standard output is the file (every byte
// value) or the listing, exactly; what the program says goes to stderr.
TEST_P(FtpInterop, ConsoleGetsOnlyTheData) {
  const std::string data = test::payload_pattern(300000);
  test::write_file(home_ + "/pub/all.bin", data);
  RunResult get = ftp({"get", "HOSTFILE(pub/all.bin)", "LOCALFILE(con)"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_TRUE(get.out == data) << get.out.size() << " bytes";
  RunResult listed = ftp({"dir", "HOSTFILE(pub)", "LOCALFILE(listing.txt)"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  RunResult shown = ftp({"dir", "HOSTFILE(pub)", "LOCALFILE(con)"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("all.bin"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out, test::read_file(work_ + "/listing.txt"));
}

TEST_P(FtpInterop, AsciiTransfersUseTheLocalTextForm) {
  test::write_file(home_ + "/pub/text.txt", "one\ntwo\nlast");
  RunResult get = ftp({"get", "LOCALFILE(*)", "HOSTFILE(pub/text.txt)", "TYPE(ascii)"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  // The servers send CR LF in ASCII mode; the local file has LF.
  EXPECT_EQ(test::read_file(work_ + "/text.txt"), "one\ntwo\nlast");
  test::write_file(work_ + "/up.txt", "a\nb\n");
  RunResult put = ftp({"put", "LOCALFILE(up.txt)", "HOSTFILE(pub/up.txt)", "TYPE(ascii)"});
  ASSERT_EQ(put.exit_code, 0) << put.out;
  EXPECT_EQ(test::read_file(home_ + "/pub/up.txt"), "a\nb\n");
}

TEST_P(FtpInterop, ListRenameSiteDelete) {
  test::write_file(home_ + "/pub/a.txt", "a");
  test::write_file(home_ + "/pub/b.txt", "b");
  test::write_file(home_ + "/pub/keep.dat", "k");
  RunResult list = ftp({"dir", "LOCALFILE(list.txt)", "HOSTFILE(pub)"});
  ASSERT_EQ(list.exit_code, 0) << list.out;
  std::string listing = test::read_file(work_ + "/list.txt");
  EXPECT_NE(listing.find(" a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" keep.dat"), std::string::npos) << listing;

  RunResult ren = ftp({"ren", "HOSTFILE(pub/a.txt)", "LOCALFILE(c.txt)"});
  EXPECT_EQ(ren.exit_code, 0) << ren.out;
  EXPECT_TRUE(test::file_exists(home_ + "/pub/c.txt"));
  EXPECT_FALSE(test::file_exists(home_ + "/pub/a.txt"));

  RunResult site = ftp({"site", "HOSTFILE(pub/c.txt)", "SITE(chmod 600 &hf)"});
  if (vsftpd()) {
    // vsftpd never lets anonymous users change modes.
    EXPECT_EQ(site.exit_code, 81);
    EXPECT_NE(site.out.find("Host error issuing \"SITE\" command: 550"), std::string::npos) << site.out;
  } else {
    EXPECT_EQ(site.exit_code, 0) << site.out;
    struct stat st {};
    ASSERT_EQ(::stat((home_ + "/pub/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // pyftpdlib refuses a wildcard LIST: the directory is listed and only
  // the names that match are deleted.
  RunResult del = ftp({"del", "HOSTFILE(pub/*.txt)"});
  EXPECT_EQ(del.exit_code, 0) << del.out;
  EXPECT_FALSE(test::file_exists(home_ + "/pub/b.txt"));
  EXPECT_FALSE(test::file_exists(home_ + "/pub/c.txt"));
  EXPECT_TRUE(test::file_exists(home_ + "/pub/keep.dat"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(work_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"list.txt"}) << "work files left behind";
}

TEST_P(FtpInterop, ControlFileRecordsOverOneConnection) {
  test::write_file(work_ + "/one.bin", test::payload_pattern(70000));
  test::write_file(work_ + "/two words.txt", "text\n");
  test::write_file(work_ + "/put.ctl",
                   "file: one.bin pub/one.bin\n"
                   "file: \"two words.txt\" pub/two.txt TYPE(ascii)\n"
                   "file: missing.bin pub/missing.bin\n"
                   "file: one.bin pub/three.bin\n");
  RunResult put = ftp({"put", "CONTROLFILE(put.ctl)"});
  EXPECT_EQ(put.exit_code, 78) << put.out;  // the first failure
  EXPECT_NE(put.out.find("Local file was not found (missing.bin)."), std::string::npos);
  EXPECT_TRUE(test::read_file(home_ + "/pub/one.bin") == test::payload_pattern(70000));
  EXPECT_TRUE(test::read_file(home_ + "/pub/three.bin") == test::payload_pattern(70000));
  EXPECT_EQ(test::read_file(home_ + "/pub/two.txt"), "text\n");

  test::write_file(work_ + "/get.ctl",
                   "file: r1.bin pub/one.bin\n"
                   "file: r2.bin pub/absent.bin\n"
                   "file: * pub/three.bin\n");
  RunResult get = ftp({"get", "CONTROLFILE(get.ctl)"});
  EXPECT_EQ(get.exit_code, 80) << get.out;  // the first failure
  EXPECT_NE(get.out.find("Error retrieving FTP file: 550"), std::string::npos) << get.out;
  EXPECT_TRUE(test::read_file(work_ + "/r1.bin") == test::payload_pattern(70000));
  EXPECT_TRUE(test::read_file(work_ + "/three.bin") == test::payload_pattern(70000));
  EXPECT_FALSE(test::file_exists(work_ + "/r2.bin"));
}

// Many data connections over one control connection: under TLS each one
// resumes the control connection's session, and under TLS 1.3 that needs
// the tickets the server keeps sending on the control connection.
TEST_P(FtpInterop, SixRecordsEachWayOverOneConnection) {
  std::string put_ctl, get_ctl;
  for (int i = 1; i <= 6; ++i) {
    std::string n = std::to_string(i);
    test::write_file(work_ + "/s" + n + ".bin", test::payload_pattern(40000 * static_cast<std::size_t>(i)));
    put_ctl += "file: s" + n + ".bin pub/s" + n + ".bin" + (i % 2 ? "" : " TYPE(binary)") + "\n";
    get_ctl += "file: r" + n + ".bin pub/s" + n + ".bin\n";
  }
  test::write_file(work_ + "/put.ctl", put_ctl);
  test::write_file(work_ + "/get.ctl", get_ctl);
  test::write_file(work_ + "/dir.ctl", "file: l1.txt pub\nfile: l2.txt pub\nfile: l3.txt pub/s3.bin\n");
  RunResult put = ftp({"put", "CONTROLFILE(put.ctl)"});
  ASSERT_EQ(put.exit_code, 0) << put.out << dir_.read("server.log");
  RunResult get = ftp({"get", "CONTROLFILE(get.ctl)"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  for (int i = 1; i <= 6; ++i) {
    std::string n = std::to_string(i);
    EXPECT_TRUE(test::read_file(home_ + "/pub/s" + n + ".bin") == test::payload_pattern(40000 * static_cast<std::size_t>(i))) << n;
    EXPECT_TRUE(test::read_file(work_ + "/r" + n + ".bin") == test::payload_pattern(40000 * static_cast<std::size_t>(i))) << n;
  }
  RunResult list = ftp({"dir", "CONTROLFILE(dir.ctl)"});
  ASSERT_EQ(list.exit_code, 0) << list.out;
  EXPECT_NE(test::read_file(work_ + "/l1.txt").find(" s6.bin"), std::string::npos);
  EXPECT_NE(test::read_file(work_ + "/l2.txt").find(" s6.bin"), std::string::npos);
  EXPECT_NE(test::read_file(work_ + "/l3.txt").find("s3.bin"), std::string::npos);
  if (is_tls(GetParam().kind)) {
    // Every login and every data connection was encrypted.
    EXPECT_EQ(put.out.find("not verified"), std::string::npos);
  }
}

// Sets a file's last-write time to `seconds` from now.
void touch(const std::string& path, long seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_P(FtpInterop, SynchroniseBothWaysThenNothingToDo) {
  std::string tree = work_ + "/tree", back = work_ + "/back";
  std::filesystem::create_directories(tree);
  std::filesystem::create_directories(back);
  for (int i = 0; i < 5; ++i) {
    std::string name = tree + "/file" + std::to_string(i) + ".dat";
    test::write_file(name, test::payload_pattern(1000u * static_cast<unsigned>(i) + 3));
    touch(name, -60);
  }
  test::write_file(tree + "/.hidden", "never sent");
  std::string td = time_difference();

  RunResult up = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub)", td});
  ASSERT_EQ(up.exit_code, 0) << up.out;
  EXPECT_EQ(count_of(up.out, "Updating ["), 5u) << up.out;
  for (int i = 0; i < 5; ++i) {
    std::string name = "/file" + std::to_string(i) + ".dat";
    EXPECT_TRUE(test::read_file(home_ + "/pub" + name) == test::read_file(tree + name)) << name;
  }
  EXPECT_FALSE(test::file_exists(home_ + "/pub/.hidden"));

  RunResult again = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub)", td});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("No host files required update."), std::string::npos) << again.out;

  test::write_file(tree + "/file2.dat", "changed locally");
  touch(tree + "/file2.dat", 180);
  RunResult changed = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub)", td});
  EXPECT_EQ(changed.exit_code, 0) << changed.out;
  EXPECT_EQ(count_of(changed.out, "Updating ["), 1u) << changed.out;
  EXPECT_NE(changed.out.find("--> pub/file2.dat"), std::string::npos) << changed.out;
  EXPECT_TRUE(test::read_file(home_ + "/pub/file2.dat") == "changed locally");

  RunResult down = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub)", td});
  ASSERT_EQ(down.exit_code, 0) << down.out;
  EXPECT_EQ(names_in(back), (std::vector<std::string> {"file0.dat", "file1.dat", "file2.dat", "file3.dat",
                                                       "file4.dat"}));
  for (const auto& name : names_in(back)) {
    EXPECT_TRUE(test::read_file(back + "/" + name) == test::read_file(tree + "/" + name)) << name;
  }
  RunResult none = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub)", td});
  EXPECT_EQ(none.exit_code, 0) << none.out;
  EXPECT_NE(none.out.find("No local files required update."), std::string::npos) << none.out;

  // Servers list a future time by its year alone, so the change is dated
  // in the past, after the local copies.
  for (const auto& name : names_in(back)) {
    touch(home_ + "/pub/" + name, -900);
    touch(back + "/" + name, -600);
  }
  test::write_file(home_ + "/pub/file4.dat", "changed on the host");
  touch(home_ + "/pub/file4.dat", -120);
  RunResult one = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub)", td});
  EXPECT_EQ(one.exit_code, 0) << one.out;
  EXPECT_EQ(count_of(one.out, "Updating ["), 1u) << one.out;
  EXPECT_TRUE(test::read_file(back + "/file4.dat") == "changed on the host");
}

std::time_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// The plain servers, where the host file is where the record names it.
bool plain_server(Kind k) { return k == Kind::pyftpdlib || k == Kind::vsftpd; }

// A 100 MiB retrieval cut at half continues with REST (pyftpdlib through
// MLST, vsftpd through SIZE and MDTM) and ends as the host file's bytes.
TEST_P(FtpInterop, ResumeAHalfRetrieval) {
  if (!plain_server(GetParam().kind)) GTEST_SKIP() << "the plain servers suffice";
  const std::string data = test::payload_pattern(100u << 20);
  test::write_file(home_ + "/pub/big.bin", data);
  touch(home_ + "/pub/big.bin", -7200);
  const std::time_t host_time = mtime_of(home_ + "/pub/big.bin");
  std::tm utc {};
  ::gmtime_r(&host_time, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  test::write_file(work_ + "/.big.bin.part", data.substr(0, data.size() / 2));
  test::write_file(work_ + "/.big.bin.part.info", "source ftp://127.0.0.1:" + std::to_string(server_port_) +
                                                      "/pub/big.bin\nsize " + std::to_string(data.size()) +
                                                      "\nmodify " + stamp + "\n");
  RunResult get = ftp({"get", "HOSTFILE(pub/big.bin)", "LOCALFILE(big.bin)", "RESUME(yes)"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  EXPECT_NE(get.out.find("Resuming at byte 52428800 of 104857600."), std::string::npos) << get.out;
  EXPECT_TRUE(test::read_file(work_ + "/big.bin") == data);
  EXPECT_EQ(mtime_of(work_ + "/big.bin"), host_time);
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"big.bin"});
  // The host file changed since the cut: fetched afresh, whole.
  test::write_file(work_ + "/.big.bin.part", data.substr(0, 1000));
  test::write_file(work_ + "/.big.bin.part.info", "source ftp://127.0.0.1:" + std::to_string(server_port_) +
                                                      "/pub/big.bin\nsize 1000\nmodify " + stamp + "\n");
  RunResult again = ftp({"get", "HOSTFILE(pub/big.bin)", "LOCALFILE(big.bin)", "RESUME(yes)"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.out.find("Resuming"), std::string::npos) << again.out;
  EXPECT_TRUE(test::read_file(work_ + "/big.bin") == data);
}

// Both sides carry the same times to the second: a store gives the host
// file the local time (MFMT, pyftpdlib), a retrieval the local file the
// host's (MLSD or MDTM), and the next synchronisation moves nothing.
TEST_P(FtpInterop, SynchronisationKeepsTimes) {
  if (!plain_server(GetParam().kind)) GTEST_SKIP() << "the plain servers suffice";
  const std::string tree = work_ + "/tree", back = work_ + "/back";
  std::filesystem::create_directories(tree);
  std::filesystem::create_directories(back);
  for (int i = 0; i < 3; ++i) {
    const std::string name = tree + "/f" + std::to_string(i) + ".dat";
    test::write_file(name, test::payload_pattern(100u + static_cast<unsigned>(i)));
    touch(name, -3600 - 17 * i);  // odd seconds as well
  }
  RunResult up = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub)", time_difference()});
  ASSERT_EQ(up.exit_code, 0) << up.out;
  if (!vsftpd()) {
    for (int i = 0; i < 3; ++i) {
      const std::string name = "/f" + std::to_string(i) + ".dat";
      EXPECT_EQ(mtime_of(home_ + "/pub" + name), mtime_of(tree + name)) << name;
    }
  }
  RunResult down = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub)", time_difference()});
  ASSERT_EQ(down.exit_code, 0) << down.out;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".dat";
    EXPECT_EQ(mtime_of(back + name), mtime_of(home_ + "/pub" + name)) << name;
  }
  RunResult none = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub)", time_difference()});
  EXPECT_EQ(none.exit_code, 0) << none.out;
  EXPECT_NE(none.out.find("No local files required update."), std::string::npos) << none.out;
  RunResult none_up = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub)", time_difference()});
  EXPECT_EQ(none_up.exit_code, 0) << none_up.out;
  EXPECT_NE(none_up.out.find("No host files required update."), std::string::npos) << none_up.out;
}

TEST_P(FtpInterop, WildcardTransfersSinceToday) {
  std::string out = work_ + "/out", in = work_ + "/in";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(in);
  test::write_file(out + "/new1.txt", "one");
  test::write_file(out + "/new2.txt", "two");
  test::write_file(out + "/old.txt", "old");
  test::write_file(out + "/skip.bin", "not matched");
  touch(out + "/new1.txt", -30);
  touch(out + "/new2.txt", -30);
  touch(out + "/old.txt", -400L * 24 * 3600);
  RunResult put = ftp({"putall", "LOCALFILE(" + out + "/*.txt)", "HOSTDIR(pub)", "SINCE(today)"});
  EXPECT_EQ(put.exit_code, 0) << put.out;
  EXPECT_EQ(names_in(home_ + "/pub"), (std::vector<std::string> {"new1.txt", "new2.txt"}));

  test::write_file(home_ + "/pub/ancient.txt", "ancient");
  touch(home_ + "/pub/ancient.txt", -400L * 24 * 3600);
  RunResult get = ftp({"getall", "HOSTDIR(pub)", "LOCALDIR(" + in + ")", "SINCE(today)"});
  EXPECT_EQ(get.exit_code, 0) << get.out;
  EXPECT_NE(get.out.find("[2] host files found."), std::string::npos) << get.out;
  EXPECT_EQ(names_in(in), (std::vector<std::string> {"new1.txt", "new2.txt"}));
  EXPECT_EQ(test::read_file(in + "/new2.txt"), "two");
}

// Passive mode with every server (through the proxy too): the client makes
// the data connections.
TEST_P(FtpInterop, PassiveStoreRetrieveList) {
  std::string data = test::payload_pattern(3 * 1024 * 1024 + 5);
  test::write_file(work_ + "/p.bin", data);
  RunResult put = ftp({"put", "LOCALFILE(p.bin)", "HOSTFILE(pub/p.bin)", "PASSIVE(yes)"});
  ASSERT_EQ(put.exit_code, 0) << put.out;
  EXPECT_TRUE(test::read_file(home_ + "/pub/p.bin") == data);
  RunResult get = ftp({"get", "LOCALFILE(q.bin)", "HOSTFILE(pub/p.bin)", "PASV=yes"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  EXPECT_TRUE(test::read_file(work_ + "/q.bin") == data);
  RunResult list = ftp({"dir", "LOCALFILE(l.txt)", "HOSTFILE(pub)", "PASSIVE(yes)"});
  ASSERT_EQ(list.exit_code, 0) << list.out;
  EXPECT_NE(test::read_file(work_ + "/l.txt").find(" p.bin"), std::string::npos);
}

// Wildcard retrieval touches only matching names, whether the server
// expands the wildcard or refuses it (pyftpdlib).
TEST_P(FtpInterop, RetrieveAllOnlyMatchingNames) {
  for (const char* name : {"a.log", "b.log", "notes.txt"}) test::write_file(home_ + "/pub/" + name, name);
  RunResult get = ftp({"getall", "HOSTFILE(pub/*.log)", "LOCALDIR(" + work_ + "/logs)"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  EXPECT_EQ(names_in(work_ + "/logs"), (std::vector<std::string>{"a.log", "b.log"}));
}

// A tree mirrored to the host and back with RECURSIVE(yes); second runs move
// nothing.
TEST_P(FtpInterop, RecursiveSynchronisationBothWays) {
  const std::string tree = work_ + "/tree", back = work_ + "/back";
  for (const char* d : {"", "/one", "/one/two", "/other"}) std::filesystem::create_directories(tree + d);
  const std::vector<std::string> files = {"/top.txt", "/one/a.txt", "/one/two/b.bin", "/other/c.txt"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    test::write_file(tree + files[i], test::payload_pattern(500 * (i + 1)));
    touch(tree + files[i], -120);
  }
  std::string td = time_difference();
  RunResult up = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub)", "RECURSIVE(yes)", td});
  ASSERT_EQ(up.exit_code, 0) << up.out;
  EXPECT_EQ(count_of(up.out, "Updating ["), 4u) << up.out;
  for (const auto& f : files) EXPECT_TRUE(test::read_file(home_ + "/pub" + f) == test::read_file(tree + f)) << f;
  RunResult again = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub)", "R(y)", td});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("No host files required update."), std::string::npos) << again.out;

  RunResult down = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub)", "RECURSIVE(yes)", td});
  ASSERT_EQ(down.exit_code, 0) << down.out;
  for (const auto& f : files) EXPECT_TRUE(test::read_file(back + f) == test::read_file(tree + f)) << f;
  RunResult none = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub)", "RECURSIVE(yes)", td});
  EXPECT_EQ(none.exit_code, 0) << none.out;
  EXPECT_NE(none.out.find("No local files required update."), std::string::npos) << none.out;
}

// The same over four sessions, RECURSIVE included: every directory is made
// before the files that need it, each file moves once and arrives whole,
// and the counts cover the whole run. RETRIEVEALL and SENDALL too.
TEST_P(FtpInterop, ParallelSessionsMirrorATreeBothWays) {
  const std::string tree = work_ + "/ptree", back = work_ + "/pback";
  std::vector<std::string> files;
  for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/d"}) {
    std::filesystem::create_directories(tree + d);
    for (int i = 0; i < 5; ++i) files.push_back(std::string(d) + "/f" + std::to_string(i) + ".bin");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    test::write_file(tree + files[i], test::payload_pattern(3000 * (i + 1)));
    touch(tree + files[i], -120);
  }
  // pyftpdlib answers PORT only once it sees its own connect complete, and
  // with several sessions connecting at once it sometimes never does (the
  // connection waits, established, in our listener's queue until its 30 s
  // run out): passive there.
  const std::string td = time_difference();
  const std::string mode = vsftpd() ? "PASSIVE(no)" : "PASSIVE(yes)";
  RunResult up = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub/p)", "RECURSIVE(yes)", "PARALLEL(4)", td, mode});
  ASSERT_EQ(up.exit_code, 0) << up.out;
  EXPECT_EQ(count_of(up.out, "Updating ["), files.size()) << up.out;
  EXPECT_EQ(count_of(up.out, "Done ["), files.size()) << up.out;
  for (const auto& f : files) EXPECT_TRUE(test::read_file(home_ + "/pub/p" + f) == test::read_file(tree + f)) << f;
  RunResult again = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub/p)", "R(y)", "PARALLEL(4)", td, mode});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("No host files required update."), std::string::npos) << again.out;

  RunResult down = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub/p)", "RECURSIVE(yes)", "PARALLEL(4)", td, mode});
  ASSERT_EQ(down.exit_code, 0) << down.out;
  for (const auto& f : files) EXPECT_TRUE(test::read_file(back + f) == test::read_file(tree + f)) << f;
  RunResult none = ftp({"syncl", "LOCALDIR(" + back + ")", "HOSTDIR(pub/p)", "RECURSIVE(yes)", "PARALLEL(4)", td, mode});
  EXPECT_EQ(none.exit_code, 0) << none.out;
  EXPECT_NE(none.out.find("No local files required update."), std::string::npos) << none.out;

  // The report of the three sessions: a whole line for each file, its digest
  // that of the file it wrote.
  RunResult all = ftp({"getall", "HOSTDIR(pub/p/a)", "LOCALDIR(flat)", "PARALLEL(3)", mode,
                       "REPORT(" + work_ + "/getall.json)", "CHECKSUM(sha256)"});
  ASSERT_EQ(all.exit_code, 0) << all.out;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".bin";
    EXPECT_TRUE(test::read_file(work_ + "/flat" + name) == test::read_file(tree + "/a" + name)) << name;
  }
  const std::vector<std::string> report = test::lines_of(test::read_file(work_ + "/getall.json"));
  ASSERT_EQ(report.size(), 5u);
  std::set<std::string> reported;
  for (const std::string& text : report) {
    const nlohmann::json line = nlohmann::json::parse(text);
    EXPECT_EQ(line["code"], 0) << text;
    const std::string local = line["local"];
    const std::string bytes = test::read_file(local[0] == '/' ? local : work_ + "/" + local);
    EXPECT_EQ(line["bytes"], bytes.size()) << text;
    EXPECT_EQ(line["sha256"], sha256_hex(bytes)) << text;
    reported.insert(local);
  }
  EXPECT_EQ(reported.size(), 5u);
  std::filesystem::create_directories(home_ + "/pub/sent");
  ::chmod((home_ + "/pub/sent").c_str(), 0777);
  RunResult sent = ftp({"sendall", "LOCALFILE(" + tree + "/d/*)", "HOSTDIR(pub/sent)", "PARALLEL(3)", mode});
  ASSERT_EQ(sent.exit_code, 0) << sent.out;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".bin";
    EXPECT_TRUE(test::read_file(home_ + "/pub/sent" + name) == test::read_file(tree + "/d" + name)) << name;
  }
}

// The login, host, port and TLS choice from a URL alone ("localhost" or
// "[::1]", ftps:// for implicit TLS); the path percent-decoded.
TEST_P(FtpInterop, UrlGivesTheLogin) {
  if (GetParam().kind == Kind::proxied_vsftpd) GTEST_SKIP() << "through the proxy HOST names the server";
  test::write_file(home_ + "/pub/my file.txt", "by URL\n");
  RunResult get = ftp_url("/pub/my%20file.txt", {"get", "LOCALFILE(got.txt)"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  EXPECT_EQ(test::read_file(work_ + "/got.txt"), "by URL\n");
  EXPECT_EQ(get.out.find("Please enter"), std::string::npos) << get.out;
}

// A recursive mirror into a host directory two levels deep that does not
// exist: made parent first; the second run moves nothing.
TEST_P(FtpInterop, RecursiveSynchroniseIntoNewHostDirectory) {
  const std::string tree = work_ + "/tree";
  std::filesystem::create_directories(tree + "/a/b");
  const std::vector<std::string> files = {"/top.txt", "/a/one.txt", "/a/b/two.bin"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    test::write_file(tree + files[i], test::payload_pattern(300 * (i + 1)));
    touch(tree + files[i], -120);
  }
  const std::string td = time_difference();
  RunResult up = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub/new/deep)", "RECURSIVE(yes)", td});
  ASSERT_EQ(up.exit_code, 0) << up.out;
  EXPECT_NE(up.out.find("Host directory pub/new was created."), std::string::npos) << up.out;
  for (const auto& f : files)
    EXPECT_TRUE(test::read_file(home_ + "/pub/new/deep" + f) == test::read_file(tree + f)) << f;
  RunResult again = ftp({"synch", "LOCALDIR(" + tree + ")", "HOSTDIR(pub/new/deep)", "RECURSIVE(yes)", td});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("No host files required update."), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("Updating ["), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("was created"), std::string::npos) << again.out;
}

// HOSTFILE naming a directory without a "/" is that directory, its
// subdirectories below it; DELETE takes "?" as a wildcard.
TEST_P(FtpInterop, DirectoryNamedAndQuestionMarkDelete) {
  std::filesystem::create_directories(home_ + "/pub/deeper");
  test::write_file(home_ + "/pub/nested.txt", "nested");
  test::write_file(home_ + "/pub/deeper/d.txt", "deeper");
  RunResult down = ftp({"syncl", "LOCALDIR(" + work_ + "/back)", "HOSTFILE(pub)", "RECURSIVE(yes)", time_difference()});
  ASSERT_EQ(down.exit_code, 0) << down.out;
  EXPECT_EQ(test::read_file(work_ + "/back/nested.txt"), "nested");
  EXPECT_EQ(test::read_file(work_ + "/back/deeper/d.txt"), "deeper");

  for (const char* name : {"f1.bin", "f2.bin", "f10.bin"}) test::write_file(home_ + "/pub/" + name, name);
  RunResult del = ftp({"del", "HOSTFILE(pub/f?.bin)"});
  EXPECT_EQ(del.exit_code, 0) << del.out;
  EXPECT_FALSE(test::file_exists(home_ + "/pub/f1.bin"));
  EXPECT_FALSE(test::file_exists(home_ + "/pub/f2.bin"));
  EXPECT_TRUE(test::file_exists(home_ + "/pub/f10.bin"));
}

// The session ends with QUIT and, under TLS, the TLS close: vsftpd logs the
// QUIT and never a control connection cut off without it.
TEST_P(FtpInterop, SessionEndsWithQuitAndTheTlsClose) {
  if (!vsftpd()) GTEST_SKIP() << "the log is vsftpd's";
  test::write_file(home_ + "/pub/q.txt", "q");
  RunResult get = ftp({"get", "LOCALFILE(q.txt)", "HOSTFILE(pub/q.txt)"});
  ASSERT_EQ(get.exit_code, 0) << get.out;
  std::string log;
  for (int i = 0; i < 50 && log.find("\"QUIT\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = test::file_exists(dir_.file("vsftpd.log")) ? dir_.read("vsftpd.log") : std::string();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a late line would come now
  log = dir_.read("vsftpd.log");
  EXPECT_NE(log.find("FTP command: Client \"127.0.0.1\", \"QUIT\""), std::string::npos) << log;
  EXPECT_EQ(log.find("without SSL shutdown"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpInterop,
                         ::testing::Values(Peer {Kind::pyftpdlib, "pyftpdlib"},
                                           Peer {Kind::pyftpdlib_ipv6, "pyftpdlib_ipv6"}, Peer {Kind::vsftpd, "vsftpd"},
                                           Peer {Kind::proxied_vsftpd, "ftp_proxy"},
                                           Peer {Kind::explicit_tls13, "vsftpd_tls13"},
                                           Peer {Kind::explicit_tls12, "vsftpd_tls12"},
                                           Peer {Kind::implicit_tls13, "vsftpd_implicit_tls13"},
                                           Peer {Kind::implicit_tls12, "vsftpd_implicit_tls12"},
                                           Peer {Kind::client_cert, "vsftpd_client_cert"}),
                         [](const ::testing::TestParamInfo<Peer>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace brimlet
