// TLS settings and ALPN.
#include "ziv/server/tls/tls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ziv::server::tls {
namespace {

// ALPN: the server prefers "h2", then "http/1.1"; anything else is not acknowledged.
TEST(Http2Alpn, SelectsH2ThenHttp11) {
  struct Case {
    std::vector<std::string> offered;
    std::string want;  // "" = no acknowledgement
  } cases[] = {
      {{"http/1.1", "h2"}, "h2"},
      {{"h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{"spdy/3", "h2c"}, ""},
      {{}, ""},
  };
  for (auto& c : cases) {
    std::string wire;
    for (auto& p : c.offered) wire += static_cast<char>(p.size()) + p;
    const unsigned char* out = nullptr;
    unsigned char outlen = 0;
    int rv = SelectAlpnH2(nullptr, &out, &outlen, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()), nullptr);
    if (c.want.empty()) {
      EXPECT_EQ(rv, SSL_TLSEXT_ERR_NOACK);
    } else {
      ASSERT_EQ(rv, SSL_TLSEXT_ERR_OK);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), outlen), c.want);
    }
  }
  // A list whose length byte runs past its end is not read beyond it.
  const unsigned char bad[] = {9, 'h', '2'};
  const unsigned char* out = nullptr;
  unsigned char outlen = 0;
  EXPECT_EQ(SelectAlpnH2(nullptr, &out, &outlen, bad, sizeof bad, nullptr), SSL_TLSEXT_ERR_NOACK);
}

TEST(Tls, VersionsAndCertificates) {
  ziv::core::config::HTTPConfig c;
  std::shared_ptr<SSL_CTX> ctx;
  EXPECT_TRUE(BuildTlsContext(c, ctx));  // no certificate at all
  c.TLSCertFile = "/nonexistent/cert.pem";
  c.TLSKeyFile = "/nonexistent/key.pem";
  EXPECT_TRUE(BuildTlsContext(c, ctx));
  ziv::core::config::TlsCertificate cert;
  EXPECT_FALSE(ParseCertificate("not pem", "not pem", cert));
}

}  // namespace
}  // namespace ziv::server::tls
