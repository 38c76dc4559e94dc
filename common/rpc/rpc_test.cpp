// Servers, registration lists and calls against the simulated RPC servers (build/bin/rpcsim).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/rpc/fetch.h"
#include "common/rpc/rights.h"
#include "common/tolvutils/convert.h"
#include "gralo_mesh.h"
#include "common/rpc/rpc_glue.h"
#include "common/rpc/server.h"
#include "common/rpc/testing.h"
#include "common/rt/duration.h"
#include "common/rt/eventually.h"

// Reads the counters of the platform allocator; the last test uses them to see that library blocks
// were given back.
extern "C" void ddm_check_counts(long* outstanding, long* allocs, long* frees);

namespace common::rpc {
namespace {

namespace json = boost::json;
using testing::InstallLog;
using testing::RpcSim;

// One synchronous key "k" of task1, the list most tests link with.
const std::string kList = R"({"regInf":[{"mapStr":"k","MID":1,"SID":2,"fTypBmp":3,"noDelTmp":0,"isAsyn":0,"intervalTime":5,"expireTime":60,"supportVsys":1,"taskName":"task1","opType":8}]})";

std::string Announce(int port, const std::string& ip = "127.0.0.1") {
  return R"([{"server_ip":")" + ip + R"(","server_port":)" + std::to_string(port) + R"(,"server_name":"srv"}])";
}

// The log is installed before the simulator starts, because members are set up in the order they
// are declared.
class Rpc : public ::testing::Test {
 protected:
  testing::CaptureLog& log = InstallLog();
  RpcSim sim;

  // A linked server with the list; its port.
  int Linked(const std::string& list = kList) {
    // The order matters: the server listens first, and an announcement after the client start
    // links at once, so the state can be checked without waiting. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    int port = sim.Serve(list);
    RpcClientInit();
    SaveRpcServerInfo(Announce(port), "");
    EXPECT_TRUE(FindServer(port) && FindServer(port)->IsConnStateSame(ConnState::kConnected));
    return port;
  }
  // A missing key is reported with its name, and the test goes on with an empty entry.
  AnalysisProcessInfo Info(const std::string& key) {
    AnalysisProcessInfo info;
    EXPECT_TRUE(GetMappingStrToServer(key, info)) << key;
    return info;
  }
  json::object LastCall(int port) { return sim.Frames(port, "call").back(); }
};

// Builds the simulator command that scripts a reply: port 7, key "k" and {} give "answer 7 k {}".
std::string Answer(int port, const std::string& key, const std::string& obj) {
  return "answer " + std::to_string(port) + " " + key + " " + obj;
}

// ---- servers ----

TEST_F(Rpc, AnnouncementsBeforeTheStartAreSavedAndLinkedByItsFirstCall) {
  int port = sim.Serve(kList);
  // A repeated port and a foreign address: one server, reached at 127.0.0.1, named by its port.
  SaveRpcServerInfo(R"([{"server_ip":"10.9.9.9","server_port":)" + std::to_string(port) +
                        R"(,"server_name":"a"},{"server_ip":"10.9.9.8","server_port":)" + std::to_string(port) +
                        R"(,"server_name":"b"}])",
                    "");
  // Before the start an announcement is only saved: the server exists as new, and the simulator
  // has seen no connection.
  ASSERT_TRUE(FindServer(port));
  EXPECT_TRUE(FindServer(port)->IsConnStateSame(ConnState::kNew));
  EXPECT_TRUE(sim.Events("accept").empty());
  RpcClientInit();
  auto s = FindServer(port);
  EXPECT_TRUE(s->IsConnStateSame(ConnState::kConnected));
  EXPECT_EQ(s->GetServerName(), std::to_string(port));
  EXPECT_EQ(s->GetRemoteIp(), "127.0.0.1");
  // The link is followed on the wire in its order: connection with the four attributes of
  // set_conn_attr, client creation, then the list request.
  auto connect = sim.WaitFrames(port, "connect", 1);
  EXPECT_EQ(json::serialize(connect[0].at("attrs")), R"({"1":65536,"2":66060288,"3":31457280,"14":1})");
  auto client = sim.WaitFrames(port, "client", 1);
  EXPECT_EQ(client[0].at("name"), "tolv_wrpc");
  auto reg = sim.WaitFrames(port, "reglist", 1);
  EXPECT_EQ(reg[0].at("timeout").as_int64(), RegListTimeoutS());
  // The value that tolv_init_reg_func_names writes into uiReserved must arrive unchanged.
  EXPECT_EQ(reg[0].at("marker").as_int64(), 1465012291);
  // The list is asked for through the client just created, not through another one.
  EXPECT_EQ(reg[0].at("client"), client[0].at("client"));
  EXPECT_TRUE(log.Has("Info [wrpc]connect server=" + std::to_string(port) + " success"));
  // Announced again, and started again: nothing new on the link.
  SaveRpcServerInfo(Announce(port), "");
  RpcClientInit();
  // A second link would show here as a second accept, and a repeated read as a second list
  // request.
  EXPECT_EQ(sim.Events("accept").size(), 1u);
  EXPECT_EQ(sim.Frames(port, "reglist").size(), 1u);
  auto infos = GetFuncInfos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], (FuncInfo{"k", port, "task1", 0, 1}));
}

