/*
 * Checks the entry table of ModService and that Start puts an entry from it into the process-wide
 * local fetch table, where it can be looked up by key.
 */
#include "module/mod_service.h"

#include <gtest/gtest.h>

#include "common/rpc/local_fetcher.h"

namespace module {
namespace {

TEST(ModService, StartEntersItsFetchKeysForTheGateway) {
  ModService s;
  // Start keeps the address of the application, so this one is static and outlives the service.
  static ziv::Application app;  // never started
  // An Error converts to true when it is set, so false means success.
  ASSERT_FALSE(s.Start(nullptr, app));
  common::rpc::LocalFetchDataInfo info;
  ASSERT_TRUE(common::rpc::GetLocalFetcher("generateCurrentCfg", info));
  EXPECT_FALSE(info.IsDynamicLoad);
  ASSERT_TRUE(info.Callback);
  EXPECT_EQ(info.FetchInfo.TaskName, "tolvdiagnose");
  EXPECT_EQ(info.FetchInfo.OpType, 8);
  EXPECT_EQ(info.FetchInfo.ServerType, 0);
  EXPECT_EQ(info.FetchInfo.SupportVsys, 0);
}

TEST(ModService, EntryTableInOrder) {
  struct Row {
    const char* key;
    const char* task;
    int32_t vsys;
  } want[] = {
      {"getDeviceServiceData", "aaa", 0},
      {"getCurUserTaskGroups", "tolvfetcher", 1},
      {"getRelationsOfTaskGroups", "aaa", 1},
      {"getLogDirList", "tolvloglist", 0},
      {"getLogFileList", "tolvloglist", 0},
      {"downloadAllLogFilesBegin", "tolvloglist", 0},
      {"queryDownloadFileState", "tolvloglist", 0},
      {"directDownloadDebugLog", "tolvloglist", 0},
      {"directDownloadDiagnostic", "tolvdiagnose", 0},
      {"generateCurrentCfg", "tolvdiagnose", 0},
  };
  auto got = ModEntries();
  // Stops the test on a different count, because the loop indexes want by the size of got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(got[i].info.FuncName, want[i].key);
    EXPECT_EQ(got[i].info.TaskName, want[i].task);
    EXPECT_EQ(got[i].info.SupportVsys, want[i].vsys);
    EXPECT_EQ(got[i].info.OpType, 8);
    EXPECT_TRUE(got[i].callback);
  }
}

}  // namespace
}  // namespace module
