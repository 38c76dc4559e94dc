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