TEST_F(Rpc, AnnouncementsThatAreNotListsOfServersChangeNothing) {
  RpcClientInit();
  // Covers empty text, wrong outer types, a port given as text, as a fraction or beyond the
  // integer range, and an address that is a number.
  for (std::string bad : {"", "{}", "null", "[1]", R"([{"server_port":"20110"}])", R"([{"server_port":1.5}])",
                          R"([{"server_port":1,"server_ip":7}])", R"([{"server_port":99999999999999999999}])"}) {
    // Cleared for each case, so that the single line expected below belongs to this text alone.
    log.Clear();
    SaveRpcServerInfo(bad, "");
    auto lines = log.Lines();
    std::erase(lines, "Info start go run manager");  // the task runtime's start line comes at any moment
    ASSERT_EQ(lines.size(), 1u) << bad << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("Error failure to unmarshal server info, err=", 0), 0u) << bad;
  }
  // Runs for each known server, so one made from a partly good entry, such as port 1 with address
  // 7, fails the test.
  VisitServers([](const ServerPtr& s) { ADD_FAILURE() << "server " << s->GetServerName(); });
}

TEST_F(Rpc, AServerThatFailsToLinkStaysNewUntilTheNextPass) {
  RpcClientInit();
  int port = sim.Serve(kList);
  // The server stops before it is announced, so the first link is refused: 111, which the log also
  // shows as 0x6f.
  sim.Cmd("quit " + std::to_string(port));
  SaveRpcServerInfo(Announce(port), "");
  EXPECT_TRUE(FindServer(port)->IsConnStateSame(ConnState::kNew));
  EXPECT_TRUE(log.Has("Error [wrpc]connect server=" + std::to_string(port) + " failed, ret=111, errno=0x6f"));
  // A key no table holds makes one pass over the new servers.
  sim.Cmd("restart " + std::to_string(port));
  AnalysisProcessInfo info;
  // Nothing has announced the server again. The lookup itself links it, reads its list and then
  // finds "k".
  EXPECT_TRUE(GetMappingStrToServer("k", info));
  EXPECT_EQ(info.ServerInfo, FindServer(port));
  // The extra pass over new servers does not turn an unknown key into a hit; the lookup fails with
  // a warning.
  EXPECT_FALSE(GetMappingStrToServer("nokey", info));
  EXPECT_TRUE(log.Has("Warn [wrpc]without mapping key, key=nokey"));
}

