/*
 * Tests the request checks, the refusals, the serialisation of keys and the two response callbacks
 * of the gateway directly, without a server or a network connection. Each test builds its own
 * sessions with Admin or as a bare SessionTransaction, and the fixture sets the process-wide
 * switches and the client-gone function before each one. The serialisation tests follow the count
 * of a record through fetcherWaitCount, which also tells them when a second thread has queued.
 */
#include "service/wrpc/wrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/rpc/local_fetcher.h"
#include "common/rpc/testing.h"
#include "common/rt/duration.h"
#include "common/rt/eventually.h"
#include "common/tolvutils/convert.h"
#include "ziv/core/sessions/session.h"

namespace service::wrpc {
namespace {

namespace rpct = common::rpc::testing;
using Value = ziv::core::sessions::Value;
using ziv::core::sessions::ConcurrentMap;

// Each call makes a new "rpcFetcher" map, and records are keyed by the map's address, so two
// sessions from here never wait for each other even on the same key. Status 1 is a completed
// login; the refusal test passes 3 for one that is still pending.
rpct::SessionTransaction Admin(const char* vsys = "public", const char* lang = "zh_CN", int64_t status = 1) {
  rpct::SessionTransaction t;
  t.session->Set("userLevel", Value::Uint32(3));
  t.session->Set("userGroupId", Value::Uint32(1));
  t.session->Set("vsysName", Value::Text(vsys));
  t.session->Set("lang", Value::Text(lang));
  t.session->Set("loginStatus", Value::Int(status));
  t.session->Set("rpcFetcher", Value::Map(std::make_shared<ConcurrentMap>()));
  return t;
}

// The switches, the block list and the client-gone function are process state shared by the tests,
// so they are set here rather than inherited from whichever test ran before.
class Wrpc : public ::testing::Test {
 protected:
  void SetUp() override {
    common::tolvutils::SetCheckPermissionByTask(false);
    common::tolvutils::SetCheckVsysEnable(false);
    // By default the client is still there, so a waiter that gets the permit keeps it.
    detail::SetClientGoneFunc([](Transaction&, std::chrono::nanoseconds) { return false; });
  }
  void TearDown() override {
    SetBlockList({});
    common::tolvutils::SetCheckVsysEnable(true);
  }
  // Installed when the fixture object is built, before SetUp, so lines logged anywhere in a test
  // can be read back.
  rpct::CaptureLog& log = rpct::InstallLog();
};

// An empty err means the request passes. Language 1 belongs to a zh_CN session and 0 to an en one.
// 4294967296 is one more than 32 bits hold, so it fails while parsing and not as a mismatch. With
// the switch on, a session of "public" may name "red", while a session of "red" that names "blue"
// is refused.
TEST_F(Wrpc, RequestChecksOfOneKey) {
  struct Case {
    const char* vsys;  // the session's
    const char* lang;
    bool vsysSwitch;
    std::string key, param, err;
  } cases[] = {
      {"public", "zh_CN", false, "k", R"({"funcName":"k","language":1})", ""},
      {"public", "zh_CN", false, "k", R"({"funcName":"k","language":0})", "language not matched"},
      {"public", "en", false, "k", R"({"funcName":"k","language":0})", ""},
      {"public", "en", false, "k", R"({"funcName":"k","language":1})", "language not matched"},
      {"public", "en", false, "k", R"({"funcName":"k","language":null})", "language is empty"},
      {"public", "en", false, "k", R"({"funcName":"k","language":"0"})", "json unmarshal error"},
      {"public", "en", false, "k", R"({"funcName":"k","language":4294967296})", "json unmarshal error"},
      {"public", "en", false, "k", R"([])", "json unmarshal error"},
      {"public", "en", false, "k", R"({"funcName":"K","language":0})", "funcName check failed"},
      {"public", "en", false, "k", R"({"language":0})", "funcName check failed"},
      // The virtual system: the switch on, or a session of another system.
      {"public", "zh_CN", true, "k", R"({"funcName":"k","language":1})", "vsys is empty"},
      {"public", "zh_CN", true, "k", R"({"funcName":"k","language":1,"vsys":"red"})", ""},
      {"red", "zh_CN", false, "k", R"({"funcName":"k","language":1})", "vsys is empty"},
      {"red", "zh_CN", false, "k", R"({"funcName":"k","language":1,"vsys":"red"})", ""},
      {"red", "zh_CN", true, "k", R"({"funcName":"k","language":1,"vsys":"blue"})", "vsys check failed"},
      // The two exempt keys: the function name only.
      {"red", "en", true, "getDeviceBasicData", R"({"funcName":"getDeviceBasicData","language":1})", ""},
      {"red", "en", true, "getPreLoginData", R"({"funcName":"getPreLoginData"})", ""},
      {"red", "en", true, "getPreLoginData", R"({"funcName":"x"})", "funcName check failed"},
  };
  for (const auto& c : cases) {
    // The switch outlives the iteration, so every case sets it, also to false.
    common::tolvutils::SetCheckVsysEnable(c.vsysSwitch);
    auto t = Admin(c.vsys, c.lang);
    EXPECT_EQ(commonValidate(t.get(), c.key, c.param).Text(), c.err) << c.vsys << " " << c.lang << " " << c.param;
  }
}

// The place comes from the first occurrence and the value from the last: a=1, b=2, a=3, c=4, b=5
// gives a3, b5, c4, with b still ahead of c although its value came after.
TEST_F(Wrpc, RepeatedMembersRunOnceWithTheirLastValue) {
  std::vector<common::rt::RawMember> m;
  ASSERT_TRUE(common::rt::RawObjectMembers(R"({"a":1,"b":2,"a":3,"c":4,"b":5})", m));
  auto u = uniqueMembers(m);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].name + std::string(u[0].value), "a3");
  EXPECT_EQ(u[1].name + std::string(u[1].value), "b5");
  EXPECT_EQ(u[2].name + std::string(u[2].value), "c4");
}

