#include "common/debuglog/debuglog.h"

#include <gtest/gtest.h>

using namespace common::debuglog;

TEST(DebugLog, EncodeIsCompactInKeyOrder) {
  EXPECT_EQ(EncodeDebugLog({0, "[process]<x>", "Error"}), R"({"VsysId":0,"Content":"[process]\u003cx\u003e","Level":"Error"})");
}

TEST(DebugLog, LengthLimitAndEscaping) {
  DebugLogQueue q;
  q.LogSend(0, "Info", std::string(511, 'a'));
  q.LogSend(0, "Info", std::string(512, 'b'));  // dropped
  std::string withFeeds(501, 'c');
  withFeeds += "\n\r\n\n";                      // 505 bytes, checked before escaping
  q.LogSend(0, "Info", withFeeds);
  auto a = q.Queue().TryRecv();
  auto c = q.Queue().TryRecv();
  ASSERT_TRUE(a && c);
  EXPECT_EQ(a->Content.size(), 511u);
  EXPECT_EQ(c->Content.size(), 509u);
  EXPECT_EQ(c->Content.substr(501), "\\n\\r\\n\\n");
  EXPECT_FALSE(q.Queue().TryRecv());
}

TEST(DebugLog, FullQueueDropsWithoutWaiting) {
  DebugLogQueue q;
  for (int i = 0; i < 1025; ++i) q.LogSend(0, "Info", std::to_string(i));
  EXPECT_EQ(q.Queue().Len(), 1024u);
  for (int i = 0; i < 1024; ++i) EXPECT_EQ(q.Queue().TryRecv()->Content, std::to_string(i));
}

// At the end of the process the records already taken are written before it ends, but a master that
// does not read holds it no longer than the limit.
TEST(DebugLog, FlushWaitsForTheSenderButNotForEver) {
  struct Writer : SendToMaster {
    common::rt::Chan<int> gate{0};
    std::atomic<int> written{0};
    void SendLogMessage(std::string_view) override {
      gate.Recv();  // blocks until the gate closes
      written.fetch_add(1);
    }
  };
  static Writer w;  // the sender task outlives the test
  SetLogChannelWriter(&w);
  StartLogSender();
  ziv::core::logs::DebuggingContent(0, 0, "Error", "one");
  ziv::core::logs::DebuggingContent(0, 0, "Error", "two");
  Flush(std::chrono::milliseconds(50));
  EXPECT_EQ(w.written.load(), 0);
  w.gate.Close();
  Flush(std::chrono::seconds(30));
  EXPECT_EQ(w.written.load(), 2);
}
