#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "ftp/ftp_client.h"
#include "ftp/target_names.h"
#include "net/limits.h"
#include "net/socket.h"
#include "net/worker.h"
#include "platform/program_paths.h"
#include "platform/retrieval_target.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

std::string host_path_of(const CommandRecord& record, std::string_view name) {
  if (record.host_dir.empty()) return std::string(name);
  return record.host_dir.str() + "/" + std::string(name);
}

std::string store_host_path(const CommandRecord& record) {
  if (!(record.host_file == "*")) return host_path_of(record, record.host_file.view());
  std::string path;
  host_target_name(path, record.local_file.view(), record.host_dir.view());
  return path;
}

std::size_t expand_line_ends(std::string& text) {
  std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (lines == 0) return text.size();
  std::string out;
  out.reserve(text.size() + lines);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  text.swap(out);
  return text.size();
}

int open_listen_socket(const unsigned char* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd <= 0) {
    if (fd == 0) ::close(fd);
    return -35;
  }
  sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  if (address) {
    std::memcpy(&sa.sin_addr, address, 4);
  } else {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -30;
  }
  if (::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

bool socket_address(int fd, bool peer, sockaddr_in& out) {
  socklen_t len = sizeof out;
  std::memset(&out, 0, sizeof out);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&out), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len);
  return rc == 0 && out.sin_family == AF_INET;
}

}  // namespace

int send_port(CommandRecord& record, int control_socket, int listen_socket) {
  sockaddr_in local {}, listening {};
  if (!socket_address(control_socket, false, local) || !socket_address(listen_socket, false, listening)) {
    return 0;
  }
  unsigned char a[4];
  std::memcpy(a, &local.sin_addr, 4);
  unsigned port = ntohs(listening.sin_port);
  char command[64];
  std::snprintf(command, sizeof command, "PORT %03u,%03u,%03u,%03u,%u,%u", a[0], a[1], a[2], a[3],
                port >> 8, port & 0xffu);
  std::string reply;
  if (ftp_command(record, reply, command) != kReplied) return 0;
  if (reply_is(reply, "226")) {
    // The completion reply of an earlier transfer came first.
    if (!ftp_read_reply(record, reply, "PORT", true)) return 0;
  }
  return reply_is(reply, "200") ? 1 : 0;
}

namespace {

// How one transfer speaks of itself in its messages.
struct TransferWords {
  int code;                 // 75 storing, 80 retrieving
  const char* issue_error;  // no reply to the command
  const char* failed;       // followed by ": " and the reply
  const char* local_error;  // followed by " (path)."
  std::string local_path;
};

enum class Accepted { data, none, refused };

// Waits (60 s) for the server's data connection from the control
// connection's peer. Connections from anywhere else are closed unused. A
// negative reply on the control connection ends the wait early.
Accepted accept_data(CommandRecord& record, int listen_fd, UniqueFd& data, std::string& early_reply) {
  sockaddr_in peer {};
  bool have_peer = socket_address(record.control_socket, true, peer);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(60000));
  bool control_open = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return Accepted::none;
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {record.control_socket, POLLIN, 0}};
    int n = ::poll(fds, control_open ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Accepted::none;
    }
    if (n == 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from {};
      socklen_t len = sizeof from;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (have_peer && from.sin_addr.s_addr == peer.sin_addr.s_addr) {
        data.reset(fd);
        return Accepted::data;
      }
      ::close(fd);
      continue;
    }
    if (control_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::string line;
      LineResult got = receive_line(record.control_socket, line,
                                    static_cast<int>(left < scaled_ms(5000) ? left : scaled_ms(5000)));
      if (got == LineResult::closed) {
        control_open = false;
        early_reply.clear();
        return Accepted::refused;
      }
      if (got == LineResult::line && line.size() >= 4 && line[3] == '-') {
        // A multi-line reply is taken whole, up to its closing line.
        std::string code = line.substr(0, 3) + " ";
        while (got == LineResult::line && line.compare(0, 4, code) != 0) {
          got = receive_line(record.control_socket, line, scaled_ms(5000));
        }
        if (got != LineResult::line) {
          early_reply.clear();
          return Accepted::refused;
        }
      }
      if (got == LineResult::line) {
        early_reply = line;
        if (!line.empty() && (line[0] == '4' || line[0] == '5')) return Accepted::refused;
      }
    }
  }
}

