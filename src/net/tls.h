#pragma once
// TLS for a connection: a client context (TLS 1.2 at least, OpenSSL's
// default ciphers, no renegotiation, the system's trusted certificates or a
// PEM file of the user's), and a stream that replaces a connection's plain
// one, at its first byte or after STARTTLS, AUTH TLS or STLS. The peer's
// certificate chain and name are verified unless the user turned that off.

#include <deque>
#include <memory>
#include <string>

#include "net/connection.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace brimlet {

struct TlsSettings {
  std::string ca_file;  // PEM certificates trusted in place of the system's; empty: the system's
  bool verify = true;   // chain and host name
};

// Why a TLS step failed; each kind has its own result code in the clients.
enum class TlsFailure {
  none,
  setup,         // the context or the CA file could not be used
  certificate,   // the peer's certificate is not trusted or names another host
  handshake,     // the handshake, or a read or write inside TLS, failed
  timed_out,     // the handshake did not end within its limit
};

// A reusable TLS session (the control connection's, for FTP data
// connections); owns one reference.
class TlsSession {
 public:
  TlsSession() = default;
  explicit TlsSession(SSL_SESSION* session) : session_(session) {}
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&& other) noexcept;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();
  [[nodiscard]] SSL_SESSION* get() const { return session_; }
  [[nodiscard]] bool empty() const { return session_ == nullptr; }

 private:
  SSL_SESSION* session_ = nullptr;
};

class TlsClient {
 public:
  // The context; check ok() (a missing or malformed CA file fails here,
  // with failure_text() saying why).
  explicit TlsClient(const TlsSettings& settings);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  [[nodiscard]] bool ok() const { return context_ != nullptr; }
  [[nodiscard]] bool verifies() const { return settings_.verify; }

  // Puts TLS on `connection` with `host` as the name to verify and to send
  // (SNI; an IP address is checked against the certificate's IP entries
  // and, as the protocol wants, not sent as a name). With `resume`, a
  // session the server gave on an earlier connection (see remember) is
  // offered for resumption. `remember` keeps the sessions and tickets the
  // server gives on this connection.
  TlsFailure start(Connection& connection, const std::string& host, int limit_ms, bool resume = false,
                   bool remember = false);

  // The reason of the last failure, for messages (OpenSSL's words).
  [[nodiscard]] const std::string& failure_text() const { return failure_; }
  // The last failure was a trusted certificate for another name; the
  // failure text names the names it holds.
  [[nodiscard]] bool wrong_name() const { return wrong_name_; }

 private:
  static int on_new_session(SSL* ssl, SSL_SESSION* session);

  // Sessions to resume, newest last. A TLS 1.3 server may take each ticket
  // only once, so every resumption takes one of its own, and the tickets
  // that come on later connections refill the store.
  std::deque<TlsSession> sessions_;
  TlsSettings settings_;
  SSL_CTX* context_ = nullptr;
  std::string failure_;
  bool wrong_name_ = false;
};

// The text of OpenSSL's error queue (and clears it).
std::string tls_error_text();

}  // namespace brimlet
