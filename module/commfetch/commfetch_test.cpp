/*
 * Runs the task-group and password-rule fetchers against a simulated configuration database, with
 * captured logs and made-up sessions. Each test loads rows into the simulator by text commands,
 * calls a fetcher and compares the exact JSON text. Injected failures then check that the caller
 * still receives the agreed empty answer. The password test also inspects the read request that
 * the simulator received.
 */
#include <stdlib.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <string>

#include "common/rpc/testing.h"
#include "db_access.h"
#include "module/commfetch/commfetch.h"
#include "tolvvekt_base.h"

namespace {

namespace json = boost::json;
namespace testing = common::rpc::testing;
using Value = ziv::core::sessions::Value;
using namespace module::commfetch;

class Fetchers : public ::testing::Test {
 protected:
  // The simulator is a member and so exists before SetUp runs; its hub is put into the environment
  // before the pool is created.
  void SetUp() override {
    ::setenv("QODB_HUB", db.hub.c_str(), 1);
    db_conn_pool_para_t para{1, 4, 0, false};
    ASSERT_EQ(db_create_connection_pool(DB_DEFAULT_LOCATOR, DB_DEFAULT_USER, 0, &para, nullptr), DB_OK);
  }
  testing::CaptureLog& log = testing::InstallLog();
  testing::QodbSim db;
};

// Builds n rows that share one name, with ids from 0 and access values cycling through 0 to 3.
std::string Records(int n, const std::string& name) {
  json::array a;
  for (int i = 0; i < n; ++i) a.push_back(json::object{{"id", i}, {"name", name}, {"access", i % 4}});
  return json::serialize(a);
}

TEST_F(Fetchers, TaskGroupsOfTheUserGroup) {
  // 33 characters fill the name field completely and leave no room for a terminator. The "tail"
  // added below must therefore not appear in the answer.
  const std::string name33(33, 'n');
  json::array list{json::object{{"id", 1}, {"name", "tg-a"}, {"access", 3}},
                   json::object{{"id", 2}, {"name", name33 + "tail"}, {"access", 4294967295u}}};
  db.Cmd("taskgroups 7 " + json::serialize(list));
  // One record more than kMaxTaskGroupRecords, while group 10 holds exactly the limit.
  db.Cmd("taskgroups 9 " + Records(8193, "x"));
  db.Cmd("taskgroups 10 " + Records(8192, "x"));
  // Taken before the first call, so the comparison at the end covers the successful, refused and
  // failed answers together.
  const long before = tolv_mem_outstanding();
  // A negative group leaves "userGroupId" out of the session.
  auto group = [](int64_t g) {
    testing::SessionTransaction t;
    if (g >= 0) t.session->Set("userGroupId", Value::Uint32(static_cast<uint32_t>(g)));
    return GetCurUserTaskGroupData(t.get(), "");
  };
  // A name filling its field is read to the field's end.
  EXPECT_EQ(group(7), R"([{"tgName":"tg-a","access":3},{"tgName":")" + name33 + R"(","access":4294967295}])");
  EXPECT_EQ(group(9), "\"\"");   // 8193 records
  EXPECT_EQ(json::parse(group(10)).as_array().size(), 8192u);
  EXPECT_EQ(group(8), "\"\"");   // none
  EXPECT_EQ(group(-1), "\"\"");  // no user group
  EXPECT_TRUE(log.Has("Error [Task]can not get userGroupId from ctx."));
  db.Cmd("fail cfg_get_taskgroup_info 3 1");
  EXPECT_EQ(group(7), "\"\"");
  EXPECT_TRUE(log.Has("Error [Task]can not get task gourp info."));
  EXPECT_EQ(tolv_mem_outstanding(), before);  // every array released
}

TEST_F(Fetchers, RelationsOfTaskGroups) {
  testing::SessionTransaction t;
  EXPECT_EQ(GetRelationsOfTaskGroups(t.get(), ""), "\"\"");  // none
  const std::string name33(33, 'r');
  json::array list{json::object{{"id", 1}, {"name", "a<b"}, {"target_id", 2}, {"target_name", name33},
                                {"access", 1}, {"target_access", 255}, {"action", 9}}};
  db.Cmd("tgrelations " + json::serialize(list));
  EXPECT_EQ(GetRelationsOfTaskGroups(t.get(), ""),
            R"([{"tgName":"a\u003cb","access":1,"relatedTgName":")" + name33 + R"(","relatedAccess":255}])");
  db.Cmd("fail cfg_get_tgrelation_info 1 1");
  EXPECT_EQ(GetRelationsOfTaskGroups(t.get(), ""), "\"\"");
}

TEST_F(Fetchers, PasswordRuleOfTheSessionsVirtualSystem) {
  // The numbers are the virtual system, the minimum length, the complexity and the similarity
  // check, as the answers below show.
  db.Cmd("pwdrule 0 8 1 0");
  db.Cmd("pwdrule 5 12 2 1");
  testing::SessionTransaction v5;
  v5.session->Set("vsysID", Value::Uint32(5));
  EXPECT_EQ(GetUserPwdRule(v5.get(), ""), R"({"similar_check":1,"complex_type":2,"min_pwd_len":12})");
  testing::SessionTransaction none;
  EXPECT_EQ(GetUserPwdRule(none.get(), ""), R"({"similar_check":0,"complex_type":1,"min_pwd_len":8})");
  EXPECT_TRUE(log.Has("Warn [pwd_rule]failure to get vsysId, use public rule"));
  // Virtual system 6 has no row. The answer is "{}" and not the public rule, which stands in only
  // when the session has no id.
  testing::SessionTransaction v6;
  v6.session->Set("vsysID", Value::Uint32(6));
  EXPECT_EQ(GetUserPwdRule(v6.get(), ""), "{}");
  EXPECT_TRUE(log.Has("Error [pwd_rule]failure to get pwd rule from db"));
  // The read asked for the row by mode 3, the key descriptor 0x00010004 and the 4-byte id.
  db.Cmd("taskgroup sync");  // its answer follows the events of the reads
  bool seen = false;
  for (auto& e : db.Events("recv")) {
    const auto& m = e.at("msg").as_object();
    // The key is the id 6 as four bytes, lowest byte first, which picks out the read made for v6.
    if (m.at("op") == "read" && m.at("table") == "aaa_global_data" && m.at("key") == "06000000") {
      seen = true;
      EXPECT_EQ(m.at("mode"), 3);
      // 0x00010004 with its lowest byte first, followed by twelve zero bytes.
      EXPECT_EQ(m.at("keydesc"), "04000100000000000000000000000000");
    }
  }
  EXPECT_TRUE(seen);
  // The same session got its rule above, so "{}" can only come from the injected failure.
  db.Cmd("fail read 1 1");
  EXPECT_EQ(GetUserPwdRule(v5.get(), ""), "{}");
}

}  // namespace
