#include "cmd/worker/channel/channel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/rt/chan.h"

using namespace cmd::worker::channel;

TEST(Channel, SplitCommandTable) {
  struct Case {
    std::string msg;
    bool ok;
    std::string code, payload;
  } cases[] = {
      {"", false, "", ""},
      {"999", false, "", ""},
      {"0001", true, "0001", ""},
      {std::string("0511", 4) + "1", true, "0511", "1"},
      // The payload is taken whole, a trailing NUL byte included.
      {std::string("05111\0", 6), true, "0511", std::string("1\0", 2)},
      {std::string("0511\0", 5), true, "0511", std::string("\0", 1)},
  };
  for (auto& c : cases) {
    std::string_view code, payload;
    EXPECT_EQ(SplitCommand(c.msg, code, payload), c.ok) << c.msg;
    if (c.ok) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(payload, c.payload);
    }
  }
}

TEST(Channel, ControlEnvelope) {
  EXPECT_EQ(EncodeControl("Capset", "3", 1), R"({"MsgType":"3","Initiative":1,"Msg":"Capset"})");
  EXPECT_EQ(EncodeControl("ok", "0000", 2), R"({"MsgType":"0000","Initiative":2,"Msg":"ok"})");
  EXPECT_EQ(EncodeControl("", "250C", 0), R"({"MsgType":"250C","Initiative":0,"Msg":""})");
}

TEST(Channel, InitRefusesBadDescriptors) {
  EXPECT_EQ(ChanInit({"w", "-config=", "x", "1", "2"}).Text(), "transfer fd to int error");
  EXPECT_EQ(ChanInit({"w", "-config="}).Text(), "transfer fd to int error");
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // a pipe is not a socket
  EXPECT_EQ(ChanInit({"w", "-config=", std::to_string(p[0]), "1", "2"}).Text(), "transfer fd to Conn error");
  close(p[0]);
  close(p[1]);
  int d[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, d), 0);
  EXPECT_EQ(ChanInit({"w", "-config=", std::to_string(d[0]), "1", "2"}).Text(), "transfer fd to Conn error");
}

TEST(Channel, RegisterRefusesUnknownType) {
  struct H : ChanMsgInterface {
    int t;
    explicit H(int t) : t(t) {}
    int ChanType() override { return t; }
    std::optional<std::string> ReceiveAndResponse(std::string_view, std::string_view) override { return std::nullopt; }
  };
  H zero(0), two(2), three(3);
  EXPECT_FALSE(ChanEpollRegister(&zero));
  EXPECT_FALSE(ChanEpollRegister(&two));
  EXPECT_EQ(ChanEpollRegister(&three).Text(), "unsupported channel message type");
}

// The attached channels: a long control message goes out in two writes with one NUL at the end.
TEST(Channel, LongControlMessageAndHealth) {
  int h[2], c[2], l[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, h), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, l), 0);
  SetHealthCounters([] { return 3; }, [] { return 70000; });
  ASSERT_FALSE(ChanInit({"w", "-config=", std::to_string(h[1]), std::to_string(c[1]), std::to_string(l[1])}));
  ASSERT_EQ(send(h[0], "?", 1, 0), 1);
  char buf[64] = {};
  ssize_t n = recv(h[0], buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n), std::string("3:4464\0", 7));

  std::string big(300000 - 40, 'x');
  std::thread reader([&] {
    std::string got;
    char tmp[65536];
    while (got.empty() || got.back() != '\0') {
      ssize_t r = recv(c[0], tmp, sizeof tmp, 0);
      if (r <= 0) break;
      got.append(tmp, r);
    }
    EXPECT_EQ(got, EncodeControl(big, "1", 1) + std::string(1, '\0'));
  });
  SendControlToMaster(big, "1", 1);
  reader.join();
}

// A read that fails (here: the socket's receive time-out) is no end: the health task answers it and
// both loops go on reading. The end of the control channel tells the wiring that the master has gone.
TEST(Channel, FailedReadsGoOnAndTheEndMeansTheMasterHasGone) {
  int h[2], c[2], l[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, h), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, l), 0);
  timeval tv{0, 20000};
  ASSERT_EQ(setsockopt(h[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_EQ(setsockopt(c[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  common::rt::Chan<std::string> gone(4), codes(4);
  SetHealthCounters([] { return 1; }, [] { return 2; });
  OnMasterGone([&](std::string_view why) { gone.TrySend(std::string(why)); });
  ASSERT_FALSE(ChanInit({"w", "-config=", std::to_string(h[1]), std::to_string(c[1]), std::to_string(l[1])}));
  struct H : ChanMsgInterface {
    common::rt::Chan<std::string>& codes;
    explicit H(common::rt::Chan<std::string>& c) : codes(c) {}
    int ChanType() override { return 1; }
    std::optional<std::string> ReceiveAndResponse(std::string_view, std::string_view code) override {
      codes.TrySend(std::string(code));
      return std::nullopt;
    }
  } handler(codes);
  ASSERT_FALSE(ChanEpollRegister(&handler));

  // Unasked answers: each is a failed read, answered; several of them show the loop goes on.
  timeval wait{30, 0};
  ASSERT_EQ(setsockopt(h[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  std::string answers;
  char buf[64];
  while (answers.size() < 3 * 4) {
    ssize_t n = recv(h[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    answers.append(buf, n);
  }
  EXPECT_EQ(answers.substr(0, 12), std::string("1:2\0" "1:2\0" "1:2\0", 12));

  // The control task, after many failed reads, still takes a command.
  ASSERT_EQ(send(c[0], "ABCD", 4, 0), 4);
  EXPECT_EQ(codes.RecvFor(std::chrono::seconds(30)), std::optional<std::string>("ABCD"));
  ASSERT_EQ(setsockopt(c[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  std::string ok;
  while (ok.empty() || ok.back() != '\0') {
    ssize_t n = recv(c[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    ok.append(buf, n);
  }
  EXPECT_EQ(ok, EncodeControl("ok", "0000", 2) + std::string(1, '\0'));
  ASSERT_EQ(send(c[0], "9999", 4, 0), 4);
  EXPECT_FALSE(gone.TryRecv());

  ASSERT_EQ(shutdown(c[0], SHUT_WR), 0);
  EXPECT_EQ(gone.RecvFor(std::chrono::seconds(30)), std::optional<std::string>("the master closed the control channel"));
}
