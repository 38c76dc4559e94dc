// Connection records of HTTP/2 streams: a stream is known by the TLS connection that carries it.
#include <gtest/gtest.h>

#include <atomic>

#include "ziv/conn_record.h"
#include "ziv/http2_server.h"

namespace ziv {
namespace {

namespace http = ziv::core::http;

class SharedConn : public ServerConn {
 public:
  explicit SharedConn(std::string name) : name_(std::move(name)) {}
  std::string PeerName() const override { return "10.5.0.1:4000"; }
  std::string IdentityName() const override { return name_; }
  bool IsClosed() override { return shut; }
  void Close() override { shut = true; }
  void NoKeepAlive() override { shut = true; }
  void Shutdown() override { shut = true; }
  bool IsClosedWithin(std::chrono::nanoseconds) override {
    peeked = true;
    return shut;
  }
  std::atomic<bool> shut{false}, peeked{false};

 private:
  std::string name_;
};

class StreamConn : public Http2StreamConn {
 public:
  StreamConn(http::Conn* shared, int32_t id) : shared_(shared), id_(id) {}
  std::string PeerName() const override { return "10.5.0.1:4000"; }
  bool IsClosed() override { return ended; }
  void Close() override { ended = true; }
  void NoKeepAlive() override {}
  http::Conn* Shared() const override { return shared_; }
  int32_t StreamId() const override { return id_; }
  bool ended = false;

 private:
  http::Conn* shared_;
  int32_t id_;
};

TEST(Http2ConnRecords, StreamsShareTheRecordOfTheirConnection) {
  SharedConn tls("10.5.0.1#4000#0#10.5.0.254#443");
  ConnRecord(&tls);
  StreamConn s1(&tls, 1), s3(&tls, 3);
  http::Request r1, r3;
  r1.Conn = &s1;
  r3.Conn = &s3;
  std::string ip, port, vpn, dev, devPort;
  GetClientIp(r1, ip, port, vpn);
  GetRemoteIP(r1, dev, devPort);
  EXPECT_EQ(ip + "|" + port + "|" + vpn + "|" + dev + "|" + devPort, "10.5.0.1|4000|0|10.5.0.254|443");
  std::string key, cip;
  GetIpFromConn(s3, key, cip);
  EXPECT_EQ(key, "10.5.0.254:443-10.5.0.1:4000");
  // Both streams bind the one record: the session counts one connection.
  EXPECT_EQ(BindConnToSession(r1, "h2sess", false), SessionLimitAction::kNone);
  EXPECT_EQ(BindConnToSession(r3, "h2sess", false), SessionLimitAction::kNone);
  EXPECT_EQ(GetSessionLen("h2sess"), 1u);
  // Ageing the session shuts the shared connection (its task then ends every stream).
  SessionOnAging("h2sess");
  EXPECT_TRUE(tls.shut);
  ConnClose(&tls);
  EXPECT_EQ(GetSessionLen("h2sess"), 0u);

  // A stream without a shared connection has no identity of five fields.
  StreamConn lone(nullptr, 5);
  EXPECT_FALSE(IdentifyConn(lone).ok);
}

TEST(Http2ConnRecords, IsConnClosedTestsTheStreamAndNeverPeeksTheSharedSocket) {
  SharedConn tls("10.5.0.2#4001#0#10.5.0.254#443");
  StreamConn s(&tls, 1);
  http::Request r;
  r.Conn = &s;
  EXPECT_FALSE(IsConnClosed(r, std::chrono::milliseconds(1)));
  s.ended = true;  // reset, or the connection has gone
  EXPECT_TRUE(IsConnClosed(r));
  EXPECT_FALSE(tls.peeked.load());
  EXPECT_FALSE(tls.shut.load());
}

}  // namespace
}  // namespace ziv
