/*
 * Turns failures of setting up TLS into a printed message and a result code, 0 meaning go on. The
 * client that open_tls_client builds is what start_tls later runs on a connection. tls_refused and
 * hint_tls_if_wanted work from the server's reply text alone.
 */
#include "net/secure.h"

#include <atomic>

#include "net/limits.h"
#include "platform/exit_code.h"
#include "support/messages.h"
#include "support/text_utils.h"

namespace brimlet {


int open_tls_client(const TlsSettings& settings, const Reporter& report, std::unique_ptr<TlsClient>& out) {
  out = std::make_unique<TlsClient>(settings);
  if (out->ok()) return 0;
  // The first two texts are complete messages by themselves; the later branches put the reason
  // into a sentence, naming the CA file only when one was set.
  if (!out->identity_failure().empty())
    write_error(report, "%s", out->identity_failure().c_str());
  else if (out->ca_file_refused())
    write_error(report, "%s", out->failure_text().c_str());
  else if (settings.ca_file.empty())
    write_error(report, "TLS cannot be set up: %s.", out->failure_text().c_str());
  else
    write_error(report, "The CA certificate file %s cannot be used: %s.", settings.ca_file.c_str(),
                out->failure_text().c_str());
  // Released last, since the messages above read their texts from it.
  out.reset();
  return kLocalFile;
}

int start_tls(TlsClient& tls, Connection& connection, const std::string& host, const Reporter& report, bool warn,
              bool resume, bool remember) {
  TlsFailure failure = tls.start(connection, host, wait_ms(Wait::tls_handshake), resume, remember);
  switch (failure) {
    case TlsFailure::none:
      if (warn && !tls.verifies())
        write_warning(report, "Warning: the certificate of %s is not verified (TLSVERIFY(no)).", host.c_str());
      return 0;
    case TlsFailure::certificate:
      if (tls.wrong_name())
        write_error(report, "Cannot verify %s: %s.", host.c_str(), tls.failure_text().c_str());
      else
        write_error(report, "The certificate of %s is not trusted: %s.", host.c_str(),
                    tls.failure_text().c_str());
      return kTlsCertificate;
    // These leave the switch for the shared message and kTlsFailure below.
    case TlsFailure::setup:
    case TlsFailure::handshake:
    case TlsFailure::timed_out:
      break;
  }
  write_error(report, "The TLS handshake with %s failed: %s.", host.c_str(), tls.failure_text().c_str());
  return kTlsFailure;
}

int tls_refused(const Reporter& report, const char* protocol, const std::string& reply) {
  write_error(report, "The %s server refused to start TLS: %s", protocol,
              reply.empty() ? "no reply" : reply.c_str());
  return kTlsRefused;
}

void hint_tls_if_wanted(const Reporter& report, std::string_view reply) {
  // Also keeps substr(3) below from throwing on a shorter reply.
  if (reply.size() < 3) return;
  const std::string_view code = reply.substr(0, 3);
  if (code != "530" && code != "534" && code != "550") return;
  std::string text(reply.substr(3));
  to_lower_ascii(text);
  if (text.find("tls") == std::string::npos && text.find("ssl") == std::string::npos &&
      text.find("encrypt") == std::string::npos)
    return;
  // Set only after the text matched, so an unrelated 550 does not use up the one hint; the
  // exchange lets a single thread through.
  static std::atomic<bool> given{false};
  if (given.exchange(true)) return;
  write_error(report, "Hint: the server wants TLS: try TLS(yes).");
}

}  // namespace brimlet
