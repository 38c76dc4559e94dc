// Fetch rights against the simulated configuration database (build/bin/qodbsim).
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/rpc/local_fetcher.h"
#include "common/rpc/rights.h"
#include "common/rpc/testing.h"
#include "common/tolvutils/convert.h"
#include "qodbwrap.h"
#include "ziv/core/sessions/session.h"

namespace common::rpc {
namespace {

namespace json = boost::json;
using testing::InstallLog;
using Value = ziv::core::sessions::Value;

class Rights : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QODB_HUB", db.hub.c_str(), 1);
    db_conn_pool_para_t para{1, 4, 0, false};
    ASSERT_EQ(db_create_connection_pool(DB_DEFAULT_LOCATOR, DB_DEFAULT_USER, 0, &para, nullptr), DB_OK);
    // Keys of the local table: operation type and task.
    auto cb = [](Transaction*, const std::string&) { return std::string("{}"); };
    RegLocalFetchData(cb, FuncInfo{"read8", 0, "t1", 8, 0});
    RegLocalFetchData(cb, FuncInfo{"write4", 0, "t1", 4, 0});
    RegLocalFetchData(cb, FuncInfo{"write2", 0, "t2", 2, 0});
    RegLocalFetchData(cb, FuncInfo{"notask", 0, "NULL", 8, 0});
    RegLocalFetchData(cb, FuncInfo{"emptytask", 0, "", 8, 0});
  }
  void TearDown() override { common::tolvutils::SetCheckPermissionByTask(true); }
  // The database requests so far (a command's answer comes after the events of earlier requests).
  size_t Requests(const char* op) {
    db.Cmd("ugname 4294967295 sync");
    size_t n = 0;
    for (auto& e : db.Events("recv")) n += e.at("msg").as_object().at("op") == op;
    return n;
  }
  size_t RightReads() {
    db.Cmd("ugname 4294967295 sync");
    size_t n = 0;
    for (auto& e : db.Events("recv")) n += e.at("msg").as_object().at("op") == "cfg_get_taskaccess";
    return n;
  }

  testing::CaptureLog& log = InstallLog();
  testing::QodbSim db;
};

testing::SessionTransaction Admin(int64_t level, int64_t group) {
  testing::SessionTransaction t;
  if (level >= 0) t.session->Set("userLevel", Value::Uint32(static_cast<uint32_t>(level)));
  if (group >= 0) t.session->Set("userGroupId", Value::Uint32(static_cast<uint32_t>(group)));
  return t;
}

TEST_F(Rights, LevelAndTaskRightsCases) {
  db.Cmd("right 3 t1 1");  // group 3 (level 1): read only on t1
  db.Cmd("right 2 t1 3");
  db.Cmd("right 3 t2 2");
  struct Case {
    bool byTask;
    int64_t level, group;
    std::string key;
    bool allowed;
  } cases[] = {
      {false, 65535, 2, "write4", true},   // no level, group 2: level 2 reads and writes
      {false, 2, 0, "read8", true},
      {false, 1, 0, "write4", false},      // write needed
      {false, 1, 0, "read8", true},
      {false, 7, 0, "read8", false},       // above 3: no right
      {false, 7, 0, "getPreLoginData", true},
      {false, 0, 0, "notask", true},       // the task plays no part in level mode
      {false, 1, 0, "nowhere", true},      // in no table: allowed
      {true, 1, 0, "read8", true},         // group 3's task right decides
      {true, 1, 0, "write4", false},
      {true, 1, 0, "write2", true},
      {true, 65535, 2, "write4", true},    // no level: the group itself
      {true, 2, 9, "write4", true},        // level 2: group 2, whatever the group value
      {true, 0, 0, "read8", false},        // group 4 has no right on t1
      {true, 3, 0, "notask", false},       // a key without a task is refused
      {true, 3, 0, "emptytask", false},
      {true, 3, 0, "nowhere", true},
      {true, 7, 0, "getDeviceBasicData", true},
  };
  for (auto& c : cases) {
    common::tolvutils::SetCheckPermissionByTask(c.byTask);
    auto t = Admin(c.level, c.group);
    EXPECT_EQ(HasRpcPermission(t.get(), c.key), c.allowed)
        << (c.byTask ? "task " : "level ") << c.level << "/" << c.group << " " << c.key;
  }
  EXPECT_TRUE(log.Has("Warn [permission]without task, func=notask"));
  EXPECT_TRUE(log.Has("Error [permission]key=nowhere without register"));
}

