#pragma once
// TLS of the listeners: the settings (protocol versions, cipher suites and their order, certificates and
// client-certificate checking, built afresh at every listener start), ALPN, and the non-blocking TLS
// byte stream of one connection.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "ziv/core/config/config.h"
#include "ziv/server/conn/conn.h"

namespace ziv::core::config {

// One server certificate: the leaf, its chain and its key.
struct TlsCertificate {
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// In-memory TLS material of the listeners (set at run time, never read from or written to a file).
struct TlsPersistence {
  std::mutex mu;
  std::vector<TlsCertificate> Certificates;
  std::shared_ptr<X509_STORE> ClientCAs;  // null: no pool
};

}  // namespace ziv::core::config

namespace ziv::server::tls {

// TLS versions as configured (TLSVersion).
inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;

// The TLS 1.2 suites, in the server's order, and the TLS 1.3 suites.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Builds the server context from the listener settings: minimum TLS 1.2 (a configured version below
// it is ignored with an error log), renegotiation refused, the server's suite order, certificates from
// TLSCertFile/TLSKeyFile (or, when both are empty, the in-memory one), and, with VerifyClientCert,
// a required client certificate checked against the in-memory CA pool only (no pool: none trusted).
common::rt::Error BuildTlsContext(const ziv::core::config::HTTPConfig& c, std::shared_ptr<SSL_CTX>& out);

// Parses a PEM certificate chain and key into one certificate; false when either does not parse or
// the key does not match.
bool ParseCertificate(std::string_view certPem, std::string_view keyPem, ziv::core::config::TlsCertificate& out);
// Every certificate of a PEM text.
std::vector<std::shared_ptr<X509>> ParseCertificates(std::string_view pem);

// ALPN selection for SSL_CTX_set_alpn_select_cb (arg unused): the server's preference is "h2", then
// "http/1.1". Returns SSL_TLSEXT_ERR_OK with the choice, or SSL_TLSEXT_ERR_NOACK when the client
// offered neither (the connection then goes on as HTTP/1.1 without ALPN).
int SelectAlpnH2(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void* arg);
// True when the handshake of ssl negotiated "h2".
bool NegotiatedH2(const SSL* ssl);

// The TLS byte stream of one accepted connection over a non-blocking socket (not owned). Handshake
// first, then Read and Write; every call returns at once (kWantRead / kWantWrite say what to wait for).
class TlsTransport final : public ziv::server::conn::Transport {
 public:
  TlsTransport(SSL_CTX* ctx, int fd);
  ~TlsTransport() override;
  // kOk when the handshake is complete.
  ziv::server::conn::IoResult Handshake();
  ziv::server::conn::IoResult Read(char* buf, size_t n) override;
  ziv::server::conn::IoResult Write(const char* data, size_t n) override;
  size_t Pending() const override;
  bool Drained() const override { return drained_; }
  bool IsTLS() const override { return true; }
  int Fd() const override { return fd_; }
  std::string LastError() const override { return err_; }
  void ReleaseBuffers() override;
  // Sends close_notify when it can without waiting.
  void Close();
  SSL* Ssl() const { return ssl_; }

 private:
  ziv::server::conn::IoResult Fail(int rc, bool reading);
  SSL* ssl_;
  int fd_;
  bool drained_ = false;  // the last read (or handshake step) waits for the socket's input
  std::string err_;
};

}  // namespace ziv::server::tls