// Refusals are compared with their quotes because they are JSON values that take the place of the
// member's result, not errors. The echo fetcher shows that the parameter arrives byte for byte,
// with the spaces around and inside the object.
TEST_F(Wrpc, RefusalsOfPostCommon) {
  common::rpc::RegLocalFetchData([](Transaction*, const std::string& p) { return "echo:" + p; },
                                 {"wrpcTestRead", 0, "t", 8, 0});
  common::rpc::RegLocalFetchData([](Transaction*, const std::string&) { return std::string("\"fetched\""); },
                                 {"getDeviceBasicData", 0, "t", 8, 1});
  auto t = Admin();
  EXPECT_EQ(postCommon(t.get(), "wrpcTestRead", " {\"x\" : 1} "), "echo: {\"x\" : 1} ");
  // Another virtual system: the fetcher serves the root system only.
  auto red = Admin("red");
  EXPECT_EQ(postCommon(red.get(), "wrpcTestRead", "{}"), "\"not support vsys\"");
  // A login not complete: nothing but the keys its pages need.
  auto pending = Admin("public", "zh_CN", 3);
  EXPECT_EQ(postCommon(pending.get(), "wrpcTestRead", "{}"), "\"rpc has no authentication\"");
  EXPECT_EQ(postCommon(pending.get(), "getDeviceBasicData", "{}"), "\"fetched\"");
  // The block list comes after the rights.
  SetBlockList({"wrpcTestRead"});
  EXPECT_EQ(postCommon(t.get(), "wrpcTestRead", "{}"), "\"Is on the blacklist and does not allow access\"");
  // This session has no "userLevel". The key is still on the block list, yet the answer is the
  // authentication refusal, which shows that the rights are looked at first.
  rpct::SessionTransaction noLevel;
  noLevel.session->Set("loginStatus", Value::Int(1));
  EXPECT_EQ(postCommon(noLevel.get(), "wrpcTestRead", "{}"), "\"rpc has no authentication\"");
  // The temporary session lives until the end of the full expression, which covers the call.
  EXPECT_EQ(postCommon(Admin().get(), "wrpcNoSuchKey", "{}"), "\"no server found\"");
}

