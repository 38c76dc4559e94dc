/*
 * Checks the strict JSON decoding that the commands rest on, then the certificate and source-list
 * commands sent through CmdChan, and last the dispatcher with a table of its own. The setters
 * answer alike for success and refusal, so results are read back from the worker's variables, the
 * source lists, the exit-point statistics and the captured log. All of these are shared by the
 * process, so the tests clear the log, lists and counters they are about to count.
 */
#include "mgmt/wcfg/worker/cfg/source_cmds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "mgmt/wcfg/worker/cfg/json_payload.h"
#include "mgmt/wcfg/worker/cfg/worker_vars.h"
#include "mgmt/wcfg/worker/cfgfunc/server_source.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/utils/anomaly.h"

using namespace mgmt::wcfg::worker::cfg;
namespace cfgfunc = mgmt::wcfg::worker::cfgfunc;
using ziv::core::logs::testing::Capture;

TEST(JsonPayload, StrictDecodingTable) {
  struct Case {
    std::string payload;
    bool ok;
    int64_t n;  // "n" when decoded
  } cases[] = {
      {R"({"n":5})", true, 5},
      {R"(  {"n":-9223372036854775808}  )" "\n", true, INT64_MIN},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":1.0})", false, 0},
      {R"({"n":1e2})", false, 0},
      {R"({"n":"5"})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":null})", true, 0},
      {R"({"N":5})", true, 0},               // names are exact: an unknown member
      {R"({"n":1,"n":2})", true, 2},         // repeated: the last counts
      {R"({"n":1} x)", false, 0},            // trailing bytes
      {R"({"n":1}{})", false, 0},
      {"{\"s\":\"\xff\"}", false, 0},        // invalid UTF-8
      {"null", false, 0},
      {"[]", false, 0},
      {R"("text")", false, 0},
      {"7", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    JsonPayload p;
    std::string err;
    // No row expects -1, so the rows with a null or unknown member prove that Ints writes 0 and
    // does not just leave the variable alone.
    int64_t n = -1;
    const bool ok = p.Parse(c.payload, err) && p.Ints({{"n", &n}}, err);
    EXPECT_EQ(ok, c.ok) << c.payload;
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.payload;
    } else {
      // A refusal must carry a reason, since the handlers put err in their log line.
      EXPECT_FALSE(err.empty()) << c.payload;
    }
  }
  JsonPayload p;
  std::string err, t;
  uint32_t u = 0;
  // Tries both ends of the 32-bit range: 4294967296 is 2^32, one too many, and 4294967295 is the
  // largest value that fits.
  ASSERT_TRUE(p.Parse(R"({"t":5,"u":-1,"v":4294967296,"w":4294967295})", err));
  EXPECT_FALSE(p.Text("t", t));  // a number for a text
  EXPECT_FALSE(p.Uint32("u", u));
  EXPECT_FALSE(p.Uint32("v", u));
  EXPECT_TRUE(p.Uint32("w", u));
  EXPECT_EQ(u, 4294967295u);
}

TEST(SourceCmds, SettersRefuseBadPayloadsWhole) {
  CmdChan c;
  auto& cap = Capture();
  struct Case {
    const char* code;
    std::string payload;
    int64_t verify;
    const char* cert;
  } cases[] = {
      {"2562", R"({"verifyPeerCert":7})", 7, ""},
      {"2562", R"({"verifyPeerCert":"1"})", 7, ""},
      {"2562", R"({"VerifyPeerCert":3})", 0, ""},  // an unknown member: missing, 0
      {"255C", R"({"optType":0,"servreCert":"srv.pem"})", 0, "srv.pem"},
      {"255C", R"({"optType":1,"servreCert":"x"})", 0, "default"},
      {"255C", R"({"optType":0,"servreCert":5})", 0, "default"},
      {"255C", R"({"optType":0})", 0, ""},  // empty is kept as received
      {"2562", R"({"verifyPeerCert":-2} ,)", 0, ""},
  };
  // The flag and the name carry over from row to row. A refused row expects the values before it:
  // "1" as text keeps 7, and the number 5 as a name keeps "default".
  for (const auto& k : cases) {
    cap.Clear();
    EXPECT_FALSE(c.ReceiveAndResponse(k.payload, k.code)) << k.payload;
    EXPECT_EQ(VerifyPeerCertFlag(), k.verify) << k.payload;
    EXPECT_EQ(ActiveServerCertName(), k.cert) << k.payload;
  }
  // Each row clears the log, so this message comes from the last row, whose bytes after the object
  // are refused.
  EXPECT_EQ(cap.LevelOf("[wcfg] failure to parse json, err=extra data"), "Error");

  // "255C" clears the certificate exit points 3, 4, 1, 2.
  namespace utils = ziv::core::utils;
  utils::ResetStaticInfos();
  // One hit at each of five points; the command clears four of them, and only point 5 is left in
  // the listing.
  for (int64_t p : {1, 2, 3, 4, 5}) utils::AnomalyStatics("CERT_EXCEPTION", p);
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"optType":0,"servreCert":"a"})", "255C"));
  EXPECT_EQ(utils::StaticInfosJson(utils::GetStaticInfos()), R"([{"FuncName":"CERT_EXCEPTION","ExitPoint":5,"HitTime":1}])");
  utils::ResetStaticInfos();
}