TEST_F(Rights, MissingSessionValuesRefuseExceptTheWhitelist) {
  auto none = Admin(-1, -1);
  EXPECT_TRUE(HasRpcPermission(none.get(), "getDeviceBasicData"));
  EXPECT_TRUE(HasRpcPermission(none.get(), "engineconfigcommit"));
  EXPECT_FALSE(HasRpcPermission(none.get(), "read8"));
  EXPECT_TRUE(log.Has("Error [permission]failure to get userLevel"));
  auto noGroup = Admin(2, -1);
  EXPECT_FALSE(HasRpcPermission(noGroup.get(), "read8"));
  EXPECT_TRUE(log.Has("Error [permission]failure to get userGroupId"));
  auto text = Admin(-1, 1);
  text.session->Set("userLevel", Value::Text("2"));
  EXPECT_FALSE(HasRpcPermission(text.get(), "read8"));
  EXPECT_FALSE(HasRpcPermission(nullptr, "read8"));
}

TEST_F(Rights, ARightIsReadOncePerSessionAndAFailedReadIsCachedAsNone) {
  common::tolvutils::SetCheckPermissionByTask(true);
  db.Cmd("right 3 t1 3");
  db.Cmd("fail cfg_get_taskaccess 5 1");
  auto t = Admin(1, 0);
  EXPECT_FALSE(HasRpcPermission(t.get(), "read8"));
  EXPECT_TRUE(log.Has("Error failure to get right, taskName=t1"));
  EXPECT_FALSE(HasRpcPermission(t.get(), "write4"));  // same task: from the cache
  EXPECT_EQ(RightReads(), 1u);
  bool cached = false;
  for (auto& l : log.Lines()) cached |= l.find("Debug [permission]get right from cache, session=") == 0 && l.find("taskName=t1, right=0") != std::string::npos;
  EXPECT_TRUE(cached);
  // Another session reads the database again and gets the right.
  auto u = Admin(1, 0);
  EXPECT_TRUE(HasRpcPermission(u.get(), "write4"));
  EXPECT_EQ(RightReads(), 2u);
  // A cache entry that is not a right is not a cache hit.
  std::shared_ptr<ziv::core::sessions::ConcurrentMap> m;
  ASSERT_FALSE(u.session->Get("rightCache")->ReadMap(m));
  m->Store("t1", "x");
  EXPECT_TRUE(HasRpcPermission(u.get(), "write4"));
  EXPECT_EQ(RightReads(), 3u);
  uint8_t r = 0;
  EXPECT_TRUE(getRightCache(u.get(), "t1", r));
  EXPECT_EQ(r, 3);
}

TEST_F(Rights, GroupNamesSeparationAndTopLevel) {
  db.Cmd("ugname 7    custom  ");
  EXPECT_EQ(GetUgNameById(3), "monitor-ug");
  EXPECT_EQ(GetUgNameById(0), "");
  EXPECT_EQ(GetUgNameById(7), "custom");
  EXPECT_EQ(GetUgNameById(8), "");
  EXPECT_TRUE(log.Has("Error failure to get userGroupName from db"));
  EXPECT_EQ(Requests("cfg_usergroup_get_name_by_id"), 2u);  // none for the built-in groups
  EXPECT_FALSE(IsSeparationMode());
  db.Cmd("taskgroup pavoline-tg");
  EXPECT_TRUE(IsSeparationMode());
  EXPECT_TRUE(log.Has("Debug Is separation right=true"));
  EXPECT_EQ(GetRpcRightByUgId("t9", 1), 0);
  db.Cmd("right 1 t9 2");
  EXPECT_EQ(GetRpcRightByUgId("t9", 1), 2);
  struct Case {
    int64_t level, group;
    bool top;
  } cases[] = {{3, -1, true}, {2, 1, false}, {65535, 1, true}, {65535, 2, false}, {65535, -1, false}, {-1, 1, false}};
  for (auto& c : cases) {
    auto t = Admin(c.level, c.group);
    EXPECT_EQ(CheckMustLevel3(t.get()), c.top) << c.level << "/" << c.group;
  }
}

TEST(RightsWithoutDatabase, ReadsFailToNoRight) {
  ::setenv("QODB_HUB", "rpctest_nobody_listens", 1);
  auto& log = InstallLog();
  EXPECT_EQ(GetRpcRightByUgId("t1", 3), 0);
  EXPECT_EQ(GetUgNameById(9), "");
  EXPECT_FALSE(IsSeparationMode());
  EXPECT_TRUE(log.Has("Error failure to get right, taskName=t1"));
}

}  // namespace
}  // namespace common::rpc
