#pragma once
// TLS for a connection: a client context (TLS 1.2 at least, OpenSSL's
// default ciphers, no renegotiation, the system's trusted certificates or a
// PEM file of the user's), and a stream that replaces a connection's plain
// one, at its first byte or after STARTTLS, AUTH TLS or STLS. The peer's
// certificate chain and name are verified unless the user turned that off.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "net/connection.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace brimlet {

struct TlsSettings {
  TlsSettings() = default;
  TlsSettings(std::string ca, bool verify_peer) : ca_file(std::move(ca)), verify(verify_peer) {}
  // PEM certificates trusted in place of the system's, or a directory of
  // them named by their subject hashes (c_rehash); empty: the system's
  std::string ca_file;
  bool verify = true;   // chain and host name
  std::string cert_file;       // the client's certificate (PEM, its chain after it); empty: none
  std::string key_file;        // its private key (PEM); empty: the one in cert_file
  std::string key_passphrase;  // for an encrypted key
};

// Whether the PEM private key in `path` is encrypted (needs a passphrase).
// False when the file cannot be read: loading it says why.
bool key_file_is_encrypted(const std::string& path);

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
  // The CA file is behind a link another user planted (failure_text() is
  // the refusal).
  [[nodiscard]] bool ca_file_refused() const { return ca_refused_; }
  // The client certificate or its key could not be used: the whole
  // message (naming the file and why), else empty.
  [[nodiscard]] const std::string& identity_failure() const { return identity_failure_; }
  // A CA file larger than this is not one.
  static constexpr std::size_t kCaFileLimit = 64u << 20;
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
  bool load_ca_file(SSL_CTX* ctx);
  bool load_ca_directory(SSL_CTX* ctx, int dir_fd);
  bool load_identity(SSL_CTX* ctx);

  // Sessions to resume, newest last. A TLS 1.3 server may take each ticket
  // only once, so every resumption takes one of its own, and the tickets
  // that come on later connections refill the store.
  std::deque<TlsSession> sessions_;
  TlsSettings settings_;
  SSL_CTX* context_ = nullptr;
  std::string failure_;
  bool ca_refused_ = false;
  std::string identity_failure_;
  bool wrong_name_ = false;
};

// The text of OpenSSL's error queue (and clears it).
std::string tls_error_text();

}  // namespace brimlet
