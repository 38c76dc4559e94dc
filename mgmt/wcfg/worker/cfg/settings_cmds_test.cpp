/*
 * Sends payloads through CmdChan under their command codes and reads the effect back from the
 * process-wide settings. Those settings outlive a single test, so each test first sets the values
 * it depends on, and some put them back at the end. The case tables run in order on shared state:
 * a refused row expects what the row before it left, so moving or removing a row changes what
 * later rows must expect.
 */
#include "mgmt/wcfg/worker/cfg/settings_cmds.h"

#include <gtest/gtest.h>

#include "service/auth/auth_service.h"
#include "service/security/captcha.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/utils.h"

using namespace mgmt::wcfg::worker::cfg;
namespace utils = ziv::core::utils;
namespace logs = ziv::core::logs;

namespace {
// The slow-attack thresholds in the order of SetSlowAttackSettings: content length, payload
// length, packet number. The defaulted comparison lets one EXPECT_EQ check them together.
struct Slow {
  int64_t c, p, n;
  bool operator==(const Slow&) const = default;
};
Slow Now() { return {utils::SlowAttackContentLen(), utils::SlowAttackPayloadLen(), utils::SlowAttackPacketNum()}; }
}  // namespace

TEST(SettingsCmds, SlowAttackTable) {
  CmdChan c;
  // A known start that differs from the first row in all three values, so that row proves each of
  // them was written.
  utils::SetSlowAttackSettings(10000, 50, 10);
  struct Case {
    std::string payload;
    Slow after;
  } cases[] = {
      {R"({"contentLen":5,"payloadLen":6,"packetNum":7})", {5, 6, 7}},
      {R"({"contentLen":-1,"payloadLen":0,"packetNum":99999999999})", {-1, 0, 99999999999}},
      {R"({"contentLen":8})", {8, 0, 0}},  // missing members read as 0
      {R"({"contentLen":"9","payloadLen":1,"packetNum":1})", {8, 0, 0}},  // refused whole
      {R"({"contentLen":1.5})", {8, 0, 0}},
      {"not json", {8, 0, 0}},
      {"[]", {8, 0, 0}},
      {R"({"contentLen":10000,"payloadLen":50,"packetNum":10,"extra":"x"})", {10000, 50, 10}},
  };
  // The handler gives no answer for good and bad payloads alike, so only the thresholds tell them
  // apart. The four refused rows all expect the {8, 0, 0} set before them.
  for (auto& k : cases) {
    EXPECT_FALSE(c.ReceiveAndResponse(k.payload, "0567")) << k.payload;
    EXPECT_EQ(Now(), k.after) << k.payload;
  }
}

TEST(SettingsCmds, ExceptionStatisticsAndReset) {
  CmdChan c;
  // Drops hits left by other tests; otherwise the listing below would not be "null".
  EXPECT_FALSE(c.ReceiveAndResponse("", "6100"));
  EXPECT_EQ(c.ReceiveAndResponse("", "250C"), "null");
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"moduleName":"X","point":3})", "EXPT"));
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"moduleName":"X","point":"3"})", "EXPT"));  // refused
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"moduleName":7,"point":3})", "EXPT"));      // refused
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"moduleName":"","point":3})", "EXPT"));     // param error
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"moduleName":"Y","point":-1})", "EXPT"));   // param error
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"moduleName":"Y","point":20})", "EXPT"));   // totals only
  EXPECT_EQ(c.ReceiveAndResponse("", "250C"), R"([{"FuncName":"X","ExitPoint":3,"HitTime":1}])");
  // Two of the six reports count: X at 3, which has the row above, and Y at 20, which adds to the
  // total without a row. Refused payloads and parameter errors add nothing.
  EXPECT_EQ(utils::AnomalySum(), 2);
  EXPECT_FALSE(c.ReceiveAndResponse("ignored", "6100"));
  EXPECT_EQ(c.ReceiveAndResponse("", "250C"), "null");
  EXPECT_EQ(c.ReceiveAndResponse("", "250c"), std::nullopt);  // codes are exact
}

