/*
 * Sets up the server side of TLS with OpenSSL: a context built from the configuration, then one
 * transport for each connection. Certificates and keys come from PEM files or from memory, where
 * parsing has already paired the leaf with its key. A transport wraps a socket and is driven by
 * its caller: handshake first, then reads and writes, each answering with progress, a wish to wait
 * for the socket, end of stream or an error. These calls clear OpenSSL's per-thread error queue
 * and errno before they start, because the failure path judges the outcome from both.
 */
#include "ziv/server/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "ziv/core/logs/logs.h"

namespace ziv::server::tls {

namespace logs = ziv::core::logs;
namespace config = ziv::core::config;
using common::rt::Error;

namespace {

// Reports the oldest queued error and drops the rest, so none is blamed on a later call. With an
// empty queue the text is `what` alone.
std::string OpenSslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

// Takes over the caller's reference, so the caller must not free `x` itself.
std::shared_ptr<X509> OwnX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

}  // namespace

// Keeps the order of the PEM text. Reading stops at the first block that fails to parse, which is
// also how the end of input shows, so the result holds the certificates before that point and may
// be empty.
std::vector<std::shared_ptr<X509>> ParseCertificates(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> r;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return r;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) r.push_back(OwnX509(x));
  BIO_free(bio);
  // The read that ended the loop left an error in the queue.
  ERR_clear_error();
  return r;
}

// Writes `out` only once every check has passed; on false it is untouched. The first certificate
// must match the key: of three in the text, the first becomes the leaf and the other two the
// chain.
bool ParseCertificate(std::string_view certPem, std::string_view keyPem, config::TlsCertificate& out) {
  auto certs = ParseCertificates(certPem);
  if (certs.empty()) return false;
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  if (!bio) return false;
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!k) return false;
  std::shared_ptr<EVP_PKEY> key(k, EVP_PKEY_free);
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  out.leaf = certs[0];
  out.chain.assign(certs.begin() + 1, certs.end());
  out.key = key;
  return true;
}

