#pragma once
// The steps every client takes to put TLS on a connection, with the
// messages and result codes they share: kTlsCertificate the certificate is
// not trusted or names another host, kTlsFailure the handshake (or a read or
// write inside TLS) failed, kTlsRefused the server refused to start TLS,
// kLocalFile the CA file cannot be used.

#include <memory>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "net/tls.h"
#include "platform/exit_code.h"
#include "support/messages.h"

namespace brimlet {

// The run's TLS client; on failure the message names the CA file and why.
int open_tls_client(const TlsSettings& settings, const Reporter& report, std::unique_ptr<TlsClient>& out);

// TLS on `connection` for `host` (the name the user gave, verified against
// the certificate). 0, 60 or 61 after its message. Without verification a
// warning line names the host (`warn`, for every connection the user sees).
int start_tls(TlsClient& tls, Connection& connection, const std::string& host, const Reporter& report,
              bool warn = true, bool resume = false, bool remember = false);

// The message of a server that refused to start TLS (62).
int tls_refused(const Reporter& report, const char* protocol, const std::string& reply);

// A refusal on a plain connection (530, 534 or 550, its text naming TLS,
// SSL or encryption) gets the hint "the server wants TLS: try TLS(yes)"
// after its own message, once in a run.
void hint_tls_if_wanted(const Reporter& report, std::string_view reply);

}  // namespace brimlet