TEST(SettingsCmds, ReconciliationDecodeAndApplyWithoutApplication) {
  ReconInfo r;
  std::string err;
  ASSERT_TRUE(DecodeReconInfo(
      R"({"maxUserNum":3,"contentLen":1,"payloadLen":2,"packetNum":3,"processLogSwitch":true,
          "ipList":[{"address":"1.1.1.1","vsysId":2,"vsysName":"public"},null],"interfaceList":[{"interfaceName":"g1"}],
          "caCertList":[{"caCertName":"ca"}],"rpcServerInfo":[{"server_port":1}],"warningEn":"eA=="})",
      r, err))
      << err;
  EXPECT_EQ(r.maxUserNum, 3);
  // The null entry counts as an address with every member at its default, hence two entries.
  ASSERT_EQ(r.ipList.size(), 2u);
  EXPECT_EQ(r.ipList[0].vsysId, 2u);
  EXPECT_EQ(r.interfaceList, std::vector<std::string>{"g1"});
  EXPECT_EQ(r.caCertList, std::vector<std::string>{"ca"});
  // The member is kept as JSON text and not decoded, so the array comes back as it was sent.
  EXPECT_EQ(r.rpcServerInfo, R"([{"server_port":1}])");
  EXPECT_TRUE(r.processLogSwitch);
  for (auto bad : {R"({"processLogSwitch":1})", R"({"timeOut":"5"})", R"({"ipList":{}})",
                   R"({"ipList":[{"vsysId":-1}]})", R"({"caCertList":[1]})", R"({"warningCh":2})", "[]"}) {
    // A fresh target for each payload, because a failed decoding may leave some members written.
    ReconInfo x;
    EXPECT_FALSE(DecodeReconInfo(bad, x, err)) << bad;
  }
  ReconInfo empty;
  ASSERT_TRUE(DecodeReconInfo("{}", empty, err));
  EXPECT_EQ(empty.rpcServerInfo, "");

  // Without the application kept by the service, only the debug switch (step 2) is applied.
  CmdChan c;
  // These differ from the 1, 1, 1 in the payload, so an unwanted write would show.
  utils::SetSlowAttackSettings(10000, 50, 10);
  logs::SetDebugSwitch(logs::kModuleProcess, false);
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"processLogSwitch":true,"contentLen":1,"payloadLen":1,"packetNum":1})", "0E9D"));
  EXPECT_TRUE(logs::DebugSwitch(logs::kModuleProcess));
  EXPECT_EQ(Now(), (Slow{10000, 50, 10}));
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"processLogSwitch":"yes"})", "0E9D"));  // refused whole
  // The text "yes" fails in the decoding, which comes before the switch is applied, so the switch
  // stays on from the payload before.
  EXPECT_TRUE(logs::DebugSwitch(logs::kModuleProcess));
  logs::SetDebugSwitch(logs::kModuleProcess, false);
}

