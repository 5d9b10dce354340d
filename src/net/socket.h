#pragma once
// Connections, lines and replies. Only IPv4 stream sockets. Every wait has a
// limit (scaled through net/limits.h) and returns on time; a reader that
// meets the end of the connection stops at once.

#include <functional>
#include <string>
#include <string_view>

#include "front/command_record.h"

namespace brimlet {

// A connection to `proxy_host`:`proxy_port` when `proxy_host` is set, else
// `host`:`port`. Socket > 0, or 0 / negative when there is none (45 s).
int open_connection(CommandRecord& record);
// "host[:port][/anything]", port 80 when none is given.
int open_connection_to(const std::string& host_and_port);
// One attempt of a host and port; the shared worker of both above.
int connect_host_port(const std::string& host, int port);

// Up to three attempts 500 ms apart with the progress lines "Connected.",
// "Connect Error..." and "Re-Trying Connection...%s". 1 when connected (the
// socket is in `control_socket`), 0 after three failures.
int connect_with_retries(CommandRecord& record, const std::string& shown_host,
                         const std::function<int()>& open);

// The opening of a control connection (FTP, SMTP, POP3): the progress line
// "Connecting to host...%s", connect_with_retries with open_connection, and
// on failure the message "Could not connect to host [%s]". 0, or 50.
int connect_control(CommandRecord& record, const std::string& shown_host);

// Formats one line, appends a single LF and sends it whole. Bytes sent, or
// -1. A line that needs CR LF ends its format with "\r".
int send_line(int socket, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends the text whole (short sends continued, no SIGPIPE); bytes or -1.
int send_text(int socket, std::string_view text);

enum class LineResult { line, closed, timed_out };
// Reads one line without its line end (LF, and a CR before it), keeping at
// most 1023 bytes of it; no byte after the LF is consumed. `limit_ms` < 0
// waits without limit.
LineResult receive_line(int socket, std::string& line, int limit_ms);
// One reply line within `seconds` (design length, scaled). On time-out with
// `report`, the console line "Host timeout.  No response was received in
// allotted timeframe (%d) seconds." is written. false when no line came.
bool wait_reply(int socket, std::string& buffer, int seconds, bool report);

void close_socket(int socket);

// The local IPv4 address of a connected socket (host order), false if none.
bool local_address_of(int socket, unsigned char out[4]);

}  // namespace brimlet