TEST_F(Rpc, APeerQuitReconnectsEveryTenSecondsWithTheSameConnection) {
  int port = Linked();
  reconnectCallback(reinterpret_cast<VEKT_CONNECT>(0x1));  // a handle no server holds changes nothing
  EXPECT_TRUE(FindServer(port)->IsConnStateSame(ConnState::kConnected));
  const std::string p = std::to_string(port);
  sim.Cmd("quit " + p);
  // Waiting for the failed attempt 0 makes sure that the reconnection is under way while the
  // server is still down.
  ASSERT_TRUE(log.WaitFor("Error [wrpc]reconnect server=" + p + " failed, count=0"));
  EXPECT_TRUE(FindServer(port)->IsConnStateSame(ConnState::kPeerQuit));
  // The entry for "k" survives the loss of the link, so the call reaches the server object and
  // fails there with 0X6B, which is 107.
  AnalysisProcessInfo info = Info("k");
  auto [res, ok] = RpcCallFuncByKey(nullptr, nullptr, info);  // down: 107
  EXPECT_FALSE(ok);
  EXPECT_EQ(res->GetDataResult, "\"failure to execute, err=0X6B\"");
  sim.Cmd("restart " + p);
  ASSERT_TRUE(log.WaitFor("Info [wrpc]reconnect server=" + p + " success"));
  // Attempts are counted from 0 without a gap, every one but the last failed; on a slow machine the
  // restart may come after more than one attempt.
  int attempts = 0;
  for (const auto& l : log.Lines()) {
    if (l.rfind("Info [wrpc]begin to reconnect to server=" + p + ", count=", 0) != 0) continue;
    EXPECT_EQ(l, "Info [wrpc]begin to reconnect to server=" + p + ", count=" + std::to_string(attempts));
    ++attempts;
  }
  // At least two: attempt 0 was seen to fail, and a later one succeeded after the restart.
  EXPECT_GE(attempts, 2);
  // With three attempts, counts 0 and 1 must each have one failure line and count 2 none.
  for (int i = 0; i < attempts; ++i)
    EXPECT_EQ(log.Count("Error [wrpc]reconnect server=" + p + " failed, count=" + std::to_string(i)), i + 1 < attempts ? 1u : 0u) << i;
  EXPECT_TRUE(FindServer(port)->IsConnStateSame(ConnState::kConnected));
  auto connects = sim.WaitFrames(port, "connect", 2);
  // Reconnection reuses the connection handle but creates a new client on it. The registration
  // list is not read again, so the table keeps its entries.
  EXPECT_EQ(connects[0].at("conn"), connects[1].at("conn"));
  EXPECT_EQ(sim.WaitFrames(port, "client", 2).size(), 2u);
  EXPECT_EQ(sim.Frames(port, "reglist").size(), 1u);
  // The entry fetched before the restart still works, since it refers to the server object and not
  // to the old client. The simulator echoes the request.
  RpcCallParam in = InitRpcCallInput("k", "{\"a\":1}");
  auto [res2, ok2] = RpcCallFuncByKey(nullptr, &in, info);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(res2->GetDataResult, "{\"a\":1}");
}

// ---- registration lists ----

TEST_F(Rpc, RegistrationListsFillTheTableTheLaterListWins) {
  // Two flag values are tried: isAsyn 1 makes an asynchronous key, while 2 does not.
  int a = Linked(R"({"regInf":[{"mapStr":"shared","isAsyn":2,"taskName":"ta","opType":1},{"mapStr":"async","isAsyn":1,"intervalTime":3,"expireTime":30}]})");
  AnalysisProcessInfo info = Info("shared");
  EXPECT_FALSE(info.IsAsync);
  EXPECT_EQ(info.TaskName, "ta");
  EXPECT_EQ(info.OpType, 1);
  EXPECT_TRUE(Info("async").IsAsync);
  EXPECT_EQ(Info("async").IntervalTime, 3);
  // The second server takes over "shared" together with its task, while "async" stays with the
  // first server.
  int b = Linked(R"({"regInf":[{"mapStr":"shared","taskName":"tb","opType":2}]})");
  EXPECT_EQ(Info("shared").ServerInfo, FindServer(b));
  EXPECT_EQ(Info("shared").TaskName, "tb");
  EXPECT_EQ(Info("async").ServerInfo, FindServer(a));
  // Withdrawal by the master; unknown keys and types change nothing; a bad message is logged.
  ProcRpcCommMsg(R"({"msg_type":2,"msg":"nokey"})", "");
  // Type 3 names a key that exists, so its survival shows that the type is looked at.
  ProcRpcCommMsg(R"({"msg_type":3,"msg":"async"})", "");
  EXPECT_TRUE(HasMappingStr("async"));
  // The server named here is not the one that registered "async", yet the key goes: withdrawal
  // works by key alone.
  ProcRpcCommMsg(R"({"msg_type":2,"msg":"async","server_ip":"x","server_port":1,"server_name":"n"})", "");
  EXPECT_FALSE(HasMappingStr("async"));
  EXPECT_TRUE(log.Has("Debug fetcher=async unregister"));
  // A type given as text fails to decode, so "shared" stays. This message and the empty one below
  // make the two error lines counted at the end.
  ProcRpcCommMsg(R"({"msg_type":"2","msg":"shared"})", "");
  ProcRpcCommMsg("", "");
  EXPECT_TRUE(HasMappingStr("shared"));
  size_t bad = 0;
  for (auto& l : log.Lines()) bad += l.rfind("Error failure to unmarshal msg, err=", 0) == 0;
  EXPECT_EQ(bad, 2u);
}

