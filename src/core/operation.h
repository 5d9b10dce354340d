#pragma once
// What one run does: the subcommand its Handler row stands for. The record
// holds it in one field; everything that used to ask a flag asks this.

#include <cstdint>

namespace brimlet {

enum class Operation : std::int32_t {
  // A record nobody set (a test's bare record): reads as a plain FTP
  // command, with the plain prompts.
  none = 0,
  ftp_send,
  ftp_send_all,
  ftp_retrieve,
  ftp_retrieve_all,
  ftp_list,
  ftp_delete,
  ftp_site,
  ftp_rename,
  ftp_sync_host,
  ftp_sync_local,
  http_retrieve,
  http_headers,
  email_send,
  mail_waiting,
  email_retrieve,
  email_delete,
};

// The protocol an operation speaks; its defaults (ports, prompts, profile
// keys) follow from it.
enum class Protocol { ftp, http, smtp, pop3 };

constexpr Protocol protocol_of(Operation op) {
  switch (op) {
    case Operation::http_retrieve:
    case Operation::http_headers:
      return Protocol::http;
    case Operation::email_send:
      return Protocol::smtp;
    case Operation::mail_waiting:
    case Operation::email_retrieve:
    case Operation::email_delete:
      return Protocol::pop3;
    default:
      return Protocol::ftp;
  }
}

// The synchronisations: their names come from the directories.
constexpr bool is_sync(Operation op) { return op == Operation::ftp_sync_host || op == Operation::ftp_sync_local; }

}  // namespace brimlet