// Sets `out` only on success; on an early return the shared pointer frees the half-built context.
Error BuildTlsContext(const config::HTTPConfig& c, std::shared_ptr<SSL_CTX>& out) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error(OpenSslError("tls: cannot create context"));
  SSL_CTX* x = ctx.get();
  SSL_CTX_set_min_proto_version(x, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(x, TLS1_3_VERSION);
  SSL_CTX_set_options(x, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(x, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(x, kTls13Ciphers) != 1)
    return Error(OpenSslError("tls: cipher suites"));
  // A write may finish after part of the data, and a retried one may pass the same bytes from
  // another address.
  SSL_CTX_set_mode(x, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // ALPN: "h2" (an HTTP/2 session), then "http/1.1". The record buffers stay while a connection is
  // busy (they were given back and taken again with every record) and go when it comes to rest
  // (ReleaseBuffers).
  SSL_CTX_set_alpn_select_cb(x, SelectAlpnH2, nullptr);

  // Zero keeps the range 1.2 to 1.3; a supported version becomes both minimum and maximum.
  if (c.TLSVersion != 0) {
    if (c.TLSVersion == kTls12 || c.TLSVersion == kTls13) {
      SSL_CTX_set_min_proto_version(x, c.TLSVersion);
      SSL_CTX_set_max_proto_version(x, c.TLSVersion);
      logs::Debug("srv.TLSConfig set (%d  %d)", c.TLSVersion, c.TLSVersion);
    } else {
      // TLS 1.2 or later is promised; any other version is not applied.
      logs::Error("[tls] TLSVersion %d is not supported, TLS 1.2 and 1.3 stay enabled", c.TLSVersion);
    }
  }

  // Certificates: the files when either is named, else the in-memory certificate.
  if (!c.TLSCertFile.empty() || !c.TLSKeyFile.empty()) {
    // Naming only one of the two files ends in an error, as the other path is then empty and fails
    // to load.
    if (SSL_CTX_use_certificate_chain_file(x, c.TLSCertFile.c_str()) != 1)
      return Error(OpenSslError("open " + c.TLSCertFile + ": cannot load certificate"));
    if (SSL_CTX_use_PrivateKey_file(x, c.TLSKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return Error(OpenSslError("open " + c.TLSKeyFile + ": cannot load key"));
    if (SSL_CTX_check_private_key(x) != 1) return Error(OpenSslError("tls: private key does not match public key"));
  } else {
    // Copied under the lock and used after it: the copy's shared pointers keep the certificate and
    // key alive if the list changes meanwhile.
    config::TlsCertificate cert;
    if (c.TLSPersistence) {
      std::lock_guard<std::mutex> lk(c.TLSPersistence->mu);
      if (!c.TLSPersistence->Certificates.empty()) cert = c.TLSPersistence->Certificates.front();
    }
    if (!cert.leaf || !cert.key) return Error("tls: neither certificate files nor an in-memory certificate are set");
    if (SSL_CTX_use_certificate(x, cert.leaf.get()) != 1 || SSL_CTX_use_PrivateKey(x, cert.key.get()) != 1)
      return Error(OpenSslError("tls: cannot use the in-memory certificate"));
    for (auto& ch : cert.chain) {
      // The context takes over this reference when the call succeeds, so one is added for it and
      // given back on failure.
      X509_up_ref(ch.get());
      if (SSL_CTX_add_extra_chain_cert(x, ch.get()) != 1) X509_free(ch.get());
    }
  }

  if (c.VerifyClientCert) {
    SSL_CTX_set_verify(x, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    std::shared_ptr<X509_STORE> pool;
    if (c.TLSPersistence) {
      std::lock_guard<std::mutex> lk(c.TLSPersistence->mu);
      pool = c.TLSPersistence->ClientCAs;
    }
    if (pool) {
      // The context will own one reference and free it with itself; the configuration keeps its
      // own.
      X509_STORE_up_ref(pool.get());
      SSL_CTX_set_cert_store(x, pool.get());
    } else {
      // The context's own store is empty: with no pool no authority is trusted.
      logs::Error("ca cert config is empty.");
    }
  }
  out = ctx;
  return {};
}

// ---- ALPN ----

int SelectAlpnH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static constexpr std::string_view kPrefs[] = {"h2", "http/1.1"};
  for (std::string_view want : kPrefs) {
    // Each entry is a length byte followed by the name. For h2 and http/1.1 the list is 12 bytes:
    // `i` goes from 0 to 3 to 12. An entry running past the end stops the scan.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // No common protocol: the handshake goes on without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

bool NegotiatedH2(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return len == 2 && p[0] == 'h' && p[1] == '2';
}

// ---- the byte stream ----

using ziv::server::conn::Io;
using ziv::server::conn::IoResult;

// If SSL_new fails, `ssl_` stays null and Handshake reports the error.
TlsTransport::TlsTransport(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)), fd_(fd) {
  if (ssl_) SSL_set_fd(ssl_, fd);
}

// Leaves the descriptor open, since SSL_set_fd does not hand over its ownership.
TlsTransport::~TlsTransport() {
  if (ssl_) SSL_free(ssl_);
}

// Must run straight after the failed call on the same thread, before anything else changes errno
// or the error queue.
IoResult TlsTransport::Fail(int rc, bool reading) {
  int e = SSL_get_error(ssl_, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ: return {Io::kWantRead};
    case SSL_ERROR_WANT_WRITE: return {Io::kWantWrite};
    case SSL_ERROR_ZERO_RETURN: return {Io::kEof};
    case SSL_ERROR_SYSCALL:
      // errno was zeroed before the call, so zero here means the peer ended the stream without a
      // TLS close message.
      if (reading && errno == 0) return {Io::kEof};
      err_ = errno ? std::strerror(errno) : "tls: connection ended";
      ERR_clear_error();
      return {Io::kError};
    default:
      err_ = OpenSslError("tls");
      return {Io::kError};
  }
}

IoResult TlsTransport::Handshake() {
  if (!ssl_) return {Io::kError};
  ERR_clear_error();
  errno = 0;
  int rc = SSL_accept(ssl_);
  if (rc == 1) {
    drained_ = false;
    return {Io::kOk};
  }
  IoResult r = Fail(rc, false);
  // True only when OpenSSL stopped for lack of input, not when it waits to write.
  drained_ = r.io == Io::kWantRead;
  return r;
}

IoResult TlsTransport::Read(char* buf, size_t n) {
  ERR_clear_error();
  errno = 0;
  // OpenSSL takes an int length, so larger requests are capped at 1 GiB.
  int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  // A record read says nothing of what the socket holds beyond it.
  drained_ = false;
  if (rc > 0) return {Io::kOk, static_cast<size_t>(rc)};
  IoResult r = Fail(rc, true);
  drained_ = r.io == Io::kWantRead;
  return r;
}

// May take fewer than `n` bytes; the caller sends the rest.
IoResult TlsTransport::Write(const char* data, size_t n) {
  ERR_clear_error();
  errno = 0;
  int rc = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (rc > 0) return {Io::kOk, static_cast<size_t>(rc)};
  return Fail(rc, false);
}

// Bytes already decrypted but not yet read; polling the socket does not show them.
size_t TlsTransport::Pending() const { return static_cast<size_t>(SSL_pending(ssl_)); }

void TlsTransport::ReleaseBuffers() {
  if (ssl_) SSL_free_buffers(ssl_);  // keeps them while they hold data
}

// Sends the close message without waiting for the peer's. Before the handshake is done there is no
// session to close, so it does nothing.
void TlsTransport::Close() {
  if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace ziv::server::tls
