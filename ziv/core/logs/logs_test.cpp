/*
 * Checks logging from the caller's side: a test installs a receiver living on its own stack, logs
 * through the public calls, passes null to take the receiver out, and then compares what was kept.
 * The sink, the queue and the module switches are process-wide, so they must be put back before
 * the test's locals go away.
 */
#include "ziv/core/logs/logs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/rt/go.h"

namespace logs = ziv::core::logs;

namespace {
struct Rec {
  uint32_t vsys;
  std::string level, content;
};
struct FakeQueue : logs::DebugLogSend {
  std::vector<Rec> recs;
  void LogSend(uint32_t v, std::string_view level, std::string content) override {
    recs.push_back({v, std::string(level), std::move(content)});
  }
};
// Keeps the lines written while it is the sink. The task runtime's own thread writes its start line
// ("start go run manager") whenever the first resident task starts: that line is not kept.
struct CaptureSink : logs::LogInterface {
  // Guards the appends in Keep, which runs on whichever thread logs.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  void Keep(const char* level, const std::string& l) {
    // Compared by its ending, because the line arrives with the task and source-line prefix in
    // front.
    if (l.ends_with("start go run manager")) return;
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back({level, l});
  }
  void Debug(const std::string& l) override { Keep("Debug", l); }
  void Error(const std::string& l) override { Keep("Error", l); }
  void Info(const std::string& l) override { Keep("Info", l); }
  void Warn(const std::string& l) override { Keep("Warn", l); }
};
}  // namespace

TEST(Logs, LineNamesTaskAndSourceLine) {
  CaptureSink sink;
  logs::SetSink(&sink);
  // __LINE__ has to share the source line of the call: FmtLoc takes its number there, and the
  // expected text is built from this one.
  logs::Info("[add service] add %s", "PluginService"); const int line = __LINE__;
  logs::SetSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].first, "Info");
  EXPECT_EQ(sink.lines[0].second, common::rt::Format("[%d] line [%d]: [add service] add PluginService", common::rt::TaskId(), line));
}

TEST(Logs, DebuggingFollowsSwitchesAndModules) {
  FakeQueue q;
  logs::SetDebugLogQueue(&q);
  logs::SetDebugSwitch(0, false);
  logs::SetDebugSwitch(1, false);
  logs::Debugging(0, 0, "Info", "a%d", 1);    // switch off: dropped
  logs::Debugging(0, 0, "Error", "b%d", 2);   // Error always passes
  logs::Debugging(0, 2, "Error", "c");        // module 2: ignored
  logs::SetDebugSwitch(1, true);
  logs::Debugging(0, 1, "Debug", "find file=%s error=%s", "x", "y");
  logs::Debugging(0, 0, "Warn", "d");         // module 0 still off
  logs::SetDebugSwitch(0, true);
  logs::Debugging(0, 0, "Warn", "e");
  logs::SetDebugSwitch(0, false);
  logs::SetDebugSwitch(1, false);
  logs::SetDebugLogQueue(nullptr);
  // Of the six calls, a1, c and d leave nothing, so three records remain in call order.
  ASSERT_EQ(q.recs.size(), 3u);
  EXPECT_EQ(q.recs[0].content, "[process]b2");
  EXPECT_EQ(q.recs[0].level, "Error");
  EXPECT_EQ(q.recs[1].content, "[staticfile]find file=x error=y");
  EXPECT_EQ(q.recs[2].content, "[process]e");
}
