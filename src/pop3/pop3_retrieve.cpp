// EMAIL RETRIEVE: one mailbox into one mail file (CR LF with separators,
// standard mbox, or a Maildir), or onto the console.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>

#include "core/control_file.h"
#include "core/keywords.h"
#include "core/message_numbers.h"
#include "mailbox/mail_file.h"
#include "mailbox/mail_lock.h"
#include "mailbox/maildir.h"
#include "mailbox/mbox_writer.h"
#include "net/connection.h"
#include "net/limits.h"
#include "platform/exit_code.h"
#include "platform/link_rule.h"
#include "platform/retrieval_target.h"
#include "pop3/message_receiver.h"
#include "pop3/pop3.h"
#include "pop3/pop3_drivers.h"
#include "pop3/pop3_responses.h"
#include "pop3/pop3_wire.h"
#include "support/messages.h"
#include "support/progress_meter.h"
#include "support/report.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

// Requests sent ahead of their responses when the server announces
// PIPELINING: enough to keep the server busy while a message is stored,
// few enough that the commands never fill a socket buffer.
constexpr std::size_t kWindow = 16;
// Refusals in a row after which the rest of a mailbox is not asked for.
constexpr int kRefusalLimit = 3;
// A capability listing longer than this is no capability listing.
constexpr std::size_t kCapaLineLimit = 1000;
// The header lines of HEADERS(y) end here unless MAXSIZE says otherwise.
constexpr std::int64_t kHeaderLimit = 1024 * 1024;

// The message of a path through a link another user planted; its code.
int refused_link(const Reporter& dest) {
  write_failure(dest, "%s", refused_link_message().c_str());
  return kLocalFile;
}

enum class MailKind {
  console,    // LOCALFILE(con) without HEADERS: each message after its banner
  crlf_file,  // the separators of SEPARATOR, CR LF line ends
  mbox,       // SEPARATOR(unix): the standard mbox form
  maildir,
};

MailKind kind_of(const CommandRecord& record, const std::string& mail_file) {
  const bool console = is_console_name(mail_file);
  if (console && !record.headers) return MailKind::console;
  // A Maildir holds one file per message: no separator applies.
  if (!console && is_maildir_path(mail_file)) return MailKind::maildir;
  if (equals_ignore_case(record.separator.view(), "unix")) return MailKind::mbox;
  return MailKind::crlf_file;
}

// One message on its way into the mail file: the text as it arrives
// (unstuffed), through the header selection of HEADERS(y), into the form
// of the mail file. It is kept whole, or undone.
class MessageWriter {
 public:
  MessageWriter(const CommandRecord& record, const Reporter& report, MailKind kind, const std::string& path,
                MailSink& sink, const Maildir& box)
      : record_(record), report_(report), kind_(kind), path_(path), sink_(sink), box_(box) {}

  // Opens the message's place. 0, or the failure's code after its message.
  int begin(int number, int count) {
    const Reporter& dest = report_;
    selector_ = HeaderSelector{};
    crlf_ = CrlfLines{};
    failed_ = false;
    if (kind_ == MailKind::maildir) {
      maildir_ = std::make_unique<MaildirMessage>();
      if (maildir_->open(box_) != 0) {
        write_failure(dest, "Error writing message text to local file.");
        return kMailFileNotWritten;
      }
      return 0;
    }
    int error = sink_.open(path_);
    if (error == kLinkRefused) {
      return refused_link(dest);
    }
    if (error == ESTALE) {
      write_failure(dest, "The mail file %s was replaced by another program during the run; the message was not stored.",
                    path_.c_str());
      return kMailFileNotWritten;
    }
    if (error != 0) {
      write_failure(dest, "Error writing message text to local file.");
      return kMailFileNotWritten;
    }
    sink_.begin();
    if (kind_ == MailKind::console) {
      char banner[96];
      std::snprintf(banner, sizeof banner, "-=-=-=-=-=-= Message [%d of %d] =-=-=-=-=-=-", number, count);
      sink_.write_line(banner);
    } else if (kind_ == MailKind::mbox) {
      mbox_.emplace(sink_, static_cast<std::int64_t>(std::time(nullptr)));
    } else {
      write_separator(record_, sink_, number, count);
    }
    return 0;
  }

  void text(std::string_view chunk) {
    if (!record_.headers) return put(chunk);
    selected_.clear();
    selector_.feed(chunk, selected_);
    put(selected_);
  }