TEST(SettingsCmds, ReconciliationAppliesTimeOutAndNoExistUrlPolicy) {
  // The process-wide session manager reads the configuration from its ageing task and the service
  // keeps the application: both live until the process ends, as in the worker.
  static auto* keptConf = new ziv::core::config::Configuration;
  static auto* keptApp = new ziv::Application;
  auto& conf = *keptConf;
  auto& app = *keptApp;
  ziv::core::sessions::SessionManagerPtr m;
  // A false result means no error; m then holds the manager whose lifetimes are read below.
  ASSERT_FALSE(ziv::core::sessions::InitSession(conf.WebConf.SessionConf, m));
  // The configuration is linked before Start, so the application check can pass and only the
  // missing authentication section stops the first snapshot.
  app.Config = &conf;
  WebCfgService svc;
  (void)svc.Start(nullptr, app);
  CmdChan c;
  utils::SetSlowAttackSettings(10000, 50, 10);
  ziv::core::SetNoExistUrlPolicy(false);

  // Without the authentication section the checks stop the snapshot before its settings.
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"timeOut":15,"noUrlEnable":1,"contentLen":1})", "0E9D"));
  // Still the starting lifetime in seconds; a timeOut of 15 would have made it 900.
  EXPECT_EQ(m->GetSessionLifeTime(1), 600);
  EXPECT_FALSE(ziv::core::NoExistUrlPolicy());
  EXPECT_EQ(Now(), (Slow{10000, 50, 10}));

  // Adds the section that reconChecks() found missing above, so the snapshots that follow reach
  // their settings.
  conf.RegServiceConfig("AdminAuthService", &service::auth::ProcessAuthServiceConfig());
  struct Case {
    std::string payload;
    int64_t lifetime;  // seconds of logged-in sessions afterwards
    bool noUrl;
    Slow slow;
  } cases[] = {
      {R"({"timeOut":15,"noUrlEnable":1,"contentLen":1,"payloadLen":2,"packetNum":3})", 900, true, {1, 2, 3}},
      {R"({"timeOut":0,"noUrlEnable":2,"contentLen":4})", 0, false, {4, 0, 0}},  // only 1 switches it on
      {R"({"timeOut":-3,"noUrlEnable":1})", -180, true, {0, 0, 0}},              // stored as it comes
      {R"({"timeOut":"5","noUrlEnable":0})", -180, true, {0, 0, 0}},             // refused whole
      {R"({"noUrlEnable":-1,"contentLen":7})", 0, false, {7, 0, 0}},            // missing timeOut reads 0
      {R"({"timeOut":10})", 600, false, {0, 0, 0}},
  };
  // Lifetimes are the minutes times 60: 15 gives 900 and -3 gives -180. The row with "5" as text
  // is refused, so it expects the state of the -3 row, and the row after it sets the lifetime to
  // 0.
  for (const auto& k : cases) {
    EXPECT_FALSE(c.ReceiveAndResponse(k.payload, "0E9D")) << k.payload;
    EXPECT_EQ(m->GetSessionLifeTime(1), k.lifetime) << k.payload;
    // The lifetime is stored in the session manager and in the configuration, and both must hold
    // the same value.
    EXPECT_EQ(conf.WebConf.SessionConf.LoadSessionLoginLifeTime(), k.lifetime) << k.payload;
    // The time-out is written to entry 1 only; entry 0 keeps its 60 seconds.
    EXPECT_EQ(m->GetSessionLifeTime(0), 60) << k.payload;
    EXPECT_EQ(ziv::core::NoExistUrlPolicy(), k.noUrl) << k.payload;
    EXPECT_EQ(Now(), k.slow) << k.payload;
  }
  // The snapshot's captcha switch: only 1 switches it on.
  for (auto [payload, on] : {std::pair{R"({"captEnable":1})", true}, {R"({"captEnable":3})", false}}) {
    EXPECT_FALSE(c.ReceiveAndResponse(payload, "0E9D"));
    EXPECT_EQ(service::security::CaptchaSwitch(), on) << payload;
  }
  // The captcha snapshots carried no thresholds and so left them at 0, 0, 0. The policy and the
  // thresholds go back to the values set at the start of the test.
  ziv::core::SetNoExistUrlPolicy(false);
  utils::SetSlowAttackSettings(10000, 50, 10);
}

// "0563": only 1 switches the captcha on; a payload that does not decode changes nothing.
TEST(SettingsCmds, CaptchaSwitch) {
  CmdChan c;
  service::security::SetCaptchaSwitch(false);
  struct Case {
    const char* payload;
    bool on;
  } cases[] = {{R"({"captEnable":1})", true},  {R"({"captEnable":"0"})", true}, {"not json", true},
               {R"({"captEnable":2})", false}, {R"({"captEnable":1})", true},   {R"({})", false}};
  // "0" as text and broken JSON are refused and leave the switch on from the first row, while {}
  // decodes with captEnable 0 and switches it off.
  for (const auto& k : cases) {
    EXPECT_FALSE(c.ReceiveAndResponse(k.payload, "0563")) << k.payload;
    EXPECT_EQ(service::security::CaptchaSwitch(), k.on) << k.payload;
  }
  service::security::SetCaptchaSwitch(false);
}
