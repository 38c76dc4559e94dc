#include "module/mod_service.h"

#include <gtest/gtest.h>

#include "common/rpc/local_fetcher.h"

namespace module {
namespace {

TEST(ModService, StartEntersItsFetchKeysForTheGateway) {
  ModService s;
  static ziv::Application app;  // never started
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

}  // namespace
}  // namespace module