TEST_F(Rpc, UndecodableOrEmptyListsLeaveTheTable) {
  int port = Linked(R"({"regInf":[]})");
  const std::string p = std::to_string(port);
  // An empty list still ends the registration normally in the log, although getServerRegInfo
  // answers false for it.
  EXPECT_TRUE(log.Has("Info [wrpc]end to register, server=" + p));
  EXPECT_FALSE(getServerRegInfo(FindServer(port)));
  // One member of the wrong type makes the list undecodable, so the key is not added even though
  // its name is readable.
  sim.Cmd("reglist " + p + R"( {"regInf":[{"mapStr":"x","opType":"8"}]})");
  EXPECT_FALSE(getServerRegInfo(FindServer(port)));
  EXPECT_FALSE(HasMappingStr("x"));
  bool logged = false;
  for (auto& l : log.Lines())
    logged |= l.rfind(R"(Error [wrpc]unmarshal register failed, original={"regInf":[{"mapStr":"x","opType":"8"}]}, error=)", 0) == 0;
  EXPECT_TRUE(logged);
  // 2147483648 is one above the largest 32-bit signed value, 1.5 is not an integer, and the last
  // text is an array where an object is needed.
  for (const char* wide : {R"({"regInf":[{"mapStr":"x","opType":2147483648}]})", R"({"regInf":[{"mapStr":"x","MID":1.5}]})", "[]"}) {
    sim.Cmd("reglist " + p + " " + wide);
    EXPECT_FALSE(getServerRegInfo(FindServer(port))) << wide;
    EXPECT_FALSE(HasMappingStr("x")) << wide;
  }
}

TEST_F(Rpc, ARefreshReadsTheListsAtMostOncePerInterval) {
  int port = Linked(R"({"regInf":[]})");
  const std::string p = std::to_string(port);
  // The list changes after the link, so "k" can enter the table only through a refresh.
  sim.Cmd("reglist " + p + " " + kList);
  detail::ResetRefreshTime();
  EXPECT_TRUE(ReplenishRegInfo());  // the first refresh is never refused, whatever the uptime
  EXPECT_TRUE(HasMappingStr("k"));
  // One request came from the link and one from the refresh. The refused second refresh must leave
  // the count at two.
  EXPECT_EQ(sim.WaitFrames(port, "reglist", 2).size(), 2u);
  EXPECT_FALSE(ReplenishRegInfo());
  EXPECT_EQ(sim.Frames(port, "reglist").size(), 2u);
  EXPECT_EQ(log.Count("Info [wrpc]begin to replenish register"), 1u);
}

TEST_F(Rpc, AKeyFoundByARefreshIsCheckedByItsOwnRightsTheNextTime) {
  // In level mode the task right is not asked for, so the outcome depends on the operation type
  // alone.
  common::tolvutils::SetCheckPermissionByTask(false);
  int port = Linked(R"({"regInf":[]})");
  testing::SessionTransaction t;
  t.session->Set("userLevel", ziv::core::sessions::Value::Uint32(1));
  t.session->Set("userGroupId", ziv::core::sessions::Value::Uint32(3));
  EXPECT_TRUE(HasRpcPermission(t.get(), "w"));  // registered nowhere: the call path answers it
  sim.Cmd("reglist " + std::to_string(port) + R"( {"regInf":[{"mapStr":"w","taskName":"t","opType":4}]})");
  detail::ResetRefreshTime();
  ASSERT_TRUE(ReplenishRegInfo());
  // The same session was allowed a moment ago. Now "w" has operation type 4, which needs the write
  // right, and level 1 has only read.
  EXPECT_FALSE(HasRpcPermission(t.get(), "w"));  // level 1 may not write
  // The mode is shared by the whole process, so task mode is put back for the tests that follow.
  common::tolvutils::SetCheckPermissionByTask(true);
}

// ---- calls ----

