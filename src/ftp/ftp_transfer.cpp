#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/target_names.h"
#include "ftp/ftp_client.h"
#include "net/bulk_path.h"
#include "net/connect.h"
#include "net/limits.h"
#include "net/secure.h"
#include "platform/exit_code.h"
#include "platform/file_io.h"
#include "platform/link_rule.h"
#include "platform/program_paths.h"
#include "platform/retrieval_target.h"
#include "platform/temp_file.h"
#include "platform/text_file.h"
#include "platform/unique_fd.h"
#include "support/messages.h"
#include "support/progress_meter.h"
#include "support/report.h"
#include "support/text_utils.h"

namespace brimlet {

void write_name_too_long(const Reporter& report, const char* keyword, std::string_view value, std::size_t limit) {
  write_failure(report, "Value of %s is too long (at most %zu characters): %s", keyword, limit,
                shown_text(value).c_str());
}

std::string host_path_of(const CommandRecord& record, std::string_view name) {
  if (record.host_dir.empty()) return std::string(name);
  return record.host_dir.str() + "/" + std::string(name);
}

bool name_fits(const Reporter& report, std::string_view value, const char* keyword) {
  using NameField = decltype(CommandRecord::host_file);
  static_assert(std::is_same_v<NameField, decltype(CommandRecord::local_file)>);
  if (NameField::fits(value)) return true;
  write_name_too_long(report, keyword, value, NameField::limit);
  return false;
}

std::string store_host_path(const CommandRecord& record) {
  if (!(record.host_file == "*")) return host_path_of(record, record.host_file.view());
  std::string path;
  host_target_name(path, record.local_file.view(), record.host_dir.view());
  return path;
}

void apply_record_options(const CommandRecord& record, TransferOrder& order) {
  order.keep_time = record.keep_time != kChoiceNo;
  order.resume = record.resume == kChoiceYes;
}

TransferOrder store_order(const CommandRecord& record) {
  TransferOrder order;
  // "*" is the user's word for a host name taken from the local one.
  if (!(record.host_file == "*")) order.host_path = host_path_of(record, record.host_file.view());
  order.host_dir = record.host_dir.str();
  order.local_path = join_local(record.local_dir.str(), record.local_file.str());
  order.ascii = record.ascii_mode != 0;
  order.site_command = record.site_command.str();
  apply_record_options(record, order);
  return order;
}

TransferOrder retrieve_order(const CommandRecord& record) {
  TransferOrder order;
  if (!record.host_dir.empty()) {
    order.host_path = record.host_file.empty() ? record.host_dir.str() : host_path_of(record, record.host_file.view());
  } else {
    order.host_path = record.host_file.str();
  }
  order.local_dir = record.local_dir.str();
  // "*" is the user's word for a local name taken from the host one; "con"
  // is the console in any directory.
  if (is_console_name(record.local_file.str()))
    order.local_path = "con";
  else if (!(record.local_file == "*"))
    order.local_path = join_local(record.local_dir.str(), record.local_file.str());
  order.kind = record.operation == Operation::ftp_list ? TransferOrder::Kind::listing : TransferOrder::Kind::file;
  order.ascii = record.ascii_mode != 0;
  order.site_command = record.site_command.str();
  apply_record_options(record, order);
  return order;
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

namespace {

constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

namespace {

// The PORT (EPRT over IPv6) that names `listen_socket`, or "" when its
// address cannot be had.
std::string port_command(const FtpSession& session, int listen_socket) {
  const SocketAddress local = SocketAddress::local_of(session.control.fd());
  const SocketAddress listening = SocketAddress::local_of(listen_socket);
  if (local.empty() || listening.empty()) return std::string();
  const auto port = static_cast<unsigned>(listening.port());
  unsigned char a[4];
  std::string command;
  if (local.ipv4_bytes(a)) {
    char text[64];
    std::snprintf(text, sizeof text, "PORT %03u,%03u,%03u,%03u,%u,%u", a[0], a[1], a[2], a[3], port >> 8,
                  port & 0xffu);
    command = text;
  } else {
    // PORT cannot name an IPv6 address; EPRT can (RFC 2428).
    command = "EPRT |2|" + local.host_text() + "|" + std::to_string(port) + "|";
  }
  return command;
}

}  // namespace

bool send_port(FtpSession& session, const CommandRecord& record, int listen_socket) {
  const std::string command = port_command(session, listen_socket);
  if (command.empty()) return false;
  std::string reply;
  if (ftp_command(session, record, reply, command) != kReplied) return false;
  if (reply_is(reply, "226")) {
    // The completion reply of an earlier transfer came first.
    if (!ftp_read_reply(session, record, reply, command.substr(0, 4), true)) return false;
  }
  return reply_is(reply, "200");
}

int passive_port(std::string_view reply, bool extended) {
  if (extended) {
    // "229 Entering Extended Passive Mode (|||6446|)": any delimiter.
    std::size_t open = reply.find('(');
    if (open == std::string_view::npos || open + 4 >= reply.size()) return 0;
    const char d = reply[open + 1];
    if (reply[open + 2] != d || reply[open + 3] != d) return 0;
    std::size_t end = reply.find(d, open + 4);
    if (end == std::string_view::npos || end == open + 4 || end - (open + 4) > 5) return 0;
    int port = 0;
    for (char c : reply.substr(open + 4, end - open - 4)) {
      if (c < '0' || c > '9') return 0;
      port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535 ? port : 0;
  }
  // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", parentheses or not:
  // the six numbers after the code. Only the port is used.
  int v[6] = {};
  int count = 0;
  std::size_t i = 3;
  while (i < reply.size() && count < 6) {
    if (reply[i] < '0' || reply[i] > '9') {
      ++i;
      continue;
    }
    int n = 0;
    std::size_t digits = 0;
    while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9' && digits < 4) n = n * 10 + (reply[i++] - '0'), ++digits;
    if (n > 255 || (i < reply.size() && reply[i] >= '0' && reply[i] <= '9')) return 0;
    v[count++] = n;
    if (count < 6 && (i >= reply.size() || reply[i] != ',')) {
      count = 0;  // not the list yet
      continue;
    }
    ++i;
  }
  if (count != 6) return 0;
  int port = v[4] * 256 + v[5];
  return port >= 1 ? port : 0;
}

namespace {

// Plain, with a server that takes commands ahead of replies.
bool sends_ahead(const FtpSession& session) { return session.pipelining && !session.tls; }

// A time a retrieval asks ahead of its transfer, not asked yet.
constexpr std::int64_t kTimeNotAsked = -2;

// How one transfer speaks of itself in its messages.
// An upload this small fits in the sockets' buffers whatever the server
// does with it.
constexpr std::int64_t kSmallUpload = 64 * 1024;

struct TransferWords {
  int code;                 // 75 storing, 80 retrieving
  bool retrieving;
  const char* issue_error;  // no reply to the command
  const char* failed;       // followed by ": " and the reply
  const char* local_error;  // followed by " (path)."
  std::string local_path;
  // A transfer that continues at this byte: REST before the command. When
  // the server refuses REST, `restart_refused` says what follows: true
  // with `command` changed (APPE for a store), or false to start at 0.
  std::int64_t offset = 0;
  std::function<bool(std::string& command)> restart_refused;
  // A small upload whose bytes may go before the opening reply (they fit
  // in the sockets' buffers, so a refusal cannot leave them stuck).
  bool small_upload = false;
  // A retrieval whose copy keeps the host file's time: where the commands
  // go ahead of their replies, MDTM of this path goes with the command and
  // its time into `modify_out` (left as it was otherwise).
  std::string modify_of{};
  std::int64_t* modify_out = nullptr;
};

// How the bytes of one transfer moved.
struct Moved {
  std::int64_t bytes = 0;         // received from the network
  NetStatus net = NetStatus::ok;  // timed_out: the network fell silent
  bool tls = false;               // the failure was inside TLS
  int local_error = 0;            // errno of the local file
  std::string failure;            // the network's failure text
  bool over_bound = false;        // a work listing beyond its bound
};

enum class Accepted { data, none, refused };

// Reads and drops what the peer still sends until it closes (bounded by
// the network's silence).
void drain_until_closed(Connection& data, std::vector<char>& block) {
  if (block.size() < kBlock) block.resize(kBlock);
  for (;;) {
    std::size_t got = 0;
    if (data.read_some(block.data(), block.size(), wait_ms(Wait::transfer_step), got) != NetStatus::ok) return;
  }
}

// Waits (60 s) for the server's data connection from the control
// connection's peer. Connections from anywhere else are closed unused. A
// negative reply on the control connection ends the wait early.
Accepted accept_data(FtpSession& session, int listen_fd, UniqueFd& data, std::string& early_reply) {
  Connection& control = session.control;
  const SocketAddress peer = SocketAddress::peer_of(control.fd());
  const Deadline deadline(wait_ms(Wait::transfer_step));
  bool control_open = true;
  for (;;) {
    int left = deadline.remaining_ms();
    if (left <= 0) return Accepted::none;
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {control.fd(), POLLIN, 0}};
    // A reply already in the buffer needs no wait, but a data connection
    // that is waiting too is taken first, as the server sent it first.
    int n = ::poll(fds, control_open ? 2 : 1, control_open && control.buffered() > 0 ? 0 : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Accepted::none;
    }
    if (fds[0].revents & POLLIN) {
      SocketAddress from;
      UniqueFd fd = accept_from(listen_fd, from);
      if (!fd.valid()) continue;
      if (!peer.empty() && from.same_host(peer)) {
        data = std::move(fd);
        return Accepted::data;
      }
      continue;  // from elsewhere: closed unused
    }
    if (control_open && (control.buffered() > 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
      const int short_ms = wait_ms(Wait::ftp_short);
      ReplyLimits limits = ReplyLimits::each(short_ms);
      limits.first_ms = left < short_ms ? left : short_ms;
      const Reply reply = ftp_dialogue(session).expect(limits);
      if (reply.status == ReplyStatus::too_long) {
        control.close();
        early_reply.clear();
        return Accepted::refused;
      }
      if (reply.status == ReplyStatus::closed || (reply.status == ReplyStatus::timed_out && !reply.lines.empty())) {
        control_open = reply.status != ReplyStatus::closed;
        early_reply.clear();
        return Accepted::refused;
      }
      if (reply.whole()) {
        early_reply = reply.last();
        if (!early_reply.empty() && (early_reply[0] == '4' || early_reply[0] == '5')) return Accepted::refused;
      }
    }
  }
}

// Passive mode: EPSV, or PASV when the server refuses EPSV, then our
// connection to the port it names. The connection goes to the control
// connection's peer whatever address a PASV reply names, so a reply can
// never point the data at another host. 0, 74 or 76.
int open_passive(FtpSession& session, const CommandRecord& record, Connection& data) {
  const Reporter& dest = session.report;
  SocketAddress peer = SocketAddress::peer_of(session.control.fd());
  std::string reply;
  int port = 0;
  if (!session.epsv_refused) {
    // An EPSV sent ahead with the last transfer's command has its reply
    // waiting already.
    const bool ahead = session.epsv_pending;
    session.epsv_pending = false;
    const bool replied = ahead ? ftp_read_reply(session, record, reply, "EPSV", true)
                               : ftp_command(session, record, reply, "EPSV") == kReplied;
    if (!replied) {
      write_failure(dest, "Error issuing FTP EPSV command.");
      return kFtpPortFailed;
    }
    if (reply_is(reply, "229")) {
      port = passive_port(reply, true);
    } else if (!reply.empty() && reply[0] == '5') {
      session.epsv_refused = true;  // not asked again in this session
    } else {
      write_failure(dest, "Error issuing FTP EPSV command: %s", reply.c_str());
      return kFtpPortFailed;
    }
  }
  if (port == 0 && session.epsv_refused) {
    unsigned char v4[4];
    if (session.socks.empty() && !peer.ipv4_bytes(v4)) {
      write_failure(dest, "Error issuing FTP PASV command: the server refused EPSV over IPv6.");
      return kFtpPortFailed;
    }
    if (ftp_command(session, record, reply, "PASV") != kReplied || !reply_is(reply, "227") ||
        (port = passive_port(reply, false)) == 0) {
      write_failure(dest, "Error issuing FTP PASV command: %s", reply.empty() ? "no reply" : reply.c_str());
      return kFtpPortFailed;
    }
  }
  if (port == 0) {
    write_failure(dest, "Error issuing FTP EPSV command: %s", reply.c_str());
    return kFtpPortFailed;
  }
  peer.set_port(port);
  // Through SOCKS, the data goes to the host the control connection asked
  // the proxy for, at the port the server named.
  const ConnectStatus status =
      session.socks.empty()
          ? connect_address(peer, wait_ms(Wait::transfer_step), data)
          : connect_once(session.data_host, port, wait_ms(Wait::transfer_step), data, AF_UNSPEC, &session.socks);
  if (status != ConnectStatus::connected) {
    write_failure(dest, "Error FTP data socket was not created.");
    return kFtpNoDataConnection;
  }
  return 0;
}

// The size a "150 Opening BINARY mode data connection for f (1000 bytes)"
// reply announces, or -1.
std::int64_t announced_size(std::string_view reply) {
  std::size_t open = reply.rfind('(');
  if (open == std::string_view::npos) return -1;
  std::int64_t n = 0;
  std::size_t i = open + 1;
  std::size_t digits = 0;
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9' && digits < 18; ++i, ++digits) n = n * 10 + (reply[i] - '0');
  if (digits == 0 || reply.substr(i, 7) != " bytes)") return -1;
  return n;
}

// One transfer over a data connection: the listening socket and PORT (or,
// passive, the connection we make), the command and its opening reply, the
// data connection (TLS on it when the session speaks TLS), the bytes, and
// the completion reply. Once the opening reply came the server owes a
// final reply for this transfer; after a failure it is awaited briefly and
// dropped, so the next command gets its own and a dead server costs
// seconds, not another minute.
class DataExchange {
 public:
  DataExchange(FtpSession& session, const CommandRecord& record, const TransferOrder& order,
               const std::string& command, const TransferWords& words)
      : session_(session),
        record_(record),
        order_(order),
        dest_(session.report),
        command_(command),
        words_(words),
        offset_(words.offset),
        // Through SOCKS only our own connections can be made.
        passive_(record.passive == kChoiceYes || (record.passive == kChoiceUnset && !session.socks.empty())) {}

  // 0 when all of it succeeded.
  // `move_bytes` is given the opening reply, which may announce the size.
  int run(const std::function<Moved(Connection&, const std::string&)>& move_bytes,
          const std::function<void()>& connected) {
    if (int failed = open_channel()) return failed;
    const bool bytes_first = pipelined() && words_.small_upload;
    if (int failed = ask(!bytes_first)) return failed;
    if (int failed = take_connection()) return failed;
    if (connected) connected();
    const Moved moved = move_bytes(data_, opening_);
    const bool end_unproven = session_.tls && data_.end_unproven();
    close_data(moved);
    // The opening reply of bytes sent ahead: a refusal is the command's
    // end (the server dropped what came).
    if (bytes_first)
      if (int failed = read_opening()) return failed;
    if (int failed = judge_moved(moved)) return failed;
    return finish(moved, end_unproven);
  }

 private:
  int open_channel() {
    if (passive_) return open_passive(session_, record_, data_);
    listener_ = listen_on(SocketAddress::local_of(session_.control.fd()));
    if (!listener_.valid()) {
      write_failure(dest_, "Error creating FTP listen socket.");
      return kFtpNoListener;
    }
    // Sent ahead: it goes out with the command (not with a REST, which
    // must come right before the command).
    if (sends_ahead() && offset_ <= 0 && !(port_ahead_ = port_command(session_, listener_.get())).empty()) return 0;
    if (!send_port(session_, record_, listener_.get())) {
      write_failure(dest_, "Error issuing FTP PORT command.");
      return kFtpPortFailed;
    }
    return 0;
  }

  // REST for a transfer that continues (the command right after it).
  int restart() {
    if (offset_ <= 0) return 0;
    std::string reply;
    const int sent = ftp_command(session_, record_, reply, "REST " + std::to_string(offset_));
    if (sent == kCommandRefused) return words_.code;
    if (sent == kNoReply) {
      write_failure(dest_, "%s", words_.issue_error);
      return words_.code;
    }
    if (reply_is(reply, "350")) return 0;
    if (!words_.restart_refused || !words_.restart_refused(command_)) offset_ = 0;
    return 0;
  }


  // The retrieval's MDTM still to ask, ahead of the transfer's commands.
  [[nodiscard]] bool mdtm_ahead() const {
    return words_.modify_out && *words_.modify_out == kTimeNotAsked && !words_.modify_of.empty() && offset_ <= 0 &&
           sends_ahead() && command_sendable(dest_, "MDTM " + words_.modify_of);
  }
  // Plain, with a server that takes commands ahead of replies.
  [[nodiscard]] bool sends_ahead() const { return session_.pipelining && !session_.tls; }
  // ... and passive: the next EPSV goes with the command.
  [[nodiscard]] bool pipelined() const { return passive_ && sends_ahead(); }

  // The command and (with `opening`) its opening reply (110, 125 or 150);
  // pipelined, the next transfer's EPSV goes out with it.
  int ask(bool opening) {
    if (int failed = restart()) return failed;
    if (!port_ahead_.empty()) return ask_after_port();
    if (!pipelined()) {
      const int sent = ftp_command(session_, record_, opening_, command_);
      if (sent == kCommandRefused) return words_.code;
      if (sent == kNoReply) {
        write_failure(dest_, "%s", words_.issue_error);
        return words_.code;
      }
      return judge_opening();
    }
    opening_.clear();
    if (!command_sendable(dest_, command_)) return words_.code;
    settle_pending_epsv(session_);
    // The time a kept copy needs goes ahead of the command too: its reply
    // is the first to come back, so no later path meets it.
    const std::string mdtm = mdtm_ahead() ? "MDTM " + words_.modify_of : std::string();
    if (mdtm.empty()) {
      const std::string both[] = {command_, "EPSV"};
      ftp_dialogue(session_).send(both, wait_ms(Wait::ftp_reply));
    } else {
      const std::string three[] = {mdtm, command_, "EPSV"};
      ftp_dialogue(session_).send(three, wait_ms(Wait::ftp_reply));
    }
    session_.epsv_pending = true;
    if (!mdtm.empty()) {
      std::string reply;
      if (!ftp_read_reply(session_, record_, reply, mdtm, true)) {
        write_failure(dest_, "%s", words_.issue_error);
        return words_.code;
      }
      *words_.modify_out = reply_is(reply, "213") ? utc_fact_time(trimmed(std::string_view(reply).substr(3))) : -1;
    }
    return opening ? read_opening() : 0;
  }

  // PORT and the command at once; PORT's reply first. A refused PORT means
  // the command's own refusal follows: it is read too, so the next command
  // gets its own reply.
  int ask_after_port() {
    opening_.clear();
    if (!command_sendable(dest_, command_)) return words_.code;
    settle_pending_epsv(session_);
    // The time a kept copy needs goes first, its reply the first back.
    const std::string mdtm = mdtm_ahead() ? "MDTM " + words_.modify_of : std::string();
    if (mdtm.empty()) {
      const std::string both[] = {port_ahead_, command_};
      ftp_dialogue(session_).send(both, wait_ms(Wait::ftp_reply));
    } else {
      const std::string three[] = {mdtm, port_ahead_, command_};
      ftp_dialogue(session_).send(three, wait_ms(Wait::ftp_reply));
    }
    std::string reply;
    if (!mdtm.empty()) {
      if (!ftp_read_reply(session_, record_, reply, mdtm, true)) {
        write_failure(dest_, "%s", words_.issue_error);
        return words_.code;
      }
      *words_.modify_out = reply_is(reply, "213") ? utc_fact_time(trimmed(std::string_view(reply).substr(3))) : -1;
    }
    if (!ftp_read_reply(session_, record_, reply, port_ahead_.substr(0, 4), true) || !reply_is(reply, "200")) {
      write_failure(dest_, "Error issuing FTP PORT command.");
      if (!session_.control_lost) drain();
      return kFtpPortFailed;
    }
    return read_opening();
  }

  int read_opening() {
    if (!ftp_read_reply(session_, record_, opening_, command_, true)) {
      write_failure(dest_, "%s", words_.issue_error);
      return words_.code;
    }
    return judge_opening();
  }

  int judge_opening() {
    if (reply_is(opening_, "150") || reply_is(opening_, "125") || reply_is(opening_, "110")) return 0;
    if (session_.quiet_refusal && !opening_.empty() && opening_[0] == '5') {
      session_.refusal = opening_;
      return words_.code;
    }
    write_failure(dest_, "%s: %s", words_.failed, opening_.c_str());
    if (!session_.tls) hint_tls_if_wanted(dest_, opening_);
    return words_.code;
  }

  std::string drain() {
    std::string dropped;
    return ftp_read_reply(session_, record_, dropped, "", false, Wait::ftp_drain) ? dropped : std::string();
  }

  // The server's connection (active mode), and TLS on the data connection.
  int take_connection() {
    if (!passive_) {
      UniqueFd data_fd;
      const Accepted accepted = accept_data(session_, listener_.get(), data_fd, early_);
      listener_.reset();
      if (accepted != Accepted::data) {
        write_failure(dest_, "Error FTP data socket was not created.");
        if (accepted == Accepted::none) drain();
        return kFtpNoDataConnection;
      }
      data_ = Connection(std::move(data_fd), 4096);
    }
    if (!session_.tls) return 0;
    // We are the TLS client on the data connection too, whoever connected,
    // and resume a session of this run's: servers check that the data
    // connection belongs to the same client. Its tickets are kept for the
    // next data connection.
    if (int failed = start_tls(*session_.tls, data_, session_.tls_host, dest_, false, true, true)) {
      data_.close();
      drain();
      return failed;
    }
    return 0;
  }

  void close_data(const Moved& moved) {
    if (session_.tls && moved.net == NetStatus::ok && moved.local_error == 0) {
      // The TLS close tells the server the data ended where we meant it to;
      // after an upload its own close_notify comes before its final reply.
      data_.shutdown_stream(wait_ms(Wait::transfer_step));
      if (!words_.retrieving) drain_until_closed(data_, session_.block);
    }
    // Closing the data connection tells the server a stored file is
    // complete.
    data_.close();
  }

  // A transfer the network or the local file cut short.
  int judge_moved(const Moved& moved) {
    if (moved.over_bound) {
      write_failure(dest_, "The host listing is longer than 64 MiB or 1000000 lines: nothing is done on its strength.");
      drain();
      return words_.code;
    }
    if (moved.net == NetStatus::timed_out) {
      write_failure(dest_, "Host is not responding.");
      drain();
      return kFtpNotResponding;
    }
    if (moved.local_error != 0) {
      write_failure(dest_, "%s (%s).", words_.local_error, words_.local_path.c_str());
      drain();
      return kLocalFile;
    }
    if (moved.net != NetStatus::ok && moved.tls) {
      drain();
      write_failure(dest_, "TLS error with %s: %s.", session_.tls_host.c_str(), moved.failure.c_str());
      return kTlsFailure;
    }
    if (moved.net != NetStatus::ok) {
      std::string final_reply = drain();
      if (final_reply.empty() || reply_is(final_reply, "226") || reply_is(final_reply, "250"))
        final_reply = moved.failure;
      write_failure(dest_, "%s: %s", words_.failed, final_reply.c_str());
      return words_.code;
    }
    return 0;
  }

  // The completion reply (it may have come while the data connection was
  // awaited), and the size an opening reply announced.
  int finish(const Moved& moved, bool end_unproven) {
    std::string reply;
    if (!early_.empty() && early_[0] == '2') {
      reply = early_;
    } else if (!ftp_read_reply(session_, record_, reply, command_, true)) {
      reply.clear();
    }
    if (!reply_is(reply, "226") && !reply_is(reply, "250")) {
      write_failure(dest_, "%s: %s", words_.failed, reply.c_str());
      return words_.code;
    }
    // A binary retrieval whose opening reply names its size must bring
    // exactly that many bytes. Where TLS data ends without close_notify,
    // only the final reply and an announced size can tell a whole file from
    // a cut one: the size must then be met in every mode.
    const std::int64_t announced =
        words_.retrieving && !order_.ascii && order_.kind != TransferOrder::Kind::listing ? announced_size(opening_) : -1;
    const std::int64_t announced_any = words_.retrieving ? announced_size(opening_) : -1;
    const std::int64_t due = announced >= 0 ? announced : end_unproven ? announced_any : -1;
    // After REST a server may announce what is left or the whole file.
    if (due >= 0 && moved.bytes != due && (offset_ <= 0 || moved.bytes + offset_ != due)) {
      write_failure(dest_, "%s: Received %lld of %lld bytes.", words_.failed, static_cast<long long>(moved.bytes),
                    static_cast<long long>(due));
      return words_.code;
    }
    return 0;
  }

  FtpSession& session_;
  const CommandRecord& record_;
  const TransferOrder& order_;
  const Reporter& dest_;
  std::string command_;
  const TransferWords& words_;
  std::int64_t offset_;
  const bool passive_;
  UniqueFd listener_;
  std::string port_ahead_;  // active, sent ahead: the PORT that goes with the command
  Connection data_;
  std::string opening_;  // the opening reply
  std::string early_;    // a reply that came while the data connection was awaited
};

int exchange_data(FtpSession& session, const CommandRecord& record, const TransferOrder& order,
                  const std::string& command, const std::function<Moved(Connection&, const std::string&)>& move_bytes,
                  const TransferWords& words, const std::function<void()>& connected) {
  DataExchange exchange(session, record, order, command, words);
  return exchange.run(move_bytes, connected);
}

double percent_of(std::int64_t total, std::int64_t size) {
  if (size <= 0) return 100.0;
  return static_cast<double>(total) * 100.0 / static_cast<double>(size);
}

// A file's bytes onto the data connection, a block at a time (read and
// sent 64 KiB at a time on a plain connection), with the percentage after
// each block. In ASCII mode every bare LF goes out as CR LF, the network's
// text form, and a CR LF already in the file stays one (also when a block
// ends between the two); the percentage and the end follow the file's own
// bytes.
Moved store_bytes(Connection& data, std::vector<char>& block, int file_fd, std::int64_t size, bool ascii,
                  const Reporter& dest, std::string_view what, ReportLine& line) {
  Moved moved;
  trace_send_path(data, ascii, what);
  write_progress(dest, "[0%% Completed]");
  TransferMeter meter(dest, size, [size](std::int64_t bytes) {
    return format_text("[%1.0f%% Completed]", percent_of(bytes, size));
  });
  std::int64_t total = 0;
  std::string converted;
  bool after_cr = false;  // the byte before this block's first was a CR
  if (block.size() < kBlock) block.resize(kBlock);
  // The file's own bytes, as they are read, are what the report counts and
  // hashes.
  const auto seen = [&line](const char* bytes, std::size_t n) { line.pass(bytes, n); };
  while (total < size) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, size - total));
    std::size_t sent = 0;
    NetStatus s;
    if (ascii) {
      ssize_t n;
      do {
        n = ::read(file_fd, block.data(), chunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        moved.local_error = errno;
        return moved;
      }
      sent = static_cast<std::size_t>(n);
      seen(block.data(), sent);
      converted.clear();
      for (std::size_t i = 0; i < sent; ++i) {
        if (block[i] == '\n' && !after_cr) converted.push_back('\r');
        converted.push_back(block[i]);
        after_cr = block[i] == '\r';
      }
      s = sent == 0 ? NetStatus::ok : data.write_all(converted, wait_ms(Wait::transfer_step));
    } else {
      s = data.send_file(file_fd, block, chunk, wait_ms(Wait::transfer_step), sent, seen);
    }
    total += static_cast<std::int64_t>(sent);
    if (s == NetStatus::file_error) {
      moved.local_error = errno ? errno : EIO;
      return moved;
    }
    if (s != NetStatus::ok) {
      moved.net = s;
      moved.failure = data.failure();
      moved.tls = data.tls_failed();
      return moved;
    }
    if (sent == 0) break;  // the file ended early
    meter.advance(total, true);
  }
  write_progress(dest, "[%1.0f%% Done]", percent_of(total, size));
  return moved;
}

// CR LF into LF as the bytes pass, a CR at the end of one block held until
// the next shows what follows it; a lone CR stays.
class LineEndsToLocal {
 public:
  void convert(const char* data, std::size_t size, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < size; ++i) {
      char c = data[i];
      if (pending_cr_) {
        pending_cr_ = false;
        if (c == '\n') {
          out.push_back('\n');
          continue;
        }
        out.push_back('\r');
      }
      if (c == '\r')
        pending_cr_ = true;
      else
        out.push_back(c);
    }
  }
  // What is still held at the end of the data.
  void finish(std::string& out) {
    out.clear();
    if (pending_cr_) out.push_back('\r');
    pending_cr_ = false;
  }

 private:
  bool pending_cr_ = false;
};

// How the bytes of a retrieval are written: as they come, with CR LF made
// LF (an ASCII file), or with a CR before every LF (a terminal).
enum class LocalForm { exact, to_lf, expanded };

// The data connection into the local file until the server closes it. A
// `bounded` one (a work listing) ends past kWorkListingBytes or
// kWorkListingLines.
Moved retrieve_bytes(Connection& data, std::vector<char>& block, SplicePipe& pipe, int file_fd, bool console,
                     LocalForm form, const Reporter& dest, std::string_view what, ReportLine& line,
                     std::int64_t size, bool bounded = false) {
  Moved moved;
  if (block.size() < kBlock) block.resize(kBlock);
  if (!console) write_progress(dest, "[Bytes transferred: %d]", 0);
  // On the console the data is the output: no line of progress is drawn.
  TransferMeter meter(console ? Reporter::quiet() : dest, size, [](std::int64_t bytes) {
    return format_text("[Bytes transferred: %lld]", static_cast<long long>(bytes));
  });
  std::int64_t total = 0;
  std::int64_t shown = 0;
  std::string converted;
  LineEndsToLocal to_lf;
  // Bytes kept exactly go from the socket into the file inside the kernel
  // where they can: copied once, not through the block.
  std::optional<CopyReason> need;
  if (console)
    need = CopyReason::console;
  else if (form != LocalForm::exact)
    need = CopyReason::converted;
  else if (line.hashing())
    need = CopyReason::checksum;  // the digest needs the bytes in hand
  else if (bounded)
    need = CopyReason::bounded;
  const bool direct = choose_splice(data, pipe, need, what);
  std::int64_t lines = 0;
  constexpr auto kShownStep = static_cast<std::int64_t>(2 * kBlock);
  for (;;) {
    std::size_t got = 0;
    bool written = false;
    NetStatus s;
    if (direct && data.can_splice() && pipe.ready()) {
      // Up to the next progress line, so the lines come where they did.
      const auto step = static_cast<std::size_t>(kShownStep - total % kShownStep);
      int err = 0;
      s = data.splice_to(file_fd, pipe, step, wait_ms(Wait::transfer_step), got, err);
      if (s == NetStatus::file_error) {
        moved.local_error = err;
        return moved;
      }
      written = true;
    } else {
      s = data.read_some(block.data(), block.size(), wait_ms(Wait::transfer_step), got);
    }
    if (s == NetStatus::closed) break;
    if (s != NetStatus::ok) {
      moved.net = s;
      moved.failure = data.failure();
      moved.tls = data.tls_failed();
      return moved;
    }
    total += static_cast<std::int64_t>(got);
    moved.bytes = total;
    // One line for every two blocks' worth of data.
    const bool design_line = total / kShownStep > shown;
    if (design_line) shown = total / kShownStep;
    meter.advance(total, design_line);
    if (written) {
      line.count(static_cast<std::int64_t>(got));
      continue;
    }
    if (bounded) {
      lines += std::count(block.data(), block.data() + got, '\n');
      if (total > kWorkListingBytes || lines > kWorkListingLines) {
        moved.over_bound = true;
        return moved;
      }
    }
    const char* out = block.data();
    std::size_t length = got;
    if (form == LocalForm::expanded) {
      converted.clear();
      for (std::size_t i = 0; i < got; ++i) {
        if (block[i] == '\n') converted.push_back('\r');
        converted.push_back(block[i]);
      }
    } else if (form == LocalForm::to_lf) {
      to_lf.convert(block.data(), got, converted);
    }
    if (form != LocalForm::exact) {
      out = converted.data();
      length = converted.size();
    }
    // What the local file holds is what the checksum and the count tell.
    line.pass(out, length);
    if (int err = write_fully(file_fd, out, length)) {
      moved.local_error = err;
      return moved;
    }
  }
  if (form == LocalForm::to_lf) {
    to_lf.finish(converted);
    line.pass(converted.data(), converted.size());
    if (int err = write_fully(file_fd, converted.data(), converted.size())) {
      moved.local_error = err;
      return moved;
    }
  }
  if (!console) write_progress(dest, "[Bytes transferred: %lld (done)]", static_cast<long long>(total));
  return moved;
}

}  // namespace

namespace {

// Where a resumed store continues: the host file's size, when it is no
// larger than the local file and not older than it (its bytes so far were
// sent from this version of the file); else 0, a fresh store.
std::int64_t store_offset(FtpSession& session, const CommandRecord& record, const std::string& host_path,
                          const struct stat& st) {
  HostFacts facts;
  if (!ftp_host_facts(session, record, host_path, facts) || !facts.is_file) return 0;
  if (facts.size <= 0 || facts.size > static_cast<std::int64_t>(st.st_size)) return 0;
  if (facts.modify < 0 || facts.modify < static_cast<std::int64_t>(st.st_mtime)) return 0;
  write_message(session.report, "Resuming at byte %lld of %lld.", static_cast<long long>(facts.size),
                static_cast<long long>(st.st_size));
  return facts.size;
}

int store_file(FtpSession& session, const CommandRecord& record, const TransferOrder& order, ReportLine& line) {
  const Reporter& dest = session.report;
  const std::string local_path = order.local_path.value_or(std::string());
  std::string host_path;
  if (order.host_path)
    host_path = *order.host_path;
  else
    host_target_name(host_path, local_path, order.host_dir);
  line.set_remote(host_path);
  line.set_local(local_path);
  const ReportAbout about(session, host_path);
  write_progress(dest, "Storing File...%s", host_path.c_str());
  // Opened before it is judged, so what is sent is what was judged; a FIFO
  // does not hold the open up (it is no file to send).
  UniqueFd file;
  const int opened = open_for_reading(local_path, file, O_NONBLOCK);
  if (opened == kLinkRefused) {
    write_failure(dest, "%s", refused_link_message().c_str());
    return kLocalFile;
  }
  struct stat st {};
  if (opened == ENOENT || opened == ENOTDIR || opened == EISDIR ||
      (opened == 0 && ::fstat(file.get(), &st) == 0 && !S_ISREG(st.st_mode))) {
    write_failure(dest, "Local file was not found (%s).", local_path.c_str());
    return kFtpLocalFileMissing;
  }
  if (opened != 0 || ::fstat(file.get(), &st) != 0) {
    write_failure(dest, "Error opening local file (%s).", local_path.c_str());
    return kLocalFile;
  }
  std::string command = "STOR " + host_path;
  if (!command_sendable(dest, command)) return kFtpStoreFailed;
  // Where commands go ahead of their replies, what the server offers is
  // known before the first transfer: asked later, FEAT would cost the EPSV
  // sent ahead.
  if (order.keep_time && sends_ahead(session)) ftp_features(session, record);

  TransferWords words {kFtpStoreFailed, false, "Error issuing FTP STOR command.", "Error storing FTP file",
                       "Error reading local file", local_path, 0, nullptr};
  const auto size = static_cast<std::int64_t>(st.st_size);
  words.small_upload = size <= kSmallUpload;
  const int file_fd = file.get();
  if (order.resume && !order.ascii) {
    words.offset = store_offset(session, record, host_path, st);
    if (words.offset > 0 && ::lseek(file_fd, words.offset, SEEK_SET) != words.offset) {
      write_failure(dest, "Error reading local file (%s).", local_path.c_str());
      return kLocalFile;
    }
    // A server that takes no REST for STOR may still append.
    words.restart_refused = [&host_path](std::string& stor) {
      stor = "APPE " + host_path;
      return true;
    };
  }
  int result = exchange_data(
      session, record, order, command,
      [&](Connection& data, const std::string&) {
        return store_bytes(data, session.block, file_fd, size - words.offset, order.ascii, dest, command, line);
      },
      words, nullptr);
  file.reset();
  // The SITE after it is an operation of its own.
  line.finish(result);
  // The host file gets the local file's time where the server can set it.
  if (result == 0 && order.keep_time) ftp_set_host_time(session, record, host_path, static_cast<std::int64_t>(st.st_mtime));
  if (result == 0 && !order.site_command.empty()) result = ftp_site_for(session, record, order.site_command, host_path);
  return result;
}

}  // namespace

int ftp_store(FtpSession& session, const CommandRecord& record, const TransferOrder& order) {
  ReportLine line(session.report, "store", record.host.str());
  return line.finish(store_file(session, record, order, line));
}

namespace {

// The data of `command` (RETR or LIST) into the open file `file_fd`.
int retrieve_into(FtpSession& session, const CommandRecord& record, const TransferOrder& order,
                  const std::string& command, int file_fd, bool console, LocalForm form,
                  const std::string& local_name, ReportLine& line, bool bounded = false, std::int64_t offset = 0,
                  std::function<bool(std::string&)> restart_refused = nullptr, std::int64_t* modify_out = nullptr) {
  const Reporter& dest = session.report;
  TransferWords words {kFtpRetrieveFailed, true, "Error issuing FTP RETR command.", "Error retrieving FTP file",
                       "Error writing local file", local_name, offset, std::move(restart_refused)};
  if (modify_out) {
    words.modify_of = order.host_path.value_or(std::string());
    words.modify_out = modify_out;
  }
  auto connected = [console, &dest] {
    if (!console) return;
    write_message(dest, "%s", "");
    std::fflush(stdout);
  };
  return exchange_data(
      session, record, order, command,
      [&](Connection& data, const std::string& opening) {
        return retrieve_bytes(data, session.block, session.pipe, file_fd, console, form, dest, command, line,
                              announced_size(opening), bounded);
      },
      words, connected);
}

// The host file's time for the local copy: what the listing gave exactly,
// else MDTM (or MLST) where offered, else a LIST line's minute. -1: none.
std::int64_t host_time_of(FtpSession& session, const CommandRecord& record, const TransferOrder& order,
                          const std::string& host_path) {
  if (order.host_modify >= 0) return order.host_modify;
  const std::int64_t asked = ftp_host_modify(session, record, host_path);
  return asked >= 0 ? asked : order.listed_modify;
}

// What a partial retrieval was cut from: the host file by its server and
// path, and its size and time then.
std::string resume_record(const CommandRecord& record, const std::string& host_path, const HostFacts& facts) {
  return "source ftp://" + record.host.str() + ":" + std::to_string(record.port) + "/" + host_path + "\nsize " +
         std::to_string(facts.size) + "\nmodify " + (facts.modify >= 0 ? utc_fact_text(facts.modify) : "-") + "\n";
}

std::string partial_path_of(const std::string& local_path) {
  const std::size_t slash = local_path.rfind('/');
  if (slash == std::string::npos) return "." + local_path + ".part";
  return local_path.substr(0, slash + 1) + "." + local_path.substr(slash + 1) + ".part";
}

// A resumable retrieval continues its partial file when the host file is
// still the one it was cut from (the same size and time, both known), else
// starts it afresh. `offset` is where the data continues. 0 or 77.
int start_or_continue(FtpSession& session, const CommandRecord& record, const TransferOrder& order,
                      const std::string& host_path, const std::string& local_path, RetrievalTarget& target,
                      HostFacts& facts, std::int64_t& offset, std::string& cut_from) {
  facts.size = order.host_size;
  facts.modify = order.host_modify;
  if (facts.size < 0 || facts.modify < 0) ftp_host_facts(session, record, host_path, facts);
  cut_from = resume_record(record, host_path, facts);
  const std::int64_t have = target.partial_size();
  const bool known = facts.size >= 0 && facts.modify >= 0;
  if (known && have > 0 && have <= facts.size && target.partial_record() == cut_from && target.continue_partial()) {
    offset = have;
    write_message(session.report, "Resuming at byte %lld of %lld.", static_cast<long long>(have),
                  static_cast<long long>(facts.size));
    return 0;
  }
  offset = 0;
  if (!target.start_partial(cut_from)) {
    write_failure(session.report, "Error writing local file (%s).", partial_path_of(local_path).c_str());
    return kLocalFile;
  }
  return 0;
}

int retrieve_file(FtpSession& session, const CommandRecord& record, const TransferOrder& order, ReportLine& line) {
  const Reporter& dest = session.report;
  const std::string host_path = order.host_path.value_or(std::string());
  const bool listing = order.kind == TransferOrder::Kind::listing;
  line.set_remote(host_path);
  write_progress(dest, "Retrieving File...%s", host_path.c_str());
  std::optional<ReportAbout> about;
  if (!listing) about.emplace(session, host_path);
  // A name taken from the host path is a file's, whatever it reads.
  const bool derived = !order.local_path;
  std::string local_path;
  if (derived) {
    std::string name;
    if (!local_target_name(order.local_dir, name, host_path)) {
      write_failure(dest, "Host file skipped: its name cannot be a local file name (%s).",
                    shown_text(name).c_str());
      return kLocalFile;
    }
    if (!name_fits(dest, name, "LOCALFILE")) return kRefused;
    local_path = derived_local_path(order.local_dir, name);
  } else {
    local_path = *order.local_path;
  }
  line.set_local(local_path);
  const bool console = !derived && local_path == "con";
  const std::string command = listing ? (host_path.empty() ? std::string("LIST") : "LIST " + host_path)
                                      : "RETR " + host_path;
  if (!command_sendable(dest, command)) return kFtpRetrieveFailed;

  RetrievalTarget target;
  // Only an exact copy can be continued at a byte offset, and only where
  // no CHECKSUM must see every byte of the file.
  const bool resumable = order.resume && !console && !listing && !order.ascii && !line.hashing();
  if (int err = resumable ? target.open_resumable(local_path) : target.open(local_path)) {
    if (err == kLinkRefused)
      write_failure(dest, "%s", refused_link_message().c_str());
    else if (err == ENXIO)
      write_failure(dest, "Error opening local file (%s): %s.", local_path.c_str(), open_error_text(err).c_str());
    else
      write_failure(dest, "Error opening local file (%s).", local_path.c_str());
    return kLocalFile;
  }
  // A terminal gets CR LF line ends as designed; piped output stays exact.
  // A file retrieved in ASCII mode gets the local text form (LF); a listing
  // is kept as the server sent it.
  LocalForm form = LocalForm::exact;
  if (console && ::isatty(STDOUT_FILENO) == 1)
    form = LocalForm::expanded;
  else if (!console && order.ascii && !listing)
    form = LocalForm::to_lf;
  HostFacts facts;
  std::int64_t offset = 0;
  std::string cut_from;
  if (target.resumable()) {
    if (int failed = start_or_continue(session, record, order, host_path, local_path, target, facts, offset, cut_from))
      return failed;
  }
  int result = 0;
  // The host file's time, when the copy keeps it and nothing gave it yet:
  // asked with the command where commands go ahead (kNotAsked otherwise).
  const bool keeps_time = order.keep_time && !console && !listing;
  std::int64_t ahead_modify = kTimeNotAsked;
  const bool time_wanted = keeps_time && order.host_modify < 0 && facts.modify < 0 && sends_ahead(session) &&
                           ftp_features(session, record).mdtm;
  // A partial that is whole already needs no transfer.
  if (offset == 0 || offset < facts.size)
    result = retrieve_into(
        session, record, order, command, target.fd(), console, form, local_path, line, false, offset,
        [&target, &cut_from](std::string&) {
          // Without REST the file comes from its start.
          target.start_partial(cut_from);
          return false;
        },
        time_wanted ? &ahead_modify : nullptr);
  if (result == 0 && target.resumable() && facts.size >= 0 && target.partial_size() != facts.size) {
    write_failure(dest, "Error retrieving FTP file: Received %lld of %lld bytes.",
                  static_cast<long long>(target.partial_size()), static_cast<long long>(facts.size));
    result = kFtpRetrieveFailed;
  }
  if (result != 0) {
    if (target.resumable() && target.partial_size() > 0)
      write_message(dest, "The partial file is kept for RESUME(yes): %s", partial_path_of(local_path).c_str());
    target.abort();
    return result;
  }
  if (keeps_time) {
    std::int64_t t = facts.modify >= 0 ? facts.modify : order.host_modify;
    if (t < 0 && ahead_modify >= 0) t = ahead_modify;
    if (t < 0 && ahead_modify == kTimeNotAsked) t = host_time_of(session, record, order, host_path);
    target.keep_time(t >= 0 ? t : order.listed_modify);
  }
  if (!target.commit()) {
    write_failure(dest, "Error writing local file (%s).", local_path.c_str());
    return kLocalFile;
  }
  // The SITE after it is an operation of its own.
  line.finish(result);
  if (!order.site_command.empty()) result = ftp_site_for(session, record, order.site_command, host_path);
  return result;
}

}  // namespace

int ftp_retrieve(FtpSession& session, const CommandRecord& record, const TransferOrder& order) {
  ReportLine line(session.report, order.kind == TransferOrder::Kind::listing ? "list" : "retrieve",
                  record.host.str());
  return line.finish(retrieve_file(session, record, order, line));
}

std::string name_pattern_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.find_first_of("*?[") == std::string_view::npos) return std::string();
  return std::string(last);
}

