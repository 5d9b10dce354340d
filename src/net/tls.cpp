#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <dirent.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "net/idn.h"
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
  if (loaded && !load_identity(ctx)) {
    failure_ = identity_failure_;
    loaded = false;
  }
  ERR_clear_error();
  if (!loaded) {
    SSL_CTX_free(ctx);
    return;
  }
  context_ = ctx;
}

namespace {

// A local file read whole under the link rule, at most `limit` bytes, or
// why not. `mode` receives its permission bits.
bool read_local(const std::string& path, std::size_t limit, std::string& out, std::string& why, bool* refused,
                mode_t* mode = nullptr) {
  UniqueFd file;
  if (int err = open_for_reading(path, file, O_NONBLOCK)) {
    if (refused) *refused = err == kLinkRefused;
    why = err == kLinkRefused ? refused_link_message() : std::strerror(err);
    return false;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return false;
  }
  if (st.st_size > static_cast<off_t>(limit)) {
    why = "it is larger than " + std::to_string(limit >> 20) + " MiB";
    return false;
  }
  if (mode) *mode = st.st_mode;
  out.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// The certificates (and revocation lists) of PEM text into the store; how
// many certificates there were, -1 when one could not be stored.
int store_pem(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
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
  return stored ? certificates : -1;
}

// "1a2b3c4d.0" (a certificate) or "1a2b3c4d.r0" (a revocation list): the
// names c_rehash gives a hashed directory's entries.
bool is_hashed_name(const char* name) {
  std::size_t i = 0;
  for (; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  if (name[i++] != '.') return false;
  if (name[i] == 'r') ++i;
  if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  while (std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  return name[i] == '\0';
}

// A hashed directory holds no more than this many entries.
constexpr std::size_t kCaDirectoryLimit = 100000;

int give_passphrase(char* buf, int size, int, void* data) {
  const auto* passphrase = static_cast<const std::string*>(data);
  // None given: fail, rather than let OpenSSL ask at the terminal itself.
  if (passphrase->empty() || passphrase->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

bool key_file_is_encrypted(const std::string& path) {
  std::string pem, why;
  if (!read_local(path, TlsClient::kCaFileLimit, pem, why, nullptr)) return false;
  const bool encrypted = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
                         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  wipe(pem);
  return encrypted;
}

bool TlsClient::load_ca_file(SSL_CTX* ctx) {
  // Read as every local file is (no link another user planted is followed)
  // and handed to OpenSSL whole: it never opens the path itself.
  UniqueFd dir;
  if (open_for_reading(settings_.ca_file, dir, O_NONBLOCK) == 0) {
    struct stat st {};
    if (::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode)) return load_ca_directory(ctx, dir.get());
  }
  dir.reset();
  std::string pem;
  if (!read_local(settings_.ca_file, kCaFileLimit, pem, failure_, &ca_refused_)) return false;
  const int certificates = store_pem(SSL_CTX_get_cert_store(ctx), pem);
  if (certificates <= 0) {
    failure_ = "no certificates could be read from it (" + tls_error_text() + ")";
    return false;
  }
  return true;
}

bool TlsClient::load_ca_directory(SSL_CTX* ctx, int dir_fd) {
  // Every hashed entry is read now, each under the link rule, rather than
  // left to OpenSSL to open by name when a chain needs it.
  DIR* listing = ::fdopendir(::dup(dir_fd));
  if (!listing) {
    failure_ = std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    if (is_hashed_name(entry->d_name)) names.emplace_back(entry->d_name);
    if (names.size() > kCaDirectoryLimit) break;
  }
  ::closedir(listing);
  if (names.size() > kCaDirectoryLimit) {
    failure_ = "it holds more than " + std::to_string(kCaDirectoryLimit) + " entries";
    return false;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int certificates = 0;
  for (const std::string& name : names) {
    std::string pem, why;
    bool refused = false;
    const std::string path = settings_.ca_file + "/" + name;
    if (!read_local(path, kCaFileLimit, pem, why, &refused)) {
      if (!refused) continue;  // a dangling or unreadable entry trusts nothing
      ca_refused_ = true;
      failure_ = why;
      return false;
    }
    const int n = store_pem(store, pem);
    if (n > 0) certificates += n;
  }
  ERR_clear_error();
  if (certificates == 0) {
    failure_ = "it holds no hashed certificates (c_rehash or openssl rehash names them)";
    return false;
  }
  return true;
}

bool TlsClient::load_identity(SSL_CTX* ctx) {
  if (settings_.cert_file.empty()) {
    if (settings_.key_file.empty()) return true;
    identity_failure_ = "The key file " + settings_.key_file + " has no certificate: CERT names it.";
    return false;
  }
  std::string pem, why;
  mode_t mode = 0;
  if (!read_local(settings_.cert_file, kCaFileLimit, pem, why, nullptr, &mode)) {
    identity_failure_ = "The client certificate file " + settings_.cert_file + " cannot be used: " + why + ".";
    return false;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  bool used = cert && SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  // The intermediate certificates after it go with it.
  while (used && bio) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!extra) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      used = false;
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!used) {
    identity_failure_ = "The client certificate file " + settings_.cert_file + " cannot be used: it holds no certificate.";
    wipe(pem);
    return false;
  }
  const std::string& key_path = settings_.key_file.empty() ? settings_.cert_file : settings_.key_file;
  if (!settings_.key_file.empty()) {
    wipe(pem);
    if (!read_local(key_path, kCaFileLimit, pem, why, nullptr, &mode)) {
      identity_failure_ = "The key file " + key_path + " cannot be used: " + why + ".";
      return false;
    }
  } else if (pem.find("PRIVATE KEY-----") == std::string::npos) {
    // A certificate alone may be readable by anyone; it just is no key.
    identity_failure_ =
        "The client certificate file " + settings_.cert_file + " holds no private key: KEY names the file that does.";
    return false;
  }
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
    wipe(pem);
    identity_failure_ = "The key file " + key_path +
                        " may be read by others: make it readable by its owner only (chmod 600).";
    return false;
  }
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, &give_passphrase,
                                                const_cast<std::string*>(&settings_.key_passphrase))
                      : nullptr;
  BIO_free(bio);
  wipe(pem);
  if (!key) {
    const std::string reason = tls_error_text();
    identity_failure_ = "The key file " + key_path + " cannot be used: " +
                        (reason.empty() ? std::string("it holds no private key") : reason) + ".";
    return false;
  }
  used = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!used) {
    identity_failure_ = "The key file " + key_path + " cannot be used: " + tls_error_text() + ".";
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

TlsFailure TlsClient::start(Connection& connection, const std::string& named_host, int limit_ms, bool resume,
                            bool remember) {
  failure_.clear();
  // The certificate names the host in its ASCII form, and so does SNI.
  std::string host;
  if (!ascii_host_name(named_host, host)) {
    failure_ = "the host name is not valid";
    return TlsFailure::setup;
  }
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
