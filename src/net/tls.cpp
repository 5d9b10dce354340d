#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/link_rule.h"
#include "platform/unique_fd.h"

namespace brimlet {

namespace {

// The read-ahead buffer of each TLS connection: sixteen full records.
constexpr std::size_t kReadAhead = 256 * 1024 + 1024;

int client_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The names a certificate is for, as a message shows them: its DNS and IP
// entries, else its common name; a few at most.
std::string certificate_names(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain && sk_X509_num(chain) > 0) cert = sk_X509_value(chain, 0);
  }
  if (!cert) return {};
  constexpr int kShown = 6;
  std::string names;
  int count = 0;
  auto add = [&](std::string name) {
    if (count++ == kShown) names += ", ...";
    if (count > kShown) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt, i);
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* dns = entry->d.dNSName;
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                      static_cast<std::size_t>(ASN1_STRING_length(dns))));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      const int length = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = {};
      if ((length == 4 || length == 16) &&
          ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text))
        add(text);
    }
  }
  GENERAL_NAMES_free(alt);
  if (count == 0) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                      static_cast<std::size_t>(ASN1_STRING_length(cn))));
    }
  }
  return names;
}

// The TLS layer of one connection. The socket stays the connection's: SSL
// only borrows it.
class TlsStream final : public Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }

  // As many records as are already in, up to `size`: with read-ahead one
  // receive brings several, and one call hands them all over (one file
  // write per block, not one per 16 KiB record). What ends such a run (the
  // peer's close, a failure) is held for the next call, so it is judged
  // exactly as if it had come first.
  IoResult read(char* data, std::size_t size) override {
    if (held_) return *std::exchange(held_, std::nullopt);
    std::size_t got = 0;
    for (;;) {
      ERR_clear_error();
      const std::size_t want = std::min<std::size_t>(size - got, INT_MAX);
      int n = SSL_read(ssl_, data + got, static_cast<int>(want));
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        if (got < size && SSL_has_pending(ssl_) == 1) continue;
        return {IoStatus::ok, got};
      }
      IoResult r = judge(n);
      if (got == 0) return r;
      if (r.status != IoStatus::want_read && r.status != IoStatus::want_write) held_ = r;
      return {IoStatus::ok, got};
    }
  }

  IoResult write(const char* data, std::size_t size) override {
    if (size == 0) return {IoStatus::ok, 0};
    ERR_clear_error();
    int n = SSL_write(ssl_, data, static_cast<int>(size > INT_MAX ? INT_MAX : size));
    if (n > 0) return {IoStatus::ok, static_cast<std::size_t>(n)};
    return judge(n);
  }

  IoResult shutdown() override {
    // After the end of the peer's data without its close, or a failure,
    // there is no session left to close.
    if (dead_) return {IoStatus::ok, 0};
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    // 0: our close_notify is out; the peer's is read by the next reads.
    if (r >= 0) return {IoStatus::ok, 0};
    return judge(r);
  }

  [[nodiscard]] std::string failure() const override { return failure_; }
  [[nodiscard]] bool layer_failed() const override { return layer_failed_; }
  [[nodiscard]] bool end_unproven() const override { return unproven_; }

 private:
  // The peer's data ended without close_notify: closed, for the protocol
  // above to judge by its length or final reply.
  IoResult unproven_end() {
    ERR_clear_error();
    failure_ = "the TLS connection ended without its close";
    unproven_ = true;
    dead_ = true;
    return {IoStatus::closed, 0};
  }

  IoResult judge(int n) {
    int err = SSL_get_error(ssl_, n);
    switch (err) {
      case SSL_ERROR_WANT_READ:
        return {IoStatus::want_read, 0};
      case SSL_ERROR_WANT_WRITE:
        return {IoStatus::want_write, 0};
      case SSL_ERROR_ZERO_RETURN:
        return {IoStatus::closed, 0};
      case SSL_ERROR_SYSCALL:
        dead_ = true;
        if (errno == 0) return unproven_end();
        failure_ = std::strerror(errno);
        return {IoStatus::failed, 0};
      default:
        dead_ = true;
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return unproven_end();
        failure_ = tls_error_text();
        if (failure_.empty()) failure_ = "TLS failure";
        layer_failed_ = true;
        return {IoStatus::failed, 0};
    }
  }

  SSL* ssl_;
  std::optional<IoResult> held_;  // what ended the last read's run of records
  std::string failure_;
  bool layer_failed_ = false;
  bool unproven_ = false;
  bool dead_ = false;
};

}  // namespace

std::string tls_error_text() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed": the reason.
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason ? reason : buf;
  }
  return text;
}