bool listed_name_wanted(std::string_view name, const std::string& pattern) {
  // "." and ".." are never files of a listing, whatever a server says.
  if (name.empty() || name == "." || name == "..") return false;
  if (pattern.empty()) return true;
  return ::fnmatch(pattern.c_str(), std::string(name).c_str(), 0) == 0;
}

int fetch_wildcard_listing(FtpSession& session, const CommandRecord& record, const std::string& host_path,
                           const std::string& directory, WorkListing& work) {
  const bool wildcard = !name_pattern_of(host_path).empty();
  // MLSD lists directories only: the wildcard's directory, matched here.
  if (wildcard && ftp_features(session, record).mlst) return fetch_listing(session, record, directory, work);
  session.quiet_refusal = wildcard;
  session.refusal.clear();
  int result = fetch_listing(session, record, host_path, work);
  session.quiet_refusal = false;
  if (result != 0 && wildcard && !session.refusal.empty()) {
    // A server that lists no wildcard paths: its directory, matched here.
    session.refusal.clear();
    result = fetch_listing(session, record, directory, work);
  }
  return result;
}

std::vector<ListedEntry> WorkListing::entries(const CommandRecord& record) const {
  std::vector<ListedEntry> out;
  TextReader reader(fd());
  std::string line;
  while (reader.is_open() && reader.next(line) && !line.empty()) {
    ListedEntry e;
    if (mlsd_ ? parse_mlsd_line(line, e) : list_line_entry(record, line, e)) out.push_back(std::move(e));
  }
  return out;
}

