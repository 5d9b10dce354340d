#pragma once
// Every wait of the clients, in one table in the design's milliseconds,
// with what it is for. A wait is taken through wait_ms(), which passes it
// through the scale, so tests can run the same code with short limits; the
// product never changes the scale.

#include <cstddef>
#include <iterator>

namespace brimlet {

enum class Wait {
  connect_attempt,   // one connection attempt, every address of the host
  retry_pause,       // between connection attempts, and between HTTP downloads
  tls_handshake,     // the TLS handshake, and its close
  ftp_reply,         // an FTP reply's first line; a command's send
  ftp_short,         // each further line of the greeting; QUIT; a reply while the data connection is awaited
  ftp_greeting,      // the whole FTP greeting, however many lines
  ftp_drain,         // the final reply after a failed transfer, awaited and dropped
  transfer_step,     // the network's longest silence in a transfer; the data connection's coming
  http_step,         // the HTTP header block, and the longest silence in the body
  smtp_command,      // an SMTP command's reply (RFC 5321 4.5.3.2); the greeting
  smtp_short,        // each further line of an SMTP reply; QUIT
  smtp_data,         // the reply to DATA, and each block of the text going out
  smtp_end_of_data,  // the reply to the "." that ends the text
  pop3_reply,        // a POP3 status line, each line of a listing or a message
  pop3_quit,         // the reply to QUIT
  pop3_listing,      // a whole POP3 listing (UIDL, LIST, CAPA)
  mail_lock,         // another run's lock on the mail file or the record of retrieved mail
  secret_command,    // a password command, from its start to its exit
};

// What a run's CONNECTTIMEOUT and TIMEOUT replace: a connection attempt's
// limit, and the longest silence of a peer that is expected to speak. The
// short waits and the whole-exchange limits stay as they are.
enum class WaitKind { connect, silence, fixed };

struct WaitRow {
  Wait wait;
  int design_ms;
  WaitKind kind;
};

inline constexpr WaitRow kWaits[] = {
    {Wait::connect_attempt, 45000, WaitKind::connect}, {Wait::retry_pause, 500, WaitKind::fixed},
    {Wait::tls_handshake, 60000, WaitKind::silence},   {Wait::ftp_reply, 60000, WaitKind::silence},
    {Wait::ftp_short, 5000, WaitKind::fixed},          {Wait::ftp_greeting, 60000, WaitKind::silence},
    {Wait::ftp_drain, 10000, WaitKind::fixed},         {Wait::transfer_step, 60000, WaitKind::silence},
    {Wait::http_step, 60000, WaitKind::silence},       {Wait::smtp_command, 300000, WaitKind::silence},
    {Wait::smtp_short, 15000, WaitKind::fixed},        {Wait::smtp_data, 120000, WaitKind::silence},
    {Wait::smtp_end_of_data, 600000, WaitKind::silence}, {Wait::pop3_reply, 60000, WaitKind::silence},
    {Wait::pop3_quit, 5000, WaitKind::fixed},          {Wait::pop3_listing, 600000, WaitKind::fixed},
    {Wait::mail_lock, 30000, WaitKind::fixed},         {Wait::secret_command, 30000, WaitKind::fixed},
};

constexpr bool waits_in_order() {
  for (std::size_t i = 0; i < std::size(kWaits); ++i)
    if (static_cast<std::size_t>(kWaits[i].wait) != i) return false;
  return true;
}
static_assert(waits_in_order() && std::size(kWaits) == static_cast<std::size_t>(Wait::secret_command) + 1);

// The run's CONNECTTIMEOUT and TIMEOUT in milliseconds (0: the design's
// waits). Set once by the entry before anything connects; they hold for
// every connection of the run, on every thread.
void set_wait_overrides(int connect_ms, int silence_ms);

// A wait's length before the scale: the run's override for its kind, else
// the design's.
int design_wait_ms(Wait wait);
// Its length in whole seconds, for the messages that name it.
inline int wait_seconds(Wait wait) { return (design_wait_ms(wait) + 999) / 1000; }

void set_time_scale(double scale);
double time_scale();
// The real length in milliseconds of a wait designed as `design_ms`.
int scaled_ms(int design_ms);
// The real length of one of the table's waits.
inline int wait_ms(Wait wait) { return scaled_ms(design_wait_ms(wait)); }

}  // namespace brimlet
