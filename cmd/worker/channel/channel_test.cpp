#include "cmd/worker/channel/channel.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/rt/chan.h"
#include "ziv/core/logs/capture.h"

using namespace cmd::worker::channel;

namespace {

// The three connected socket pairs the master makes: [0] its own end, [1] the worker's.
struct Sockets {
  int h[2], c[2], l[2];
  Sockets() {
    for (int* p : {h, c, l}) EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  }
  // Attaches the worker's ends as health, control and log.
  Error Attach() { return ChanInit({"w", "-config=", std::to_string(h[1]), std::to_string(c[1]), std::to_string(l[1])}); }
};

// One record the worker wrote on the master's end fd, without its NUL (what came, when the end or the
// socket's time-out comes first).
std::string Record(int fd) {
  std::string got;
  char buf[65536];
  while (got.empty() || got.back() != '\0') {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, n);
  }
  got.pop_back();
  return got;
}

}  // namespace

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

// "9999" at the start of a read acknowledges; what follows it in the same read is the next message.
TEST(Channel, AcknowledgementsAtTheStartOfARead) {
  struct Case {
    std::string read;
    size_t acks;
    std::string rest;
  } cases[] = {
      {"9999", 1, ""},
      {"99990512" "15", 1, "0512" "15"},
      {"99999999", 2, ""},
      {"999999992561" "8", 2, "2561" "8"},
      {"999" "9" "99", 1, "99"},  // a rest too short for a code
      {"999", 0, "999"},
      {"0512" "9999", 0, "0512" "9999"},  // a payload may hold the digits
      {"", 0, ""},
  };
  for (auto& c : cases) {
    std::string_view rest = c.read;
    EXPECT_EQ(TakeAcknowledgements(rest), c.acks) << c.read;
    EXPECT_EQ(rest, c.rest) << c.read;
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
  Sockets m;
  SetHealthCounters([] { return 3; }, [] { return 70000; });
  ASSERT_FALSE(m.Attach());
  ASSERT_EQ(send(m.h[0], "?", 1, 0), 1);
  char buf[64] = {};
  ssize_t n = recv(m.h[0], buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n), std::string("3:4464\0", 7));

  std::string big(300000 - 40, 'x');
  std::thread reader([&] { EXPECT_EQ(Record(m.c[0]), EncodeControl(big, "1", 1)); });
  SendControlToMaster(big, "1", 1);
  reader.join();
}

// A read that fails (here: the socket's receive time-out) is no end: the health task answers it and
// both loops go on reading. The end of the control channel tells the wiring that the master has gone.
TEST(Channel, FailedReadsGoOnAndTheEndMeansTheMasterHasGone) {
  Sockets m;
  int *h = m.h, *c = m.c;
  timeval tv{0, 20000};
  ASSERT_EQ(setsockopt(h[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_EQ(setsockopt(c[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  common::rt::Chan<std::string> gone(4), codes(4);
  SetHealthCounters([] { return 1; }, [] { return 2; });
  OnMasterGone([&](std::string_view why) { gone.TrySend(std::string(why)); });
  ASSERT_FALSE(m.Attach());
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
  EXPECT_EQ(Record(c[0]), EncodeControl("ok", "0000", 2));
  ASSERT_EQ(send(c[0], "9999", 4, 0), 4);
  EXPECT_FALSE(gone.TryRecv());

  ASSERT_EQ(shutdown(c[0], SHUT_WR), 0);
  EXPECT_EQ(gone.RecvFor(std::chrono::seconds(30)), std::optional<std::string>("the master closed the control channel"));
}

// The master acknowledges an answer and sends its next command at once, and the worker may read both in
// one piece: the command is answered every time, whether the gate was already free when it came or the
// previous answer held it waiting for that acknowledgement (then released by it, not by the 3 s watcher).
TEST(Channel, AnAcknowledgementAndTheNextCommandInOneRead) {
  Sockets m;
  const int master = m.c[0];
  timeval wait{10, 0};
  ASSERT_EQ(setsockopt(master, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  ASSERT_FALSE(m.Attach());
  struct Echo : ChanMsgInterface {
    int ChanType() override { return 1; }
    std::optional<std::string> ReceiveAndResponse(std::string_view payload, std::string_view code) override {
      return std::string(code) + ":" + std::string(payload);
    }
  } echo;
  ASSERT_FALSE(ChanEpollRegister(&echo));
  // One write, then a wait until the control task has read it (nothing of it left unread).
  auto write = [&](const std::string& text) {
    ASSERT_EQ(send(master, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    for (int unread = 1; unread > 0;) {
      ASSERT_EQ(ioctl(master, SIOCOUTQ, &unread), 0);
      if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto answer = [&] { return Record(master); };
  auto& log = ziv::core::logs::testing::Capture();
  write("9999");  // whatever an earlier test left holding the gate goes
  log.Clear();
  for (int i = 0; i < 20; ++i) {
    // The gate is free: the previous answer was acknowledged on its own.
    const std::string code = "F" + std::to_string(100 + i);
    write("9999" + code + "{\"n\":" + std::to_string(i) + "}");
    ASSERT_EQ(answer(), EncodeControl(code + ":{\"n\":" + std::to_string(i) + "}", code, 0)) << i;
    write("9999");
  }
  for (int i = 0; i < 20; ++i) {
    // The previous answer holds the gate until this acknowledgement.
    const std::string code = "H" + std::to_string(100 + i);
    write("9999" + code);
    ASSERT_EQ(answer(), EncodeControl(code + ":", code, 0)) << i;
  }
  // An acknowledgement followed by too little for a code: nothing but the acknowledgement.
  write("9999" "99");
  write("9999" "H200x");
  EXPECT_EQ(answer(), EncodeControl("H200:x", "H200", 0));
  write("9999");
  EXPECT_FALSE(log.Has("[channel]without finish response"));
}