namespace {

// One listing command's data into a fresh work file, within the work
// listing's bound.
int list_into(FtpSession& session, const CommandRecord& record, const std::string& host_path,
              const std::string& command, WorkFile& file) {
  const Reporter& dest = session.report;
  TransferOrder listing;
  listing.host_path = host_path;
  listing.kind = TransferOrder::Kind::listing;
  write_progress(dest, "Retrieving File...%s", host_path.c_str());
  if (!command_sendable(dest, command)) return kFtpRetrieveFailed;
  // Written straight into a file of its own: no name to make, replace or
  // remove, which on a busy disk would each wait for the journal.
  file = WorkFile::create("$$temp$$.dir");
  if (!file.valid()) {
    write_failure(dest, "Error opening local file (%s).", "$$temp$$.dir");
    return kLocalFile;
  }
  // A listing the program reads for itself is no line of the report.
  ReportLine none;
  return retrieve_into(session, record, listing, command, file.fd(), false, LocalForm::exact, "$$temp$$.dir", none,
                       true);
}

}  // namespace

int fetch_listing(FtpSession& session, const CommandRecord& record, const std::string& host_path, WorkListing& work) {
  const Reporter& dest = session.report;
  if (!name_fits(dest, host_path, "HOSTFILE")) return kRefused;
  work.mlsd_ = false;
  if (ftp_features(session, record).mlst) {
    // A refused MLSD (of a file, or by a server that offers MLST alone)
    // is asked again as LIST, quietly.
    const bool quiet = session.quiet_refusal;
    const std::string kept = session.refusal;
    session.quiet_refusal = true;
    session.refusal.clear();
    const int listed =
        list_into(session, record, host_path, host_path.empty() ? std::string("MLSD") : "MLSD " + host_path, work.file_);
    const bool refused = listed != 0 && !session.refusal.empty();
    session.quiet_refusal = quiet;
    session.refusal = kept;
    if (listed == 0) {
      work.mlsd_ = true;
      return 0;
    }
    if (!refused) return listed;
  }
  return list_into(session, record, host_path, host_path.empty() ? std::string("LIST") : "LIST " + host_path,
                   work.file_);
}

}  // namespace brimlet