TEST_F(Rpc, EachCallKindSendsItsRequestFields) {
  int port = Linked();
  AnalysisProcessInfo info = Info("k");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string req;
    int64_t timeout;
  };
  RpcCallParam empty = InitRpcCallInput("k", "");
  // The session index needs more than 32 bits, and the global id, 2^62 + 1, would lose its last
  // digit as a double. The byte 0xff is not valid UTF-8 and is expected as the replacement
  // character.
  RpcCallParam full{"k", 3, "{\"a\":\"\xff\"}", "q=1", -1099511627776, 4611686018427387905, 1, "f.txt"};
  // Numbers of -1 show how the calls differ: the transfer with JSON sends the export switch as 0,
  // the plain transfer sends it as -1. Both send global id 0.
  RpcCallParam unset{"k", -1, "", "", -1, -1, -1, ""};
  // The plain transfer carries the file name but no request text and has time-out 0; the other two
  // calls use CallTimeoutS.
  std::vector<Case> cases{
      {"by key, texts empty, numbers not set", [&] { RpcCallFuncByKey(nullptr, &empty, info); },
       R"({"mappingStr":"k","callbackType":0,"sessionIndex":0,"globalId":0,"asynExportSwitch":0})", CallTimeoutS()},
      {"by key, all set", [&] { RpcCallFuncByKey(nullptr, &full, info); },
       R"({"mappingStr":"k","callbackType":3,"requestParam":"{\"a\":\"\uFFFD\"}","fileQuery":"q=1","sessionIndex":-1099511627776,"globalId":4611686018427387905,"asynExportSwitch":1})",
       CallTimeoutS()},
      {"transfer with JSON", [&] { RpcCallWloadJson(unset, info); },
       R"({"mappingStr":"k","callbackType":-1,"requestParam":"","fileQuery":"","sessionIndex":-1,"globalId":0,"asynExportSwitch":0})",
       CallTimeoutS()},
      {"transfer", [&] { RpcCallWload(unset, info); },
       R"({"mappingStr":"k","callbackType":-1,"fileQuery":"","sessionIndex":-1,"globalId":0,"asynExportSwitch":-1,"fileName":""})",
       0},
      {"transfer, all set", [&] { RpcCallWload(full, info); },
       R"({"mappingStr":"k","callbackType":3,"fileQuery":"q=1","sessionIndex":-1099511627776,"globalId":0,"asynExportSwitch":1,"fileName":"f.txt"})",
       0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].call();
    // Frames add up over the test, so case i waits for i + 1 of them and reads the one at index i.
    auto frames = sim.WaitFrames(port, "call", i + 1);
    ASSERT_EQ(frames.size(), i + 1) << cases[i].name;
    // Both sides are written out by the same serializer, so spacing does not matter, but the order
    // and presence of members do.
    EXPECT_EQ(json::serialize(frames[i].at("req")), json::serialize(json::parse(cases[i].req))) << cases[i].name;
    EXPECT_EQ(frames[i].at("timeout").as_int64(), cases[i].timeout) << cases[i].name;
    EXPECT_EQ(frames[i].at("client"), sim.Frames(port, "client")[0].at("client"));
  }
}

