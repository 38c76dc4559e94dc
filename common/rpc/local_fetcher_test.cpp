// Local fetcher modules (fixture modules in build/fixtures) and worker functions.
#include <gtest/gtest.h>

#include "common/rpc/local_fetcher.h"
#include "common/rpc/testing.h"

namespace common::rpc {
namespace {

using testing::BuildPath;
using testing::InstallLog;

// The paths mix empty entries, a module whose init returns 5, a good one, one without the init
// function and a missing file. The good one sits between failing ones, which shows that a failure
// does not end the loop.
TEST(LocalFetcher, ModulesLoadTheirFunctionsAndFailingOnesAreSkippedWithOneLine) {
  auto& log = InstallLog();
  const std::string demo = BuildPath("fixtures/libwrpcmod_demo.so"), fail = BuildPath("fixtures/libwrpcmod_fail.so"),
                    noinit = BuildPath("fixtures/libwrpcmod_noinit.so");
  EXPECT_FALSE(InitLocalFetcher({"", fail, demo, noinit, "/no/such/dir/libmissing.so", ""}));
  auto lines = log.Lines();
  std::vector<std::string> local;
  for (auto& l : lines)
    if (l.rfind("Debug local so=", 0) == 0) local.push_back(l);
  // Three lines for six paths: empty entries and the good module log nothing. The assertion stops
  // the test before the indexing below could run past the end.
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0], "Debug local so=libwrpcmod_fail.so ret=dlsym " + fail + " error: exec wrpc_mod_init err=5");
  EXPECT_EQ(local[1], "Debug local so=libwrpcmod_noinit.so ret=dlsym " + noinit + " error: not find wrpc_mod_init function");
  // Only the start is compared, as the rest is the system loader's own wording.
  EXPECT_EQ(local[2].rfind("Debug local so=libmissing.so ret=dlopen /no/such/dir/libmissing.so error:", 0), 0u) << local[2];
  LocalFetchDataInfo e;
  ASSERT_TRUE(GetLocalFetcher("modEcho", e));
  EXPECT_TRUE(e.IsDynamicLoad);
  EXPECT_FALSE(e.Callback);
  // The fields are name, 0, task name, operation type and SupportVsys, as appendLocalFetcher fills
  // them.
  EXPECT_EQ(e.FetchInfo, (FuncInfo{"modEcho", 0, "modtask", 8, 1}));
  ASSERT_TRUE(GetLocalFetcher("modNull", e));
  // The task name "NULL" is kept as plain text and not turned into an empty one.
  EXPECT_EQ(e.FetchInfo, (FuncInfo{"modNull", 0, "NULL", 1, 0}));
  EXPECT_EQ(GetLocalFuncInfos().size(), 3u);
  // Running them: the text, or nothing.
  EXPECT_EQ(ExecLocalFetcher("modEcho", R"({"a":"\u4e2d"})"), std::make_pair(std::string(R"({"a":"\u4e2d"})"), true));
  // An empty result still counts as an answer; the null result of modNull below does not.
  EXPECT_EQ(ExecLocalFetcher("modEcho", ""), std::make_pair(std::string(), true));
  EXPECT_EQ(ExecLocalFetcher("modNull", "{}"), std::make_pair(std::string(), false));
  EXPECT_EQ(ExecLocalFetcher("nokey", "{}"), std::make_pair(std::string(), false));
  // A worker function registered later answers the key in place of the module.
  RegLocalFetchData([](Transaction*, const std::string& p) { return "worker:" + p; }, FuncInfo{"modEcho", 0, "tolvfetcher", 8, 1});
  ASSERT_TRUE(GetLocalFetcher("modEcho", e));
  EXPECT_FALSE(e.IsDynamicLoad);
  // A null transaction will do because this callback ignores it.
  EXPECT_EQ(e.Callback(nullptr, "x"), "worker:x");
  EXPECT_EQ(e.FetchInfo.TaskName, "tolvfetcher");
}

TEST(LocalFetcher, NoModulesNoEntries) {
  auto& log = InstallLog();
  // The table belongs to the whole process and may hold entries of the test above, so the count is
  // compared with its earlier value and not with zero.
  const size_t before = GetLocalFuncInfos().size();
  EXPECT_FALSE(InitLocalFetcher({}));
  // Unlike the empty list, which returns at once, this one still reads the library's
  // registrations; those already in the table are stored again under the same keys.
  EXPECT_FALSE(InitLocalFetcher({"", ""}));
  EXPECT_EQ(GetLocalFuncInfos().size(), before);
  // Nothing logged (the task runtime announces its own start at any moment: not ours).
  auto lines = log.Lines();
  std::erase(lines, "Info start go run manager");
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace common::rpc