TlsSession::TlsSession(TlsSession&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    if (session_) SSL_SESSION_free(session_);
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

TlsSession::~TlsSession() {
  if (session_) SSL_SESSION_free(session_);
}

TlsClient::TlsClient(const TlsSettings& settings) : settings_(settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    failure_ = tls_error_text();
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A server that ends its data without close_notify is told apart
  // (end_unproven): only where a length or a final reply decides is that
  // an end like any other.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsClient::on_new_session);
  bool loaded;
  if (!settings_.ca_file.empty()) {
    loaded = load_ca_file(ctx);
  } else {
    loaded = SSL_CTX_set_default_verify_paths(ctx) == 1;
    if (!loaded) failure_ = tls_error_text();
  }
  ERR_clear_error();
  if (!loaded) {
    SSL_CTX_free(ctx);
    return;
  }
  context_ = ctx;
}

bool TlsClient::load_ca_file(SSL_CTX* ctx) {
  // Read as every local file is (no link another user planted is followed)
  // and handed to OpenSSL whole: it never opens the path itself.
  UniqueFd file;
  if (int err = open_for_reading(settings_.ca_file, file, O_NONBLOCK)) {
    ca_refused_ = err == kLinkRefused;
    failure_ = ca_refused_ ? refused_link_message() : std::strerror(err);
    return false;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    failure_ = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return false;
  }
  if (st.st_size > static_cast<off_t>(kCaFileLimit)) {
    failure_ = "it is larger than " + std::to_string(kCaFileLimit >> 20) + " MiB";
    return false;
  }
  std::string pem(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < pem.size()) {
    ssize_t n = ::read(file.get(), pem.data() + got, pem.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure_ = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  pem.resize(got);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int certificates = 0;
  bool stored = true;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      stored = stored && X509_STORE_add_cert(store, info->x509) == 1;
      ++certificates;
    }
    if (info->crl) stored = stored && X509_STORE_add_crl(store, info->crl) == 1;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (certificates == 0 || !stored) {
    failure_ = "no certificates could be read from it (" + tls_error_text() + ")";
    return false;
  }
  return true;
}

TlsClient::~TlsClient() {
  if (context_) SSL_CTX_free(context_);
}

int TlsClient::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsClient*>(SSL_get_ex_data(ssl, client_index()));
  if (!self) return 0;
  self->sessions_.emplace_back(session);
  // A server that sends tickets without end must not fill the memory.
  while (self->sessions_.size() > 16) self->sessions_.pop_front();
  return 1;  // the reference is ours now
}

TlsFailure TlsClient::start(Connection& connection, const std::string& host, int limit_ms, bool resume,
                            bool remember) {
  failure_.clear();
  wrong_name_ = false;
  if (!context_) return TlsFailure::setup;
  if (connection.buffered() > 0) {
    // Bytes that came before the handshake could only have been put there
    // by someone else: they must never be read as if they were protected.
    failure_ = "the server sent data before the TLS handshake";
    return TlsFailure::handshake;
  }
  SSL* ssl = SSL_new(context_);
  if (!ssl) {
    failure_ = tls_error_text();
    return TlsFailure::setup;
  }
  SSL_set_connect_state(ssl);
  // Records read ahead into a buffer of kReadAhead: one receive per up to
  // that much, where OpenSSL alone makes two per record (its header, then
  // its body). The stream's read decrypts every whole record it holds.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAhead);
  SSL_set_fd(ssl, connection.fd());
  if (is_ip_address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  SSL_set_verify(ssl, settings_.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  TlsSession offered;
  if (resume && !sessions_.empty()) {
    SSL_SESSION* newest = sessions_.back().get();
    if (SSL_SESSION_get_protocol_version(newest) >= TLS1_3_VERSION) {
      // A TLS 1.3 ticket is used once: one the server saw already would be
      // refused, and with it the resumption the server insists on.
      offered = std::move(sessions_.back());
      sessions_.pop_back();
      newest = offered.get();
    }
    // An older session stays: it can be resumed again and again.
    SSL_set_session(ssl, newest);
  }
  if (remember) SSL_set_ex_data(ssl, client_index(), this);

  const Deadline deadline(limit_ms);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      pollfd p{connection.fd(), static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      int n = ::poll(&p, 1, deadline.remaining_ms());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = "the TLS handshake timed out";
        SSL_free(ssl);
        return TlsFailure::timed_out;
      }
      continue;
    }
    long verified = SSL_get_verify_result(ssl);
    if (settings_.verify && verified != X509_V_OK) {
      failure_ = X509_verify_cert_error_string(verified);
      if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        // A trusted certificate, only not for this host: say whose it is.
        wrong_name_ = true;
        failure_ = "certificate is for another name";
        const std::string names = certificate_names(ssl);
        if (!names.empty()) failure_ += " (" + names + ")";
      }
      ERR_clear_error();
      SSL_free(ssl);
      return TlsFailure::certificate;
    }
    const bool eof = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    failure_ = eof ? std::string() : tls_error_text();
    ERR_clear_error();
    if (failure_.empty())
      failure_ = eof || err == SSL_ERROR_SYSCALL ? "the connection closed during the TLS handshake"
                                                 : "TLS handshake failure";
    SSL_free(ssl);
    return TlsFailure::handshake;
  }
  connection.set_stream(std::make_unique<TlsStream>(ssl));
  return TlsFailure::none;
}

}  // namespace brimlet