TEST_F(Rpc, ResultFieldsAndFailureTexts) {
  int port = Linked();
  const std::string p = std::to_string(port);
  AnalysisProcessInfo info = Info("k");
  RpcCallParam in = InitRpcCallInput("k", "{}");
  // A single scripted answer fills every result member, so that the three calls below show which
  // members each one takes over. The bit map is 2^53 + 1, which a double cannot hold.
  sim.Cmd(Answer(port, "k",
                 R"({"ok":true,"errno":0,"getDataResult":"{\"x\":1}","filePath":"/p","fileState":3,"fileTypeBitMap":9007199254740993,"fileTypeSizeLimit":[1,-2,9223372036854775807],"deleteExportFileFlag":5,"deleteUploadFileFlag":-6,"unknown":[1]})"));
  auto [r1, ok1] = RpcCallFuncByKey(nullptr, &in, info);
  EXPECT_TRUE(ok1);
  EXPECT_EQ(r1->GetDataResult, "{\"x\":1}");
  EXPECT_EQ(r1->FilePath, "/p");
  EXPECT_EQ(r1->State, 3);
  EXPECT_EQ(r1->FileTypeBitMap, 0);  // not taken by this call
  auto j = RpcCallWloadJson(in, info);
  EXPECT_EQ(j->GetDataResult, "{\"x\":1}");
  // This call leaves out the file state, the path and the export flag, so they keep their starting
  // values -1, "" and 0.
  EXPECT_EQ(j->State, -1);
  EXPECT_EQ(j->FileTypeBitMap, 9007199254740993);
  EXPECT_EQ(j->FileTypeSizeLimit, (std::vector<int64_t>{1, -2, 9223372036854775807}));
  EXPECT_EQ(j->DeleteUploadFileFlag, -6);
  EXPECT_EQ(j->DeleteExportFileFlag, 0);
  EXPECT_EQ(j->FilePath, "");
  // The plain transfer takes what the JSON one leaves out: the path, the state and the export
  // flag.
  auto w = RpcCallWload(in, info);
  EXPECT_EQ(w->FilePath, "/p");
  EXPECT_EQ(w->State, 3);
  EXPECT_EQ(w->DeleteExportFileFlag, 5);
  EXPECT_EQ(w->FileTypeSizeLimit.size(), 3u);
  // Chunks come first, "getDataResult" last; an ok answer without data gives the empty text; a
  // length without an array gives an empty list.
  sim.Cmd(Answer(port, "k", R"({"ok":true,"getDataResult":"C","chunks":["A","B"],"chunkDelayMs":20})"));
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &in, info).first->GetDataResult, "ABC");
  sim.Cmd(Answer(port, "k", R"({"ok":true,"chunks":["A",""]})"));
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &in, info).first->GetDataResult, "A");
  sim.Cmd(Answer(port, "k", R"({"ok":true,"fileTypeSizeLimit_len":3})"));
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &in, info).first->GetDataResult, "");
  EXPECT_TRUE(RpcCallWloadJson(in, info)->FileTypeSizeLimit.empty());
  // Failures.
  sim.Cmd(Answer(port, "k", R"({"ok":false,"errno":31,"getDataResult":"ignored"})"));
  auto [f, okf] = RpcCallFuncByKey(nullptr, &in, info);
  EXPECT_FALSE(okf);
  EXPECT_EQ(f->GetDataResult, "\"failure to execute, err=0X1F\"");
  // Thirty characters with both quotation marks: the text is itself a JSON string and carries no
  // closing zero.
  EXPECT_EQ(f->GetDataResult.size(), 30u);
  EXPECT_TRUE(log.Has("Error [wrpc]resp error, server=" + p + ", key=k, result=0, errNo=0X1F"));
  // The transfers report the same failure in decimal without quotation marks: 31 here, 0X1F above.
  EXPECT_EQ(RpcCallWloadJson(in, info)->GetDataResult, "errno:31");
  auto wf = RpcCallWload(in, info);
  EXPECT_EQ(wf->GetDataResult, "errno:31");
  EXPECT_EQ(wf->State, -1);
  // An answer without an error number still fails, with 0 as its number.
  sim.Cmd(Answer(port, "k", R"({"ok":false})"));
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &in, info).first->GetDataResult, "\"failure to execute, err=0X0\"");
  // The code is printed as unsigned, with capital digits and no padding, so a value with the top
  // bit set shows no minus sign.
  EXPECT_EQ(CallFailureText(0xABCDEF12), "\"failure to execute, err=0XABCDEF12\"");
  // A key the server does not know: ok false, errno 2.
  RpcCallParam other = InitRpcCallInput("other", "");
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &other, info).first->GetDataResult, "\"failure to execute, err=0X2\"");
  // No server for the entry: no client (22).
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &in, AnalysisProcessInfo{}).first->GetDataResult,
            "\"failure to execute, err=0X16\"");
}