// Sixteen threads of one session take the same key 20 times each, 320 turns in all. inA counts the
// threads between fetcherRecord and fetcherFinish, so a maxA above 1 would mean that two requests
// of the session ran together.
TEST_F(Wrpc, SerialisationRecordsUnderManyThreads) {
  auto a = Admin(), b = Admin();
  std::atomic<int> inA{0}, maxA{0}, done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        bool ser = false;
        // A failing ASSERT in the lambda returns from that thread only; the final count of done
        // then falls short of 320.
        ASSERT_FALSE(fetcherRecord(a.get(), "key", ser));
        ASSERT_TRUE(ser);
        int now = ++inA;
        maxA.store(std::max(maxA.load(), now));
        std::this_thread::yield();
        --inA;
        fetcherFinish(a.get(), "key");
        ++done;
      }
    });
  }
  // Meanwhile another session, another key and the exempt key go on at once.
  bool ser = false;
  // The same key in session b has a record of its own, so this call does not queue behind the
  // threads of a.
  ASSERT_FALSE(fetcherRecord(b.get(), "key", ser));
  EXPECT_TRUE(ser);
  ASSERT_FALSE(fetcherRecord(a.get(), "other", ser));
  ASSERT_FALSE(fetcherRecord(a.get(), "engineconfigcommit", ser));
  // The exempt key gets no record and leaves serialised false, so no fetcherFinish follows for it
  // below.
  EXPECT_FALSE(ser);
  fetcherFinish(b.get(), "key");
  fetcherFinish(a.get(), "other");
  for (auto& th : ts) th.join();
  EXPECT_EQ(done.load(), 320);
  EXPECT_EQ(maxA.load(), 1);
  EXPECT_EQ(fetcherWaitCount(a.get(), "key"), 0u);
  std::shared_ptr<ConcurrentMap> m;
  ASSERT_FALSE(a.session->Get("rpcFetcher")->ReadMap(m));
  // removeRecord deletes the key from the session's map together with the table entry, so an empty
  // map shows that the last finish left nothing behind.
  EXPECT_EQ(m->Len(), 0u);
  // A session without the map is not serialised.
  rpct::SessionTransaction bare;
  ASSERT_FALSE(fetcherRecord(bare.get(), "key", ser));
  EXPECT_FALSE(ser);
}

// The holder counts 1 and the waiter makes it 2. The finish lowers it to 1 and releases the
// permit; the waiter gets it, finds its client gone, releases it again and lowers the count to 0,
// which removes the record.
TEST_F(Wrpc, AWaiterWhoseClientLeftGivesItsTurnOn) {
  auto a = Admin();
  bool ser = false;
  ASSERT_FALSE(fetcherRecord(a.get(), "key", ser));
  std::atomic<bool> gone{true};
  detail::SetClientGoneFunc([&](Transaction&, std::chrono::nanoseconds) { return gone.load(); });
  Error waiterErr;
  std::thread waiter([&] {
    bool s = false;
    waiterErr = fetcherRecord(a.get(), "key", s);
  });
  // The finish must not come before the waiter has queued: the waiter would then find no record,
  // create one and succeed without its client ever being asked about.
  ASSERT_TRUE(common::rt::Eventually([&] { return fetcherWaitCount(a.get(), "key") == 2; }));
  fetcherFinish(a.get(), "key");
  waiter.join();
  EXPECT_EQ(waiterErr.Text(), "[wrpc]same fetcher queuing conn closed, key=key");
  EXPECT_EQ(fetcherWaitCount(a.get(), "key"), 0u);
  gone.store(false);
  // No record is left, so this call returns at once, and its count starts again from 1.
  ASSERT_FALSE(fetcherRecord(a.get(), "key", ser));  // a fresh record
  EXPECT_EQ(fetcherWaitCount(a.get(), "key"), 1u);
  fetcherFinish(a.get(), "key");
}

TEST_F(Wrpc, AWaiterGivesUpAfterThirtySeconds) {
  // The limit is fixed in fetcherRecord, so the test is skipped unless durations are scaled by at
  // least 10.
  if (common::rt::kTimeScale < 10) GTEST_SKIP() << "thirty seconds: run in the build with scaled durations";
  auto a = Admin();
  bool ser = false;
  ASSERT_FALSE(fetcherRecord(a.get(), "key", ser));
  // The thread that holds the key asks for it again, so nobody can release the permit and the wait
  // must run out.
  Error err = fetcherRecord(a.get(), "key", ser);
  EXPECT_EQ(err.Text(), "[wrpc]same fetcher queuing timeout, key=key");
  // The waiter took back only its own share, from 2 to 1; the record stays for the holder's finish
  // to remove.
  EXPECT_EQ(fetcherWaitCount(a.get(), "key"), 1u);
  fetcherFinish(a.get(), "key");
  EXPECT_EQ(fetcherWaitCount(a.get(), "key"), 0u);
}