// Listening socket, PORT, the command, the data connection, the supervised
// transfer and the completion reply. 0 when all of it succeeded.
int exchange_data(CommandRecord& record, const std::string& command, int file_fd, std::int64_t file_size,
                  DataWorker& worker, const TransferWords& words, const std::function<void()>& connected) {
  const char* dest = record.message_file.c_str();
  sockaddr_in local {};
  const unsigned char* bind_to = nullptr;
  unsigned char address[4];
  if (socket_address(record.control_socket, false, local)) {
    std::memcpy(address, &local.sin_addr, 4);
    bind_to = address;
  }
  UniqueFd listener(open_listen_socket(bind_to));
  if (listener.get() <= 0) {
    listener.release();
    write_message(dest, "Error creating FTP listen socket.");
    return 79;
  }
  if (!send_port(record, record.control_socket, listener.get())) {
    write_message(dest, "Error issuing FTP PORT command.");
    return 74;
  }
  std::string reply;
  int sent = ftp_command(record, reply, command);
  if (sent == kCommandRefused) return words.code;
  if (sent == kNoReply) {
    write_message(dest, "%s", words.issue_error);
    return words.code;
  }
  if (!reply_is(reply, "150") && !reply_is(reply, "125") && !reply_is(reply, "110")) {
    write_message(dest, "%s: %s", words.failed, reply.c_str());
    return words.code;
  }

  // From here on the server owes a final reply for this transfer; after a
  // failure it is read and dropped so the next command gets its own.
  auto drain = [&record] {
    std::string dropped;
    ftp_read_reply(record, dropped, "", false);
  };

  UniqueFd data;
  std::string early;
  Accepted accepted = accept_data(record, listener.get(), data, early);
  listener.reset();
  if (accepted != Accepted::data) {
    write_message(dest, "Error FTP data socket was not created.");
    if (accepted == Accepted::none) drain();
    return 76;
  }

  if (connected) connected();
  WorkerBlock block;
  block.worker_socket = data.get();
  block.file_handle = file_fd;
  block.file_size = file_size;
  block.command_record = &record;
  int outcome = supervise_transfer(record, block, worker);
  // Closing the data connection tells the server a stored file is complete.
  data.reset();
  if (outcome != kTransferDone) {
    write_message(dest, "Host is not responding.");
    drain();
    return 72;
  }
  if (block.write_error != 0) {
    write_message(dest, "%s (%s).", words.local_error, words.local_path.c_str());
    drain();
    return 77;
  }
  if (block.io_error != 0) {
    std::string final_reply;
    if (!ftp_read_reply(record, final_reply, "", false) || reply_is(final_reply, "226") ||
        reply_is(final_reply, "250")) {
      final_reply = std::strerror(block.io_error);
    }
    write_message(dest, "%s: %s", words.failed, final_reply.c_str());
    return words.code;
  }

  if (!early.empty() && early[0] == '2') {
    reply = early;
  } else if (!ftp_read_reply(record, reply, command, true)) {
    reply.clear();
  }
  if (!reply_is(reply, "226") && !reply_is(reply, "250")) {
    write_message(dest, "%s: %s", words.failed, reply.c_str());
    return words.code;
  }
  return 0;
}

double percent_of(std::int64_t total, std::int64_t size) {
  if (size <= 0) return 100.0;
  return static_cast<double>(total) * 100.0 / static_cast<double>(size);
}

class StoreWorker : public DataWorker {
 public:
  explicit StoreWorker(const char* dest) : dest_(dest), buffer_(std::make_unique_for_overwrite<char[]>(kBulkBlock)) {}
  int read_error = 0;

  void begin(WorkerBlock&) override { write_progress(dest_, "[0%% Completed]"); }
  bool step(WorkerBlock& block) override {
    ssize_t n;
    do {
      n = ::read(block.file_handle, buffer_.get(), kBulkBlock);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      read_error = errno;
      block.write_error = errno;  // a local file error, reported as such
      return false;
    }
    if (n == 0) return false;
    if (!send_all(block, buffer_.get(), static_cast<std::size_t>(n))) {
      if (block.io_error == 0) block.io_error = errno ? errno : EPIPE;
      return false;
    }
    block.total += n;
    write_progress(dest_, "[%1.0f%% Completed]", percent_of(block.total, block.file_size));
    // At the file's end after the step: no further step is needed.
    return block.total < block.file_size;
  }
  void finish(WorkerBlock& block) override {
    write_progress(dest_, "[%1.0f%% Done]", percent_of(block.total, block.file_size));
  }

 private:
  const char* dest_;
  std::unique_ptr<char[]> buffer_;
};

class RetrieveWorker : public DataWorker {
 public:
  RetrieveWorker(const char* dest, bool console, bool expand)
      : dest_(dest), console_(console), expand_(expand), buffer_(std::make_unique_for_overwrite<char[]>(kBulkBlock)) {}