  // The message is complete. 0 when it is kept (on the disk only once the
  // mail is synced; a Maildir message then waits in take_waiting() for its
  // commit), else 201 after its message.
  int finish(std::int64_t size) {
    if (record_.headers) {
      selected_.clear();
      selector_.finish(size, selected_);
      put(selected_);
    }
    bool kept = !failed_;
    if (kind_ == MailKind::maildir) {
      kept = kept && maildir_->finish_writing();
    } else {
      if (mbox_) kept = mbox_->finish() && kept;
      mbox_.reset();
      kept = kept && sink_.keep(false);
    }
    if (!kept) {
      abort();
      write_failure(report_, "Error writing message text to local file.");
      return kMailFileNotWritten;
    }
    return 0;
  }

  void abort() {
    mbox_.reset();
    maildir_.reset();
    if (sink_.is_open()) sink_.undo();
    if (sink_.take_undo_refused())
      write_failure(report_,
                    "Another program wrote to the mail file %s during the message; its unfinished part was left in "
                    "the file, so nothing of the other program's is lost.",
                    path_.c_str());
  }

  std::unique_ptr<MaildirMessage> take_waiting() { return std::move(maildir_); }

 private:
  void put(std::string_view data) {
    if (failed_ || data.empty()) return;
    bool ok = true;
    switch (kind_) {
      case MailKind::console:
        ok = sink_.write(data);
        break;
      case MailKind::crlf_file:
        lines_.clear();
        crlf_.feed(data, lines_);
        ok = sink_.write(lines_);
        break;
      case MailKind::mbox:
        ok = mbox_->write(data);
        break;
      case MailKind::maildir:
        ok = maildir_->write(data);
        break;
    }
    // The rest of the message is still received (and dropped), so the
    // connection stays in step for the next one.
    if (!ok) failed_ = true;
  }

  const CommandRecord& record_;
  const Reporter& report_;
  MailKind kind_;
  const std::string& path_;
  MailSink& sink_;
  const Maildir& box_;
  std::optional<MboxWriter> mbox_;
  std::unique_ptr<MaildirMessage> maildir_;
  HeaderSelector selector_;
  CrlfLines crlf_;
  std::string selected_;
  std::string lines_;
  bool failed_ = false;
};