TEST_F(Rpc, LongTextsGoBothWaysAndATooLongRequestIsNeverSent) {
  int port = Linked();
  AnalysisProcessInfo info = Info("k");
  // 5 MiB is well below the 31457280 bytes set as attribute 3, so the text must come back whole.
  RpcCallParam large = InitRpcCallInput("k", std::string(5 << 20, 'x'));  // echoed by the server
  auto [res, ok] = RpcCallFuncByKey(nullptr, &large, info);
  EXPECT_TRUE(ok);
  EXPECT_EQ(res->GetDataResult, large.RequestParam);
  // The text alone reaches the limit of attribute 3, and the rest of the frame puts it over. The
  // call fails with 0X5A, which is 90.
  RpcCallParam tooLong = InitRpcCallInput("k", std::string(31457280, 'y'));
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &tooLong, info).first->GetDataResult, "\"failure to execute, err=0X5A\"");
  // The refused request must not harm the link. The server sees two calls, the large one and this
  // one.
  RpcCallParam small = InitRpcCallInput("k", "{}");
  EXPECT_TRUE(RpcCallFuncByKey(nullptr, &small, info).second);
  EXPECT_EQ(sim.WaitFrames(port, "call", 2).size(), 2u);
  // A URL the library cannot read: 22, also as the mesh library's last error.
  VEKT_CONN_ATTR_S attr;
  VEKT_InitConnectionAttr(&attr);
  VEKT_ConnectionAttrSetEpollFd(rpc_epoll_fd(), &attr);
  VEKT_CONNECT conn = nullptr;
  // A missing port, an address of three numbers, a foreign scheme, and the ports just outside 1 to
  // 65535.
  for (const char* url : {"gralo_mesh://peer:ipv4:127.0.0.1", "gralo_mesh://peer:ipv4:1.2.3:80", "http://127.0.0.1:80",
                          "gralo_mesh://peer:ipv4:127.0.0.1:0", "gralo_mesh://peer:ipv4:127.0.0.1:65536"}) {
    EXPECT_EQ(VEKT_Connect(url, &attr, &conn), 22) << url;
    EXPECT_EQ(MESH_GetErrorNo(), 22) << url;
  }
}

TEST_F(Rpc, AFaultOfOneLinkFailsOnlyThatServersCalls) {
  int a = Linked();
  AnalysisProcessInfo ia = Info("k");
  int b = Linked(R"({"regInf":[{"mapStr":"kb"}]})");
  AnalysisProcessInfo ib = Info("kb");
  RpcCallParam in = InitRpcCallInput("k", "{}"), inb = InitRpcCallInput("kb", "{}");
  const std::string pa = std::to_string(a);
  struct Case {
    std::string script;
    std::string cut;  // what breaks the link while the call waits ("" for none)
    std::string want;
  } cases[] = {
      {"garbage " + pa + " 00000000", "", "\"failure to execute, err=0X47\""},          // length 0
      {"garbage " + pa + " 020000007b7d", "", "\"failure to execute, err=0X47\""},      // no "op"
      {"garbage " + pa + " 0d0000007b226f70223a226e6f6e65227d", "", "\"failure to execute, err=0X47\""},  // unknown op
      {"garbage " + pa + " 030000007b7b7b", "", "\"failure to execute, err=0X47\""},    // not JSON
      {"garbage " + pa + " 0100f0037b", "", "\"failure to execute, err=0X47\""},        // above attribute 2
      {"silent " + pa + " on", "drop " + pa, "\"failure to execute, err=0X68\""},         // lost while waiting
  };
  // Gives each call its own request text, so that the wait below matches this call and not one
  // from an earlier case.
  int n = 0;
  for (auto& c : cases) {
    sim.Cmd(c.script);
    RpcCallParam mine = InitRpcCallInput("k", "{\"case\":" + std::to_string(n++) + "}");
    // Runs on its own thread because the call blocks until the link breaks, while this thread has
    // to break it.
    auto pending = std::async(std::launch::async, [&] { return RpcCallFuncByKey(nullptr, &mine, ia); });
    if (!c.cut.empty()) {
      // The link is cut once this very call is waiting.
      sim.Wait([&](const json::object& e) {
        return e.at("ev") == "recv" && e.at("frame").as_object().at("op") == "call" &&
               e.at("frame").as_object().at("req").as_object().at("requestParam") == mine.RequestParam.c_str();
      });
      // Cutting earlier could make the call fail as unconnected (0X6B) instead of lost while
      // waiting (0X68).
      sim.Cmd(c.cut);
    }
    auto [res, ok] = pending.get();
    EXPECT_FALSE(ok) << c.script;
    EXPECT_EQ(res->GetDataResult, c.want) << c.script;
    // The other server answers meanwhile; this one relinks by itself.
    EXPECT_TRUE(RpcCallFuncByKey(nullptr, &inb, ib).second) << c.script;
    // Sent after each case, so a server silenced by the last one answers again before the checks
    // below.
    sim.Cmd("silent " + pa + " off");
    ASSERT_TRUE(common::rt::Eventually([&] { return FindServer(a)->IsConnStateSame(ConnState::kConnected); }));
    // The connected state alone does not prove that answers arrive, so a call is repeated until
    // one succeeds. The next case then starts from a working link.
    ASSERT_TRUE(common::rt::Eventually([&] { return RpcCallFuncByKey(nullptr, &in, ia).second; })) << c.script;
  }
  // A member of the wrong type is a protocol error too.
  sim.Cmd(Answer(a, "wrong", R"({"ok":true,"fileState":"x"})"));
  RpcCallParam w = InitRpcCallInput("wrong", "");
  EXPECT_EQ(RpcCallFuncByKey(nullptr, &w, ia).first->GetDataResult, "\"failure to execute, err=0X47\"");
  (void)b;
}

