#include "mgmt/monitor/task_table.h"

#include <gtest/gtest.h>

#include "mgmt/monitor/resident_tasks.h"

using namespace mgmt::monitor;

namespace {
std::string Rows(const std::vector<taskRecord>& rows) { return TaskRecordsJson(rows); }
}  // namespace

TEST(TaskTable, OrderAndTerminatedRows) {
  const std::vector<std::string> resident{"AAAReconciliation", "ChanHealthCheck", "GcMonitor", "GoRunManager",
                                          "CfgReconciliation", "GcMonitor"};
  // No labelled task: the total, then every resident name as ended (a name held twice: two rows).
  EXPECT_EQ(Rows(BuildTaskTable(3, {}, resident)),
            R"([{"name":"total","state":"Running","count":3},)"
            R"({"name":"AAAReconciliation","state":"Terminated","count":0},)"
            R"({"name":"ChanHealthCheck","state":"Terminated","count":0},)"
            R"({"name":"GcMonitor","state":"Terminated","count":0},)"
            R"({"name":"GoRunManager","state":"Terminated","count":0},)"
            R"({"name":"CfgReconciliation","state":"Terminated","count":0},)"
            R"({"name":"GcMonitor","state":"Terminated","count":0}])");
  // Larger counts first, equal counts by name in byte order; a running resident has no ended row;
  // the total stays first even when a label counts more.
  EXPECT_EQ(Rows(BuildTaskTable(2, {{"b", 1}, {"GcMonitor", 1}, {"HttpWorker", 9}, {"a", 1}}, {"GcMonitor", "X"})),
            R"([{"name":"total","state":"Running","count":2},)"
            R"({"name":"HttpWorker","state":"Running","count":9},)"
            R"({"name":"GcMonitor","state":"Running","count":1},)"
            R"({"name":"a","state":"Running","count":1},)"
            R"({"name":"b","state":"Running","count":1},)"
            R"({"name":"X","state":"Terminated","count":0}])");
  EXPECT_EQ(Rows({}), "[]");
}

TEST(TaskTable, ThreadCountFromStatus) {
  EXPECT_EQ(ParseThreadCount("Name:\tworker\nThreads:\t17\nVmRSS:\t1 kB\n"), 17);
  EXPECT_EQ(ParseThreadCount("Threads:\tx\n"), 0);
  EXPECT_EQ(ParseThreadCount("Name: a\n"), 0);
  EXPECT_EQ(ParseThreadCount(""), 0);
  EXPECT_GE(ThreadCount(), 1);
  // The live table: total first, counted threads of this process.
  auto rows = TaskTableRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].name, "total");
  EXPECT_GE(rows[0].count, 1);
}