TEST(SourceCmds, ListCommands) {
  ::setenv("IF_INTF_INDEX_MAP", "GE0/0/1=5,ge0/0/1=5,ALL=9", 1);
  // Starts from empty lists, so the sizes below count only what this test adds. The map above
  // gives GE0/0/1 and ge0/0/1 the same index, 5; the interface is added in one spelling and
  // removed in the other.
  cfgfunc::ResetServerSourcesForTest();
  CmdChan c;
  auto& cap = Capture();
  cap.Clear();
  for (const char* p : {R"({"optType":0,"vpnId":0,"ipAddress":"10.0.0.1","vpnInstance":"public"})",
                        R"({"optType":0,"vpnId":-1,"ipAddress":"10.0.0.2"})",          // refused: nothing added
                        R"({"optType":0,"vpnId":4294967296,"ipAddress":"10.0.0.3"})",  // refused
                        R"({"optType":0,"vpnId":"1","ipAddress":"10.0.0.4"})",         // refused
                        R"({"optType":0,"vpnId":4294967295,"ipAddress":"10.0.0.5"})",
                        R"({"optType":0,"vpnId":0,"ipAddress":"300.1.1.1"})"}) {
    EXPECT_FALSE(c.ReceiveAndResponse(p, "055E")) << p;
  }
  auto s = cfgfunc::ReadServerSources();
  ASSERT_EQ(s.Addresses.size(), 2u);
  EXPECT_EQ(s.Addresses[1].VsysId, 4294967295u);
  // The three are -1, 4294967296 and "1" as text.
  EXPECT_EQ(cap.Count("failure to parse json, err=json: cannot unmarshal value of member \"vpnId\""), 3);
  EXPECT_EQ(cap.LevelOf("set server source ip error, error:Illegal IP address"), "Error");

  for (const char* p : {R"({"optType":0,"interfaceName":"all"})", R"({"optType":0,"interfaceName":"ALL"})",
                        R"({"optType":0,"interfaceName":"GE0/0/1"})", R"({"optType":1,"interfaceName":"ge0/0/1"})",
                        R"({"optType":1,"interfaceName":"ge0/0/1"})", R"({"optType":0,"interfaceName":0})"}) {
    EXPECT_FALSE(c.ReceiveAndResponse(p, "0560")) << p;
  }
  s = cfgfunc::ReadServerSources();
  EXPECT_TRUE(s.AllInterface);
  ASSERT_EQ(s.Interfaces.size(), 1u);  // "ALL" is a name; GE0/0/1 came and went
  EXPECT_EQ(s.Interfaces[0].Name, "ALL");
  // From the second removal of ge0/0/1, when the entry was already gone.
  EXPECT_EQ(cap.LevelOf("[wcfg] set server source interface error, error:interface item not found"), "Error");
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"optType":1,"interfaceName":"all"})", "0560"));
  EXPECT_FALSE(cfgfunc::ReadServerSources().AllInterface);
}

TEST(Dispatch, ThrowingHandlerIsLoggedAndAnsweredOk) {
  auto& cap = Capture();
  cap.Clear();
  // Counts the runs of the NEXT handler, to show that it still works after the throw and is not
  // reached by "next".
  int after = 0;
  CommandMap table{{"BOOM", [](std::string_view, std::string_view) -> Reply { throw std::runtime_error("bad"); }},
                   {"NEXT", [&](std::string_view p, std::string_view) -> Reply { ++after; return std::string(p); }}};
  // The exception must not leave DispatchCommand: the caller gets no answer, and the log gets the
  // exception's type and text.
  EXPECT_FALSE(DispatchCommand(table, "x", "BOOM"));
  EXPECT_EQ(cap.LevelOf("[wcfg] command BOOM failed, err=std::runtime_error: bad"), "Error");
  EXPECT_EQ(DispatchCommand(table, "y", "NEXT"), "y");
  EXPECT_FALSE(DispatchCommand(table, "y", "next"));
  EXPECT_EQ(after, 1);
  // The real table has the 34 codes.
  EXPECT_EQ(CommandTable().size(), 34u);
}