TEST_F(Rpc, ASilentServerHoldsItsCallsUntilTheirTimeOut) {
  // Scale 1 means real durations, and this test would then wait out the full time-out.
  if (common::rt::kTimeScale == 1) GTEST_SKIP() << "the call time-out is 180 s in an unscaled build";
  int port = Linked();
  AnalysisProcessInfo info = Info("k");
  RpcCallParam in = InitRpcCallInput("k", "{}");
  sim.Cmd("silent " + std::to_string(port) + " on");
  auto [res, ok] = RpcCallFuncByKey(nullptr, &in, info);
  EXPECT_FALSE(ok);
  // 0X6E is 110, the time-out, and not one of the codes for a broken link.
  EXPECT_EQ(res->GetDataResult, "\"failure to execute, err=0X6E\"");
  // The late answer is dropped; the link goes on.
  sim.Cmd("silent " + std::to_string(port) + " off");
  EXPECT_TRUE(RpcCallFuncByKey(nullptr, &in, info).second);
}

TEST_F(Rpc, TwentyCallsWaitAtOnceOnOneServer) {
  int port = Linked();
  AnalysisProcessInfo info = Info("k");
  sim.Cmd("hold " + std::to_string(port) + " 20");
  std::vector<std::future<std::string>> calls;
  // The number i is captured by value because the loop changes it while the threads run; the
  // shared entry is captured by reference and outlives them.
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      RpcCallParam in = InitRpcCallInput("k", "{\"n\":" + std::to_string(i) + "}");
      auto [res, ok] = RpcCallFuncByKey(nullptr, &in, info);
      return ok ? res->GetDataResult : std::string("failed");
    }));
  // Each caller must get its own number back, so an answer handed to the wrong waiting call shows
  // here. The order of finishing does not matter.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(calls[i].get(), "{\"n\":" + std::to_string(i) + "}");
}

TEST_F(Rpc, EveryBlockOfTheLibraryGoesBackThroughThePlatformAllocator) {
  long outstanding = 0, allocs = 0, frees = 0;
  int port = Linked();
  AnalysisProcessInfo info = Info("k");
  RpcCallParam in = InitRpcCallInput("k", "{}");
  // The answer holds both texts and the array, the three members that
  // wrpc_callback_rst_free_unpacked releases.
  sim.Cmd(Answer(port, "k", R"({"ok":true,"getDataResult":"d","filePath":"/f","fileTypeSizeLimit":[1,2]})"));
  RpcCallFuncByKey(nullptr, &in, info);
  RpcCallWloadJson(in, info);
  RpcCallWload(in, info);
  // A failed answer can carry texts as well, and they have to be released although the caller sees
  // only the failure text.
  sim.Cmd(Answer(port, "k", R"({"ok":false,"errno":5,"getDataResult":"d","filePath":"/f"})"));
  RpcCallFuncByKey(nullptr, &in, info);
  // Reading the list again covers the other release group, which handles the list record and its
  // text.
  getServerRegInfo(FindServer(port));
  ddm_check_counts(&outstanding, &allocs, &frees);
  // Without this check the two below would also hold if the library had never used the counted
  // allocator, as 0 equals 0.
  EXPECT_GT(allocs, 10);
  EXPECT_EQ(outstanding, 0);
  EXPECT_EQ(frees, allocs);
}

}  // namespace
}  // namespace common::rpc