// Checks the mail file's place before anything is sent: a path through a
// link another user planted, another user's file in a shared directory, or
// a directory that is not there could never take a message. 0, or the code after its message.
int check_mail_file(const Reporter& dest, MailKind kind, const std::string& path, Maildir& box) {
  if (is_console_name(path)) return 0;
  if (kind == MailKind::maildir) {
    int error = box.open(path, true);
    if (error == kLinkRefused) {
      return refused_link(dest);
    }
    if (error != 0) {
      write_failure(dest, "Error opening local file (%s).", path.c_str());
      return kMailFileNotWritten;
    }
    return 0;
  }
  WalkedPath walked;
  int error = walk_local_path(path, walked);
  // Nor is another user's file in a shared directory appended to.
  if (error == 0) error = judge_for_writing(walked.dir.get(), walked.dir_path, walked.name);
  if (error == kLinkRefused) {
    return refused_link(dest);
  }
  struct stat st {};
  if (error == 0 && ::fstatat(walked.dir.get(), walked.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    error = EISDIR;
  if (error != 0) {
    write_failure(dest, "Error writing message text to local file.");
    return kMailFileNotWritten;
  }
  return 0;
}

// Records what was retrieved (and, with `drop_gone`, forgets the ids no
// longer on the server). 0, or 77 after its message.
int save_new_mail_state(const Reporter& dest, NewMailState& seen, const UidlListing& listing, bool drop_gone,
                        const std::vector<int>& added) {
  // Runs of other accounts may rewrite the shared file too: one at a time,
  // each from what the file holds then.
  StateFileLock::Rewrite turn = seen.lock.rewrite(wait_ms(Wait::mail_lock));
  if (seen.lock.held() && !turn.held()) {
    write_failure(dest, "Error writing local file (%s): another run kept it locked.", seen.state.path().c_str());
    return kLocalFile;
  }
  const int error = seen.state.save(listing, drop_gone, added);
  if (error == 0) return 0;
  if (error == kLinkRefused) return refused_link(dest);
  if (error == EINVAL && seen.state.bad_line() > 0)
    write_failure(dest, "The record of retrieved mail %s is damaged (line %d); it is left as it is.",
                  seen.state.path().c_str(), seen.state.bad_line());
  else
    write_failure(dest, "Error writing local file (%s).", seen.state.path().c_str());
  return kLocalFile;
}

// One mailbox's retrieval after the count: requests go out (ahead of their
// responses when the server allows), responses are read in order and
// matched to their requests, each message goes into the mail file whole or
// not at all; then the mail is made durable, and only then deleted on the
// server and recorded as seen.
class MailboxRun {
 public:
  MailboxRun(Pop3Session& session, CommandRecord& record, MailKind kind, const std::string& mail_file,
             Maildir& box, NewMailState* seen, const UidlListing* listing, MailFileLock& lock)
      : session_(session),
        record_(record),
        kind_(kind),
        mail_file_(mail_file),
        box_(box),
        seen_(seen),
        listing_(listing),
        lock_(lock),
        writer_(record, session.report, kind, mail_file, sink_, box),
        responses_(session.connection) {
    if (lock.held()) sink_.expect_file(lock.device(), lock.inode());
  }

  // The first failure, else the number of messages retrieved.
  Result run(MessageSelection& selection, bool pipelining) {
    count_ = selection.count();
    window_ = pipelining ? kWindow : 1;
    retrieve(selection);
    finish();
    int quit = pop3_quit(session_, record_);
    fail(quit);
    if (first_failure_) return {first_failure_};
    return {kSuccess, retrieved_};
  }

 private:
  using Kind = Pop3Request::Kind;

  void fail(int code) {
    if (code && !first_failure_) first_failure_ = code;
    if (code && !message_failure_) message_failure_ = code;
  }
  int refused_code() const { return record_.headers ? kPop3Top.failure : kPop3Retr.failure; }
  const Reporter& dest() const { return session_.report; }

  // The stream can no longer be trusted: nothing more is read or sent, and
  // the session ends without QUIT. The messages read since the stream was
  // last known in step stay stored but are not recorded as seen: a
  // response missing or extra among them would have put one message's text
  // under another's number, and a message retrieved twice is better than
  // one never retrieved.
  void lose(int code) {
    fail(code);
    lost_ = true;
    session_.in_step = false;
  }

  // A response that does not answer its request.
  void out_of_step(const Pop3Request& r, const std::string& what) {
    write_failure(dest(),
                  "The POP3 server is out of step with the requests (%s); the connection is closed without QUIT.",
                  what.c_str());
    lose(r.kind == Kind::dele ? kPop3DeleRefused : refused_code());
  }

  // Sends what waits in `todo` while the window has room; false when the
  // connection failed. A request goes out for each response read, so the
  // server always has an acknowledgement in time: one that sends its
  // responses with Nagle's algorithm would otherwise hold each back for
  // the delayed one.
  bool send_ahead() {
    if (sent_.size() >= window_) return true;
    std::vector<std::string> batch;
    while (!todo_.empty() && sent_.size() < window_) {
      batch.push_back(request_line(todo_.front()));
      sent_.push_back(todo_.front());
      todo_.pop_front();
    }
    return pop3_dialogue(session_).send(batch, wait_ms(Wait::pop3_reply)) == NetStatus::ok;
  }

  // The stream is known to be in step here: every response so far answered
  // its own request.
  void in_step_here() {
    suspect_.clear();
    responses_since_ = 0;
  }

  // After a response, with none due: anything waiting was not asked for.
  bool quiet_when_none_due(const Pop3Request& r) {
    if (!sent_.empty()) return true;
    if (!responses_.bytes_waiting()) {
      in_step_here();
      return true;
    }
    out_of_step(r, std::string("more came after the response to \"") + request_name(r) + " " +
                       std::to_string(r.number) + "\" than was asked for");
    return false;
  }

  void retrieve(MessageSelection& selection) {
    const Kind message_kind = record_.headers ? Kind::headers : Kind::message;
    bool more = true;
    while (!lost_) {
      // The next requests, up to a window's worth ahead.
      while (more && !stopped_ && todo_.size() < window_) {
        int number = 0;
        if (!selection.next(number)) {
          more = false;
          break;
        }
        if (!selection.in_mailbox(number)) {
          write_failure(dest(), "Message %d is not in the mailbox (it holds %d messages).", number, count_);
          fail(refused_code());
          continue;
        }
        // HEADERS(y) shows the message's own size: LIST gives it.
        if (record_.headers) todo_.push_back({Kind::size, number});
        todo_.push_back({message_kind, number});
      }
      if (!send_ahead()) {
        write_failure(dest(), "Error retrieving POP3 message: %s", "");
        lose(refused_code());
        break;
      }
      if (sent_.empty()) break;
      Pop3Request r = sent_.front();
      sent_.pop_front();
      if (r.kind == Kind::size) {
        read_size(r);
      } else {
        read_message(r);
      }
      if (!lost_) quiet_when_none_due(r);
    }
  }

  void read_size(const Pop3Request& r) {
    std::string reply;
    size_ = -1;
    ++responses_since_;
    switch (responses_.status(r, reply, wait_ms(Wait::pop3_reply))) {
      case ResponseEnd::whole:
        // The reply names its message: the stream is where it should be.
        if (std::optional<ListEntry> e = parse_list_reply(reply)) size_ = e->size;
        in_step_here();
        return;
      case ResponseEnd::negative:
        return;  // the size is not known: the reply to TOP's may give it
      case ResponseEnd::out_of_step:
        return out_of_step(r, "the reply to \"LIST " + std::to_string(r.number) + "\" was " + shown_text(reply));
      default:
        write_failure(dest(), "Host did not respond after issuing the \"LIST\" command to POP3 server.");
        return lose(kPop3NoReply);
    }
  }

  // The most a message may hold: MAXSIZE, and for the header lines of
  // HEADERS(y) 1 MiB unless MAXSIZE says otherwise.
  std::int64_t size_limit() const {
    if (record_.max_size > 0) return record_.max_size;
    return record_.headers ? kHeaderLimit : -1;
  }

  // One message and its line of the report.
  void read_message(const Pop3Request& r) {
    ReportLine line(dest(), record_.headers ? "headers" : "retrieve", record_.host.str());
    line.set_remote(std::to_string(r.number));
    line.set_local(mail_file_);
    message_failure_ = 0;
    line_ = &line;
    read_message_text(r);
    line_ = &no_line_;
    line.finish(message_failure_);
  }

  void read_message_text(const Pop3Request& r) {
    if (!is_console_name(mail_file_)) write_message(dest(), "Retrieving Message [%d of %d]...", r.number, count_);
    std::string reply;
    if (!message_status(r, reply)) return;
    refusals_ = 0;
    std::size_t paren = reply.find('(');
    if (paren != std::string::npos)
      record_.mail_size = static_cast<std::int32_t>(decimal_int(std::string_view(reply).substr(paren + 1)));
    lock_.refresh();
    const int opened = writer_.begin(r.number, count_);
    const ResponseEnd end = message_text(r, reply, opened == 0);
    if (end != ResponseEnd::whole) {
      writer_.abort();
      return text_failed(r, reply, end);
    }
    // The first response after the stream was known in step is its
    // request's; any later one only once the stream is next known in step.
    if (responses_since_ > 1) suspect_.push_back(r.number);
    if (opened != 0) {
      fail(opened);
      return;
    }
    store(r.number);
  }

  // The status line of a RETR or TOP response: true when it is positive.
  bool message_status(const Pop3Request& r, std::string& reply) {
    const char* command = request_name(r);
    ++responses_since_;
    switch (responses_.status(r, reply, wait_ms(Wait::pop3_reply))) {
      case ResponseEnd::whole:
        return true;
      case ResponseEnd::negative:
        write_failure(dest(), "Error retrieving POP3 message: %s", reply.c_str());
        fail(refused_code());
        // A server that refuses message after message is not asked for
        // every number it announced.
        if (++refusals_ >= kRefusalLimit && !stopped_) {
          stopped_ = true;
          todo_.clear();
          write_failure(dest(), "%d messages in a row were refused; the rest of the mailbox is not asked for.",
                        kRefusalLimit);
        }
        return false;
      case ResponseEnd::out_of_step:
        out_of_step(r, std::string("the reply to \"") + command + " " + std::to_string(r.number) + "\" was " +
                           shown_text(reply));
        return false;
      default:
        write_failure(dest(), "Host did not respond after issuing the \"%s\" command to POP3 server.", command);
        lose(kPop3NoReply);
        return false;
    }
  }

  // The message's text into the writer (when it opened: `keep`), with its
  // progress lines. On this thread: the limit is the network's silence
  // only, never the time a local write takes. The header lines of
  // HEADERS(y) come within the reply limit as a whole; a message may take
  // as long as it keeps coming.
  ResponseEnd message_text(const Pop3Request& r, const std::string& status, bool keep) {
    const bool progress = keep && !is_console_name(mail_file_);
    if (progress) write_progress(dest(), "[Bytes transferred: %d]", 0);
    TransferMeter meter(progress ? dest() : Reporter::quiet(), announced_octets(status), [](std::int64_t bytes) {
      return format_text("[Bytes transferred: %lld bytes]", static_cast<long long>(bytes));
    });
    std::int64_t total = 0;
    long chunks = 0;
    const ResponseEnd end = responses_.text(
        r, status, size_limit(), wait_ms(Wait::pop3_reply),
        r.kind == Kind::headers ? wait_ms(Wait::pop3_reply) : -1, [&](std::string_view text) {
          ++chunks;
          lock_.refresh();  // a long message keeps its dot-lock fresh
          if (keep) writer_.text(text);
          line_->pass(text.data(), text.size());
          total += static_cast<std::int64_t>(text.size());
          meter.advance(total, chunks <= 4 || chunks % 5 == 0);
        });
    // Clears the console's progress line.
    if (progress && end == ResponseEnd::whole) write_progress(dest(), "%s", "");
    return end;
  }

  // A message's text that did not arrive whole: nothing after it can be
  // trusted.
  void text_failed(const Pop3Request& r, const std::string& status, ResponseEnd end) {
    const char* command = request_name(r);
    switch (end) {
      case ResponseEnd::too_large:
        write_failure(dest(),
                      "Message %d is larger than %lld bytes (MAXSIZE); it is not stored, and the rest of the "
                      "mailbox is not asked for.",
                      r.number, static_cast<long long>(size_limit()));
        return lose(refused_code());
      case ResponseEnd::out_of_step:
        return out_of_step(r, "\"" + std::string(command) + " " + std::to_string(r.number) + "\" announced " +
                                  std::to_string(announced_octets(status)) + " octets and sent " +
                                  std::to_string(responses_.octets().received()));
      case ResponseEnd::timed_out:
        write_failure(dest(), "Host is not responding.");
        return lose(kPop3NoReply);
      case ResponseEnd::too_slow:
        write_failure(dest(), "Host is not responding: the response to \"%s %d\" did not end within %d seconds.",
                      command, r.number, wait_seconds(Wait::pop3_reply));
        return lose(kPop3NoReply);
      default:
        write_failure(dest(), "Host is not responding: the connection ended before the end of the message.");
        return lose(kPop3NoReply);
    }
  }

  // A whole message into the mail file (a Maildir's a few at a time).
  void store(int number) {
    const std::int64_t size = size_ >= 0 ? size_ : record_.mail_size;
    size_ = -1;
    if (int code = writer_.finish(size)) {
      fail(code);
      return;
    }
    if (kind_ != MailKind::maildir) return kept(number);
    batch_.add(writer_.take_waiting(), number);
    if (batch_.full()) commit_batch();
  }

  // Maildir messages go into new/ a few at a time, each once its file is
  // on the disk.
  void commit_batch() {
    batch_.commit([&](int number, bool ok) {
      if (ok) return kept(number);
      write_failure(dest(), "Error writing message text to local file.");
      fail(kMailFileNotWritten);
    });
  }

  void kept(int number) {
    if (kind_ != MailKind::maildir) lock_.note_kept();
    ++retrieved_;
    if (record_.delete_after) stored_.push_back(number);
    if (seen_) recorded_.push_back(number);
  }

  // The mail on the disk first; then the deletions and the record of what
  // was retrieved, which both rely on it.
  void finish() {
    commit_batch();
    const bool need_sync = !stored_.empty() || (seen_ && retrieved_ > 0);
    if (need_sync) {
      int error = kind_ == MailKind::maildir ? box_.sync_new() : sink_.sync_kept();
      if (error != 0) {
        write_failure(dest(), "Error writing message text to local file.");
        fail(kMailFileNotWritten);
        return;
      }
    }
    if (!stored_.empty() && !lost_) delete_stored();
    if (lost_) {
      std::sort(suspect_.begin(), suspect_.end());
      std::erase_if(recorded_, [&](int n) { return std::binary_search(suspect_.begin(), suspect_.end(), n); });
    }
    // Ids no longer on the server are dropped; a run cut short keeps them.
    if (seen_) fail(save_new_mail_state(session_.report, *seen_, *listing_, !lost_, recorded_));
  }

  void delete_stored() {
    for (int number : stored_) todo_.push_back({Kind::dele, number});
    while (!lost_) {
      if (!send_ahead()) {
        write_failure(dest(), "Error issuing the \"DELE\" command to POP3 server.");
        return lose(kPop3DeleRefused);
      }
      if (sent_.empty()) return;
      Pop3Request r = sent_.front();
      sent_.pop_front();
      write_progress(dest(), "Deleting message [%d of %d]...", r.number, count_);
      // Each deletion after its retrieval is a line of the report too.
      ReportLine line(dest(), "delete", record_.host.str());
      line.set_remote(std::to_string(r.number));
      message_failure_ = 0;
      std::string reply;
      switch (responses_.status(r, reply, wait_ms(Wait::pop3_reply))) {
        case ResponseEnd::whole:
          session_.deletions = true;
          break;
        case ResponseEnd::negative:
          write_failure(dest(), "Unexpected POP3 error while issuing \"DELE\" command: %s", reply.c_str());
          fail(kPop3DeleRefused);
          break;
        case ResponseEnd::out_of_step:
          out_of_step(r, "the reply to \"DELE " + std::to_string(r.number) + "\" was " + shown_text(reply));
          line.finish(message_failure_);
          return;
        default:
          write_failure(dest(), "Host did not respond after issuing the \"DELE\" command to POP3 server.");
          lose(kPop3NoReply);
          line.finish(message_failure_);
          return;
      }
      line.finish(message_failure_);
      if (!quiet_when_none_due(r)) return;
    }
  }

  Pop3Session& session_;
  CommandRecord& record_;
  MailKind kind_;
  const std::string& mail_file_;
  Maildir& box_;
  NewMailState* seen_;
  const UidlListing* listing_;
  MailFileLock& lock_;
  MailSink sink_;
  MessageWriter writer_;
  Pop3ResponseReader responses_;
  MaildirBatch batch_;
  std::deque<Pop3Request> todo_;  // not sent yet
  std::deque<Pop3Request> sent_;  // sent; their responses come in this order
  std::size_t window_ = 1;
  std::vector<int> stored_;       // to delete once they are on the disk
  std::vector<int> recorded_;     // to record as seen once they are on the disk
  std::int64_t size_ = -1;        // from the last LIST n
  int count_ = 0;
  int retrieved_ = 0;
  int first_failure_ = 0;
  int message_failure_ = 0;  // the failure of the message being read
  ReportLine no_line_;
  ReportLine* line_ = &no_line_;  // the report line of the message being read
  int refusals_ = 0;
  bool stopped_ = false;
  bool lost_ = false;             // the stream can no longer be trusted
  std::vector<int> suspect_;      // messages read since the stream was last known in step
  int responses_since_ = 0;       // responses read since then
};

// The messages to retrieve: the list's (or the whole mailbox), and of
// those with NEWONLY(y) only the ones not retrieved before.
MessageSelection selection_of(const CommandRecord& record, int count, std::vector<int>* fresh) {
  const bool whole = names_whole_mailbox(record.message_numbers.view());
  if (!fresh) {
    if (whole) return MessageSelection::whole(count);
    return MessageSelection::listed(message_number_list(record.message_numbers.view(), INT_MAX), count);
  }
  if (whole) return MessageSelection::listed(std::move(*fresh), count);
  std::vector<int> numbers;
  for (int n : message_number_list(record.message_numbers.view(), INT_MAX)) {
    // A number beyond the mailbox stays, to be reported; one retrieved
    // before is passed over.
    if (n > count || std::binary_search(fresh->begin(), fresh->end(), n)) numbers.push_back(n);
  }
  return MessageSelection::listed(std::move(numbers), count);
}

}  // namespace

namespace {

// What can be refused is refused before anything is sent: REPLACE(y) of a
// Maildir, NEWONLY(y) without a mail file, a record of retrieved mail
// behind a planted link. 0, 5 or 77.
int refuse_early(const CommandRecord& record, const Reporter& dest, MailKind kind, const std::string& mail_file,
                 std::string& state_path) {
  if (kind == MailKind::maildir && record.replace) {
    write_failure(dest, "REPLACE(y) does not apply to a Maildir (%s): its messages are never removed.",
                  mail_file.c_str());
    return kRefused;
  }
  if (record.new_only == 0) return 0;
  state_path = new_mail_state_path(dest, mail_file);
  if (state_path.empty()) return kRefused;
  // A record behind a planted link is refused before anything is made
  // beside it.
  WalkedPath walked;
  if (walk_local_path(state_path, walked) == kLinkRefused) return refused_link(dest);
  return 0;
}

// Another run into the same mail file goes first: this one waits for it, a
// bounded time, before anything is read or sent. 0, 77, 201 or 202.
int lock_mail_file(const Reporter& dest, MailKind kind, const std::string& mail_file, MailFileLock& lock) {
  if (kind == MailKind::maildir || is_console_name(mail_file)) return 0;
  const int error = lock.acquire(mail_file, wait_ms(Wait::mail_lock));
  if (error == kLockBusy) {
    write_failure(dest, "The mail file %s is locked by another program; nothing was retrieved.", mail_file.c_str());
    return kMailLocked;
  }
  if (error == kLinkRefused) return refused_link(dest);
  if (error != 0) {
    write_failure(dest, "Error writing message text to local file.");
    return kMailFileNotWritten;
  }
  return 0;
}

// NEWONLY(y): the record of what this account retrieved before, held by
// this run (another run of the same account into the same record goes
// first), and loaded. 0, 77 or 202.
int lock_new_mail_state(const CommandRecord& record, const Reporter& dest, const std::string& state_path,
                        NewMailState& seen) {
  const std::string account = uid_account(record.userid.view(), record.host.view());
  const int error = seen.lock.acquire(state_path, account, wait_ms(Wait::mail_lock));
  if (error == kLockBusy) {
    write_failure(dest, "The record of retrieved mail %s is in use by another run of %s; nothing was retrieved.",
                  state_path.c_str(), account.c_str());
    return kMailLocked;
  }
  if (error == kLinkRefused) return refused_link(dest);
  if (error != 0) {
    write_failure(dest, "Error opening local file (%s.lock).", state_path.c_str());
    return kLocalFile;
  }
  return load_new_mail_state(record, dest, state_path, seen);
}

// REPLACE(y) once the mailbox answers: the mail file emptied (not removed:
// the lock stays on the file that keeps the name; should no message come,
// the file goes at the end), or where it is not locked removed where the
// walk under the link rule leads, never through a link another user
// planted. 0 or 201.
int replace_mail_file(const CommandRecord& record, const Reporter& dest, const std::string& mail_file,
                      MailFileLock& lock) {
  if (!record.replace) return 0;
  if (lock.held()) {
    if (lock.empty_file()) return 0;
    write_failure(dest, "Error writing message text to local file.");
    return kMailFileNotWritten;
  }
  if (is_console_name(mail_file)) return 0;
  WalkedPath walked;
  if (walk_local_path(mail_file, walked) == 0) {
    struct stat st {};
    if (::fstatat(walked.dir.get(), walked.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(walked.dir.get(), walked.name.c_str(), 0);
  }
  return 0;
}

// A selection with nothing in it ends the session: 200 for an empty
// mailbox or nothing new, else 0 (a list that names no message). The ids
// of messages gone from the server are dropped even so.
int nothing_to_retrieve(Pop3Session& session, CommandRecord& record, int count, NewMailState* seen,
                        const UidlListing& listing) {
  int code = 0;
  if (count == 0) {
    write_failure(session.report, "No mail messages were found.");
    code = kNoMessages;
  } else if (seen) {
    write_failure(session.report, "No new mail messages were found.");
    code = kNoMessages;
  }
  if (seen) {
    const int saved = save_new_mail_state(session.report, *seen, listing, true, {});
    if (code == 0) code = saved;
  }
  const int quit = pop3_quit(session, record);
  return code ? code : quit;
}

// Requests go out ahead of their responses only where the server says it
// takes them so (RFC 2449). 0 with `pipelining` set, or the code that ends
// the session (the session is then out of step, or got no listing).
int ask_pipelining(Pop3Session& session, const CommandRecord& record, bool& pipelining) {
  std::vector<std::string> capabilities;
  const int capa = pop3_listing(
      session, record, kPop3Capa, kCapaLineLimit,
      [&](std::string_view line) {
        capabilities.emplace_back(line);
        return true;
      },
      true);
  if (!session.in_step || capa == kPop3NoReply || capa == kPop3StatRefused) return capa;
  pipelining = capa == 0 && pop3_capability(capabilities, "PIPELINING");
  return 0;
}

}  // namespace

Result pop3_retrieve_mailbox(CommandRecord& record, const Reporter& dest) {
  const std::string mail_file = mail_file_name(record);
  const MailKind kind = kind_of(record, mail_file);
  const bool new_only = record.new_only != 0;
  std::string state_path;
  if (int refused = refuse_early(record, dest, kind, mail_file, state_path)) return {refused};
  Maildir box;
  if (int failed = check_mail_file(dest, kind, mail_file, box)) return {failed};
  MailFileLock mail_lock;
  if (int failed = lock_mail_file(dest, kind, mail_file, mail_lock)) return {failed};
  NewMailState seen;
  if (new_only) {
    if (int failed = lock_new_mail_state(record, dest, state_path, seen)) return {failed};
  }

  Pop3Session session;
  session.report = dest;
  Result counted{pop3_connect(session, record)};
  if (!counted.failed()) counted.code = replace_mail_file(record, dest, mail_file, mail_lock);
  if (!counted.failed()) counted = pop3_count(session, record);
  if (counted.failed()) {
    pop3_quit(session, record);
    return counted;
  }
  const int count = counted.count;
  UidlListing listing(new_only ? count : 0);
  std::vector<int> fresh;
  if (new_only && count > 0) {
    if (int failed = pop3_unique_ids(session, record, listing)) {
      pop3_quit(session, record);
      return {failed};
    }
    fresh = listing.fresh_numbers(seen.state);
  } else {
    listing.finish();
  }
  MessageSelection selection = selection_of(record, count, new_only ? &fresh : nullptr);
  if (count == 0 || selection.size() == 0)
    return {nothing_to_retrieve(session, record, count, new_only ? &seen : nullptr, listing)};
  // For a single message there is nothing to gain.
  bool pipelining = false;
  if (selection.size() > 1) {
    if (int failed = ask_pipelining(session, record, pipelining)) {
      pop3_quit(session, record);
      return {failed};
    }
  }
  MailboxRun run(session, record, kind, mail_file, box, new_only ? &seen : nullptr, &listing, mail_lock);
  return run.run(selection, pipelining);
}

Result for_each_mailbox_record(CommandRecord& record, RecordLogins& logins, const Reporter& report,
                               const std::function<void(int number, CommandRecord& copy, const Reporter& report)>& begin,
                               const MailboxStep& mailbox) {
  int total = 0;
  int rc = run_control_records(
      record, report, "file:", RecordForm::one_name_with_keywords, true,
      [&](int number, const ControlRecord& fields, const std::string& line) {
        CommandRecord copy = record;
        Refusal refusal = assign_value(copy.local_file, fields.first, "LOCALFILE");
        if (!refusal) refusal = apply_record_keywords(copy, fields.rest);
        if (refusal) return report_refused_record(report, refusal, line);
        if (int failed = logins.complete(copy, fields.rest)) return failed;
        begin(number, copy, report.for_record(copy.message_file.view(), copy.local_file.view()));
        // The record's failure messages name its mail file, as `begin` left it.
        const Result result = mailbox(copy, report.for_record(copy.message_file.view(), copy.local_file.view()));
        if (!result.failed()) total += result.count;
        return result.code;
      });
  if (rc != kSuccess) return {rc};
  return {kSuccess, total};
}

Result email_retrieve(CommandRecord& record, RecordLogins& logins, const Reporter& report) {
  if (record.control_file.empty()) return pop3_retrieve_mailbox(record, report);
  return for_each_mailbox_record(
      record, logins, report,
      [](int number, CommandRecord& copy, const Reporter& record_report) {
        std::string local = copy.local_file.str();
        replace_all(local, '\\', '/');
        copy.local_file.set(local);
        write_message(record_report, "Retrieving Mail [%d of %d]...%s -> %s", number,
                      copy.record_count, copy.userid.c_str(), copy.local_file.c_str());
      },
      pop3_retrieve_mailbox);
}

}  // namespace brimlet