TEST_F(Wrpc, DeviceDataCallbackReadsTheAnswerStrictly) {
  auto t = Admin("public", "en");
  t.session->Set("token", Value::Text("tok<&>"));
  t.session->Set("userName", Value::Text("admin"));
  t.session->Set("LastLoginFailedCount", Value::Uint32(0));
  struct Case {
    std::string answer;
    std::string want;  // a part of the written record, or the whole answer when it passes unchanged
    bool unchanged;
  };
  // The fragments also fix the order of the written members: in the first case "diskExist" stands
  // between "version" and "sysname" as false, although the answer had none. Members the worker
  // knows itself override the answer, so a sent "UserLevel" of 7 becomes the session's 3, and the
  // closing brace after it shows that it comes last.
  const std::vector<Case> cases = {
      // Unknown members dropped, kept members as sent, the session's members filled in (escaped).
      {R"({"version":"V1","extra":1,"sysname":"s"})", R"("version":"V1","diskExist":false,"sysname":"s",)", false},
      {R"({"version":"V1"})", R"("kroyToken":"tok\u003c\u0026\u003e","vfwName":"public","loginUser":"admin")", false},
      // "spaceName": any value, its bytes compacted; absent: null.
      {R"({"spaceName": {"a" : 1.50, "b":["<"]}})", R"("spaceName":{"a":1.50,"b":["\u003c"]},)", false},
      {R"({})", R"("spaceName":null,)", false},
      // null keeps the member; a count of 0 leaves "loginfail" as sent.
      {R"({"version":null,"loginfail":true,"loginIp":"1.2.3.4"})", R"("version":"",)", false},
      {R"({"loginfail":true})", R"("loginfail":true,"loginIp":"","loginFailCount":0,)", false},
      {R"({"isCloud":true,"isAudit":true,"oem":true})", R"("isCloud":false,)", false},
      {R"({"UserLevel":7})", R"("UserLevel":3})", false},
      // A wrong type, a number out of range, not an object, not JSON: unchanged.
      {R"({"version":1})", "", true},
      {R"({"diskExist":"yes"})", "", true},
      {R"({"loginTime":-1})", "", true},
      {R"({"loginTime":4294967296})", "", true},
      {R"({"loginTime":1.5})", "", true},
      {R"("failure to execute, err=0X1F")", "", true},
      {"[1]", "", true},
      {"{", "", true},
  };
  for (const auto& c : cases) {
    std::string got = CommonDataCallBack(t.get(), c.answer);
    if (c.unchanged) {
      EXPECT_EQ(got, c.answer);
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.answer << " -> " << got;
    }
  }
  // The answers that failed to parse must leave a trace in the log; one matching line is enough.
  bool logged = false;
  for (const auto& l : log.Lines()) logged = logged || l.find("[public fetch]failure to unmarshal json, err=") != l.npos;
  EXPECT_TRUE(logged);
}

TEST_F(Wrpc, PreLoginCallbackOrderAndDefaults) {
  auto t = Admin();
  std::string got = PreLoginDataCallBack(t.get(), R"({"charset":"utf-8","logotype":"L","cerpath":true,"oem":true})");
  // Compared from the first byte, so the order counts: "charset" was sent first but is written
  // after "logotype", and the members that were not sent follow with their defaults.
  const std::string head = R"({"logotype":"L","charset":"utf-8","isAlertOn":false,"alertEn":"","alertZh":"",)";
  EXPECT_EQ(got.substr(0, head.size()), head);
  // "oem" and "cerpath" were sent as true and still come out false, so the answer has no say in
  // them.
  EXPECT_NE(got.find(R"("oem":false,"cerpath":false,"isFirstLogin":false,"isStartupOnDemand":false})"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("copyright":")"), std::string::npos);
  // A string where a boolean belongs fails the parse, and the answer passes through without any
  // defaults added.
  EXPECT_EQ(PreLoginDataCallBack(t.get(), R"({"isAlertOn":"1"})"), R"({"isAlertOn":"1"})");
}

}  // namespace
}  // namespace service::wrpc
