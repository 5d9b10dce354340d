#pragma once
// The POP3 client: logon, count, deletion and retrieval into a mail file.

#include <memory>
#include <string>

#include "front/command_record.h"
#include "mail/mail_file.h"
#include "net/connection.h"
#include "net/tls.h"
#include "platform/temp_file.h"

namespace brimlet {

// One mailbox's connection (and its TLS client, which outlives it).
struct Pop3Session {
  std::unique_ptr<TlsClient> tls;
  Connection connection;
};

int pop3_connect(Pop3Session& session, CommandRecord& record);
int pop3_logon(Pop3Session& session, CommandRecord& record);
// The number of waiting messages negated (0 or less), with `mail_size` in
// kilobytes; else 190 or 182.
int pop3_count(Pop3Session& session, CommandRecord& record);
int pop3_delete_message(Pop3Session& session, CommandRecord& record, int number, int count);

// Sends "quit", waits briefly for its reply and closes the connection.
void pop3_quit(Pop3Session& session);

// What one mailbox's retrieval keeps from message to message.
struct MailboxRun {
  TempFile work;                 // "$$temp$$.not": one message at a time
  MailSink sink;                 // the mail file, open while a message goes in
  bool connection_lost = false;  // the stream can no longer be trusted
};

int pop3_retrieve_mailbox(CommandRecord& record);
int pop3_retrieve_message(Pop3Session& session, CommandRecord& record, MailboxRun& run,
                          const std::string& mail_file, int number, int count);

}  // namespace brimlet
