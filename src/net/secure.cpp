#include "net/secure.h"

#include "net/limits.h"
#include "support/messages.h"

namespace brimlet {

namespace {
// The handshake is one exchange of the dialogue: the reply limit.
constexpr int kHandshakeMs = 60000;
}  // namespace

int open_tls_client(const TlsSettings& settings, const char* destination, std::unique_ptr<TlsClient>& out) {
  out = std::make_unique<TlsClient>(settings);
  if (out->ok()) return 0;
  if (settings.ca_file.empty())
    write_error(destination, "TLS cannot be set up: %s.", out->failure_text().c_str());
  else
    write_error(destination, "The CA certificate file %s cannot be used: %s.", settings.ca_file.c_str(),
                out->failure_text().c_str());
  out.reset();
  return kTlsCaFileCode;
}

int start_tls(TlsClient& tls, Connection& connection, const std::string& host, const char* destination, bool warn,
              bool resume, bool remember) {
  TlsFailure failure = tls.start(connection, host, scaled_ms(kHandshakeMs), resume, remember);
  switch (failure) {
    case TlsFailure::none:
      if (warn && !tls.verifies())
        write_message(destination, "Warning: the certificate of %s is not verified (TLSVERIFY(no)).", host.c_str());
      return 0;
    case TlsFailure::certificate:
      if (tls.wrong_name())
        write_error(destination, "Cannot verify %s: %s.", host.c_str(), tls.failure_text().c_str());
      else
        write_error(destination, "The certificate of %s is not trusted: %s.", host.c_str(),
                    tls.failure_text().c_str());
      return kTlsCertificateCode;
    case TlsFailure::setup:
    case TlsFailure::handshake:
    case TlsFailure::timed_out:
      break;
  }
  write_error(destination, "The TLS handshake with %s failed: %s.", host.c_str(), tls.failure_text().c_str());
  return kTlsFailureCode;
}

int tls_refused(const char* destination, const char* protocol, const std::string& reply) {
  write_error(destination, "The %s server refused to start TLS: %s", protocol,
              reply.empty() ? "no reply" : reply.c_str());
  return kTlsRefusedCode;
}

}  // namespace brimlet