  void begin(WorkerBlock&) override {
    if (!console_) write_progress(dest_, "[Bytes transferred: %d]", 0);
  }
  bool step(WorkerBlock& block) override {
    long n = recv_some(block, buffer_.get(), kBulkBlock);
    if (n == 0) return false;
    if (n < 0) {
      if (!block.stop.is_set() && block.io_error == 0) block.io_error = errno ? errno : EIO;
      return false;
    }
    block.total += n;
    ++blocks_;
    if (!console_ && blocks_ % 2 == 0) {
      write_progress(dest_, "[Bytes transferred: %lld]", static_cast<long long>(block.total));
    }
    const char* out = buffer_.get();
    std::size_t length = static_cast<std::size_t>(n);
    if (expand_) {
      expanded_.assign(buffer_.get(), length);
      // The data itself may hold NUL bytes; expand around them.
      std::string result;
      std::size_t start = 0;
      while (start < expanded_.size()) {
        std::size_t nul = expanded_.find('\0', start);
        std::string piece = expanded_.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
        expand_line_ends(piece);
        result += piece;
        if (nul == std::string::npos) break;
        result.push_back('\0');
        start = nul + 1;
      }
      expanded_.swap(result);
      out = expanded_.data();
      length = expanded_.size();
    }
    if (!write_all_fd(block, block.file_handle, out, length)) {
      if (block.write_error == 0) block.write_error = errno ? errno : EIO;
      return false;
    }
    return true;
  }
  void finish(WorkerBlock& block) override {
    if (!console_) {
      write_progress(dest_, "[Bytes transferred: %lld (done)]", static_cast<long long>(block.total));
    }
  }

 private:
  const char* dest_;
  bool console_;
  bool expand_;
  std::unique_ptr<char[]> buffer_;
  std::string expanded_;
  long long blocks_ = 0;
};

}  // namespace

int ftp_store(CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  std::string host_path = store_host_path(record);
  write_progress(dest, "Storing File...%s", host_path.c_str());
  std::string local_path = join_local(record.local_dir.str(), record.local_file.str());
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    write_message(dest, "Local file was not found (%s).", local_path.c_str());
    return 78;
  }
  UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    write_message(dest, "Error opening local file (%s).", local_path.c_str());
    return 77;
  }
  std::string command = "STOR " + host_path;
  if (!command_sendable(record, command)) return 75;

  StoreWorker worker(dest);
  TransferWords words {75, "Error issuing FTP STOR command.", "Error storing FTP file",
                       "Error reading local file", local_path};
  int result = exchange_data(record, command, file.get(), static_cast<std::int64_t>(st.st_size), worker, words,
                             nullptr);
  file.reset();
  if (result == 0 && !record.site_command.empty()) result = ftp_site(record);
  return result;
}

int ftp_retrieve(CommandRecord& record) {
  const char* dest = record.message_file.c_str();
  std::string host_path;
  if (!record.host_dir.empty()) {
    host_path = record.host_file.empty() ? record.host_dir.str() : host_path_of(record, record.host_file.view());
  } else {
    host_path = record.host_file.str();
  }
  write_progress(dest, "Retrieving File...%s", host_path.c_str());
  if (record.local_file == "*") {
    std::string name;
    if (!local_target_name(record, name, host_path)) {
      write_message(dest, "Host file skipped: its name cannot be a local file name (%s).",
                    shown_text(name).c_str());
      return 77;
    }
    record.local_file.set(name);
  }
  bool console = is_console_name(record.local_file.str());
  std::string local_path = console ? std::string("con") : join_local(record.local_dir.str(), record.local_file.str());
  std::string command;
  if (record.list_mode) {
    command = host_path.empty() ? std::string("LIST") : "LIST " + host_path;
  } else {
    command = "RETR " + host_path;
  }
  if (!command_sendable(record, command)) return 80;

  RetrievalTarget target;
  if (target.open(local_path) != 0) {
    write_message(dest, "Error opening local file (%s).", local_path.c_str());
    return 77;
  }
  // A terminal gets CR LF line ends as designed; piped output stays exact.
  bool expand = console && ::isatty(STDOUT_FILENO) == 1;
  RetrieveWorker worker(dest, console, expand);
  TransferWords words {80, "Error issuing FTP RETR command.", "Error retrieving FTP file",
                       "Error writing local file", local_path};
  auto connected = [console, dest] {
    if (!console) return;
    write_message(dest, "%s", "");
    std::fflush(stdout);
  };
  int result = exchange_data(record, command, target.fd(), 0, worker, words, connected);
  if (result != 0) {
    target.abort();
    return result;
  }
  if (!target.commit()) {
    write_message(dest, "Error writing local file (%s).", local_path.c_str());
    return 77;
  }
  if (!record.site_command.empty()) result = ftp_site(record);
  return result;
}

int fetch_listing(const CommandRecord& record, const std::string& host_path, TempFile& work) {
  work = TempFile::create_private("$$temp$$.dir");
  if (!work.valid()) {
    write_message(record.message_file.c_str(), "Error opening local file (%s).", "$$temp$$.dir");
    return 77;
  }
  work.close_fd();
  CommandRecord listing = record;
  listing.list_mode = 1;
  listing.local_dir.clear();
  listing.local_file.set(work.path());
  listing.host_dir.clear();
  listing.host_file.set(host_path);
  listing.site_command.clear();
  return ftp_retrieve(listing);
}

}  // namespace brimlet
