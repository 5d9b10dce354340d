#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "front/control_file.h"
#include "front/keywords.h"
#include "mail/mail_drivers.h"
#include "mail/mail_file.h"
#include "mail/mail_text.h"
#include "mail/message_receiver.h"
#include "mail/pop3.h"
#include "net/connection.h"
#include "net/limits.h"
#include "platform/file_io.h"
#include "platform/find_file.h"
#include "platform/link_rule.h"
#include "platform/program_paths.h"
#include "platform/retrieval_target.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {

namespace {

constexpr int kReplySeconds = 60;

std::string mail_file_name(const CommandRecord& record) {
  std::string local = record.local_file.str();
  // "con" is the console wherever the directory points.
  if (is_console_name(local)) return local;
  if (record.local_dir.empty()) return local;
  return join_local(record.local_dir.str(), local);
}

// Opens the work file afresh for one message (created on first use).
int open_work_file(MailboxRun& run) {
  if (!run.work.valid()) {
    run.work = TempFile::create_private("$$temp$$.not");
    if (!run.work.valid()) return -1;
    run.work.close_fd();
  }
  return ::open(run.work.path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int pop3_retrieve_message(Pop3Session& session, CommandRecord& record, MailboxRun& run,
                          const std::string& mail_file, int number, int count) {
  const char* dest = record.message_file.c_str();
  const bool console = is_console_name(mail_file);
  const bool headers = record.headers != 0;
  const char* command = headers ? "TOP" : "RETR";
  const int refused_code = headers ? 191 : 192;
  if (!console) write_message(dest, "Retrieving Message [%d of %d]...", number, count);

  // The whole message is needed first for the header lines and for the
  // "From " line of the unix form; otherwise it goes straight into the
  // mail file after its separator.
  const bool to_work = headers || (!console && equals_ignore_case(record.separator.view(), "unix"));
  const bool to_mail_file = !to_work && !console;
  UniqueFd work_fd;
  if (to_work) {
    work_fd.reset(open_work_file(run));
    if (!work_fd.valid()) {
      write_message(dest, "Error opening local file (%s).",
                    run.work.valid() ? run.work.path().c_str() : "$$temp$$.not");
      return 77;
    }
  }
  // Whatever way this message ends, nothing half-written stays behind.
  struct UndoUnlessKept {
    MailSink& sink;
    ~UndoUnlessKept() {
      if (sink.is_open()) sink.undo();
    }
  } guard{run.sink};
  bool link_refused = false;
  auto open_mail_file = [&] {
    int err = run.sink.open(console ? std::string("con") : mail_file);
    if (err == kLinkRefused) link_refused = true;
    if (err != 0) return false;
    run.sink.begin();
    return true;
  };
  if (to_mail_file && !open_mail_file()) {
    if (link_refused) {
      write_message(dest, "%s", refused_link_message().c_str());
      return 77;
    }
    write_message(dest, "Error writing message text to local file.");
    return 201;
  }

  Connection& connection = session.connection;
  const std::string request = (headers ? "TOP " : "RETR ") + std::to_string(number) + (headers ? " 0" : "");
  if (connection.send_command(request, scaled_ms(kReplySeconds * 1000)) != NetStatus::ok) {
    write_message(dest, "Error retrieving POP3 message: %s", "");
    run.connection_lost = true;
    return refused_code;
  }
  std::string reply;
  if (!wait_reply(connection, reply, kReplySeconds, true)) {
    write_message(dest, "Host did not respond after issuing the \"%s\" command to POP3 server.", command);
    run.connection_lost = true;
    return 182;
  }
  if (reply.empty() || reply.front() != '+') {
    write_message(dest, "Error retrieving POP3 message: %s", reply.c_str());
    return refused_code;
  }
  std::size_t paren = reply.find('(');
  if (paren != std::string::npos)
    record.mail_size = static_cast<std::int32_t>(decimal_int(std::string_view(reply).substr(paren + 1)));

  int output = STDOUT_FILENO;
  if (!to_work && !to_mail_file) note_console_data();
  if (to_work) {
    output = work_fd.get();
  } else if (to_mail_file) {
    output = run.sink.fd();
    write_separator(record, run.sink, std::string(), number, count);
  } else {
    std::printf("-=-=-=-=-=-= Message [%d of %d] =-=-=-=-=-=-\r\n", number, count);
    std::fflush(stdout);
  }

  // The message itself, on this thread: the limit is the network's silence
  // only, never the time a local write takes.
  const bool progress = !console;
  if (progress) write_progress(dest, "[Bytes transferred: %d]", 0);
  MessageScan scan;
  std::string text;
  std::int64_t total = 0;
  long chunks = 0;
  bool write_failed = false;
  NetStatus status = NetStatus::ok;
  while (!scan.complete) {
    status = read_message_chunk(connection, scan, text, scaled_ms(kReplySeconds * 1000));
    if (status != NetStatus::ok) break;
    ++chunks;
    // A failed write does not stop the receiving, so the connection stays
    // in step for the next command; the message then counts as failed.
    if (!text.empty() && !write_failed && write_fully(output, text.data(), text.size()) != 0) write_failed = true;
    total += static_cast<std::int64_t>(text.size());
    if (progress && (chunks <= 4 || chunks % 5 == 0))
      write_progress(dest, "[Bytes transferred: %lld bytes]", static_cast<long long>(total));
  }
  // Clears the console's progress line.
  if (progress && scan.complete) write_progress(dest, "%s", "");

  int code = 0;
  if (status == NetStatus::timed_out) {
    write_message(dest, "Host is not responding.");
    code = 182;
  } else if (!scan.complete) {
    write_message(dest, "Host is not responding: the connection ended before the end of the message.");
    code = 182;
  }
  if (code) {
    run.connection_lost = true;
    return code;
  }

  bool ok = !write_failed && (!to_mail_file || run.sink.ok());
  if (ok && to_work) {
    ok = ::close(work_fd.release()) == 0 && open_mail_file();
    // Separator and text go in together or not at all.
    if (ok) ok = write_separator(record, run.sink, run.work.path(), number, count);
    if (ok) ok = headers ? select_headers(record, run.work.path(), run.sink) == 0 : append_file(run.work.path(), run.sink) == 1;
  }
  // DELETE(y) removes the server's copy: ours must be on the disk first.
  if (ok && (to_work || to_mail_file)) ok = run.sink.keep(record.delete_after != 0);
  if (!ok) {
    if (link_refused) {
      write_message(dest, "%s", refused_link_message().c_str());
      return 77;
    }
    write_message(dest, "Error writing message text to local file.");
    return 201;
  }
  if (record.delete_after) {
    code = pop3_delete_message(session, record, number, count);
    if (code == 182) run.connection_lost = true;
    return code;
  }
  return 0;
}

int pop3_retrieve_mailbox(CommandRecord& record) {
  Pop3Session session;
  int code = pop3_connect(session, record);
  int retrieved = 0;
  if (code == 0) {
    std::string mail_file = mail_file_name(record);
    if (record.replace && !is_console_name(mail_file)) {
      // Removed where the walk under the link rule leads, never through a
      // link another user planted.
      WalkedPath walked;
      if (walk_local_path(mail_file, walked) == 0) {
        struct stat st {};
        if (::fstatat(walked.dir.get(), walked.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          ::unlinkat(walked.dir.get(), walked.name.c_str(), 0);
      }
    }
    code = pop3_count(session, record);
    if (code == 0) {
      write_message(record.message_file.c_str(), "No mail messages were found.");
      code = 200;
    } else if (code < 0) {
      int count = -code;
      code = 0;
      MailboxRun run;
      for (int number : message_number_list(record.message_numbers.view(), count)) {
        code = pop3_retrieve_message(session, record, run, mail_file, number, count);
        if (code == 0) ++retrieved;
        // A reply or message that never ended leaves the stream out of
        // step: what came next would be read as the wrong reply.
        if (run.connection_lost) break;
      }
    }
  }
  pop3_quit(session);
  if (code == 0) code = -retrieved;
  return code;
}

int email_retrieve(CommandRecord& record) {
  if (record.control_file.empty()) return pop3_retrieve_mailbox(record);
  int total = 0;
  int last = 0;
  int rc = for_each_control_record(
      record, "file:", RecordForm::one_name_with_keywords, true,
      [&](int number, const ControlRecord& fields, const std::string&) {
        CommandRecord copy = record;
        assign_value(copy.local_file, fields.first);
        apply_record_keywords(copy, fields.rest);
        std::string local = copy.local_file.str();
        replace_char(local, '/', '\\');
        copy.local_file.set(local);
        write_message(copy.message_file.c_str(), "Retrieving Mail [%d of %d]...%s -> %s", number,
                      record.record_count, copy.userid.c_str(), copy.local_file.c_str());
        last = pop3_retrieve_mailbox(copy);
        if (last < 0) total += last;
      });
  if (rc != 0) return rc;
  return last < 0 ? total : last;
}

}  // namespace brimlet
