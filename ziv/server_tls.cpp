/*
 * Turns PEM text and the HTTP configuration into OpenSSL objects. ParseCertificate takes the list
 * read by ParseCertificates and yields a leaf, its chain and a matching key; BuildTlsContext makes
 * a server context from certificate files or from such an in-memory set. OpenSSL's error queue
 * belongs to the thread and outlives a call, so it is cleared around the work to keep an old entry
 * from being reported as the cause of a later failure. Output parameters are written only on
 * success.
 */
#include "ziv/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "ziv/core/logs/logs.h"
#include "ziv/http2_server.h"

namespace ziv {

namespace logs = ziv::core::logs;
namespace config = ziv::core::config;
using common::rt::Error;

namespace {

// Appends the oldest queued error to the text and drops the rest. With an empty queue the text
// comes back unchanged.
std::string OpenSslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

std::shared_ptr<X509> OwnX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

}  // namespace

// Reads certificates in order until one cannot be read: if the third of four is damaged, the first
// two are returned. The BIO reads the caller's memory in place, so no terminating zero is needed.
std::vector<std::shared_ptr<X509>> ParseCertificates(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> r;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return r;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) r.push_back(OwnX509(x));
  BIO_free(bio);
  // Reaching the end of the text also queues a "no start line" error, which must not leak into a
  // later report.
  ERR_clear_error();
  return r;
}

// The leaf must come first in the text, since the key is compared with that certificate alone.
// Three certificates give one leaf and a chain of two.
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

Error BuildTlsContext(const config::HTTPConfig& c, std::shared_ptr<SSL_CTX>& out) {
  ERR_clear_error();
  // The shared pointer frees the context on every early return below.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error(OpenSslError("tls: cannot create context"));
  SSL_CTX* x = ctx.get();
  SSL_CTX_set_min_proto_version(x, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(x, TLS1_3_VERSION);
  SSL_CTX_set_options(x, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // OpenSSL keeps the ciphers up to TLS 1.2 and the TLS 1.3 suites in separate settings, so both
  // are needed.
  if (SSL_CTX_set_cipher_list(x, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(x, kTls13Ciphers) != 1)
    return Error(OpenSslError("tls: cipher suites"));
  // A write may finish after part of the data, and a retry may pass the same bytes from a
  // different address.
  SSL_CTX_set_mode(x, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // ALPN: "h2" (served by ServeHTTP2 on the connection's task), then "http/1.1".
  SSL_CTX_set_alpn_select_cb(x, SelectAlpnH2, nullptr);

  // Zero keeps the range 1.2 to 1.3. A supported version pins both ends, so kTls13 refuses TLS 1.2
  // clients.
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
    // One file name is enough to enter this branch; the missing one then fails to load, with no
    // fallback to the in-memory certificate.
    if (SSL_CTX_use_certificate_chain_file(x, c.TLSCertFile.c_str()) != 1)
      return Error(OpenSslError("open " + c.TLSCertFile + ": cannot load certificate"));
    if (SSL_CTX_use_PrivateKey_file(x, c.TLSKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return Error(OpenSslError("open " + c.TLSKeyFile + ": cannot load key"));
    if (SSL_CTX_check_private_key(x) != 1) return Error(OpenSslError("tls: private key does not match public key"));
  } else {
    config::TlsCertificate cert;
    if (c.TLSPersistence) {
      // The copy holds its own references, so the certificate stays valid after the lock is
      // released even if the list is replaced.
      std::lock_guard<std::mutex> lk(c.TLSPersistence->mu);
      if (!c.TLSPersistence->Certificates.empty()) cert = c.TLSPersistence->Certificates.front();
    }
    if (!cert.leaf || !cert.key) return Error("tls: neither certificate files nor an in-memory certificate are set");
    if (SSL_CTX_use_certificate(x, cert.leaf.get()) != 1 || SSL_CTX_use_PrivateKey(x, cert.key.get()) != 1)
      return Error(OpenSslError("tls: cannot use the in-memory certificate"));
    for (auto& ch : cert.chain) {
      // On success the context takes over one reference without adding its own, so one is added
      // first and given back on failure.
      X509_up_ref(ch.get());
      if (SSL_CTX_add_extra_chain_cert(x, ch.get()) != 1) X509_free(ch.get());
    }
  }

  if (c.VerifyClientCert) {
    // Without the second flag, a client that sends no certificate would still be accepted.
    SSL_CTX_set_verify(x, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    std::shared_ptr<X509_STORE> pool;
    if (c.TLSPersistence) {
      std::lock_guard<std::mutex> lk(c.TLSPersistence->mu);
      pool = c.TLSPersistence->ClientCAs;
    }
    if (pool) {
      // The context takes over this reference and shares the store itself, so authorities added to
      // the same store later are seen by this context too.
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

}  // namespace ziv
