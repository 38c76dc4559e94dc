/*
 * Sends payloads by command code through a command channel and checks the records, process-wide
 * tables and log lines they leave behind. All tests share one World, and with it one configuration
 * and one authentication record, so a test sees what earlier ones left. Several expectations rest
 * on that: the first test needs a configuration without sections, and others need an untouched
 * strategy or an empty list of CA names. Tests therefore put sections and settings back at their
 * end, and a new or moved test must do the same.
 */
#include "mgmt/wcfg/worker/cfg/auth_cmds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "mgmt/wcfg/worker/cfg/worker_vars.h"
#include "mgmt/wcfg/worker/cfgfunc/server_source.h"
#include "service/auth/certificate/certificate.h"
#include "service/auth/lockip/lockip.h"
#include "service/auth/userctl/userctl.h"
#include "service/wload/wload_service.h"
#include "ziv/core/logs/capture.h"

using namespace mgmt::wcfg::worker::cfg;
namespace lockip = service::auth::lockip;
namespace userctl = service::auth::userctl;
using service::auth::config::AuthServiceConfig;

using ziv::core::logs::testing::Capture;

namespace {

// The service keeps one application for the process, as in the worker.
struct World {
  // The configuration the handlers search through app.Config; tests add and erase its sections to
  // reach each outcome of the lookups.
  ziv::core::config::Configuration conf;
  ziv::Application app;
  // The authentication record most tests register; its values last from one test to the next.
  AuthServiceConfig rec;
  CmdChan c;
  World() {
    Capture();
    app.Config = &conf;
    // The service object lives only for this constructor, while the application it was started
    // with stays in use, so app and conf must outlive every test.
    WebCfgService svc;
    (void)svc.Start(nullptr, app);
  }
  // The code comes first here but second in ReceiveAndResponse.
  Reply Ask(std::string_view code, std::string_view payload) { return c.ReceiveAndResponse(payload, code); }
};
// Built at the first use and never deleted, so pointers kept by the service stay valid until the
// process ends.
World& W() {
  static auto* w = new World;
  return *w;
}

TEST(AuthCmds, MaxUserNumAndConfigurationChecks) {
  auto& w = W();
  // Without the section: nothing changes.
  EXPECT_FALSE(w.Ask("2561", "7"));
  // Holds only while no earlier test has registered the section in the shared configuration.
  EXPECT_TRUE(Capture().Has("[wcfg] get AdminAuthService config failed"));
  // Second outcome of the lookup: the section exists but holds a null pointer, which gives the
  // other message.
  w.conf.RegServiceConfig("AdminAuthService", nullptr);
  Capture().Clear();
  EXPECT_FALSE(w.Ask("050F", R"({"warnEnable":1})"));
  EXPECT_TRUE(Capture().Has("[wcfg] authConf is nil."));
  w.conf.RegServiceConfig("AdminAuthService", &w.rec);

  // A number too large for 64 bits ends at the nearest limit and is still stored: the largest
  // int64 has 65535 in its low 16 bits, the smallest has 0. Text that is no number, a trailing
  // blank included, stores 0.
  struct Case {
    std::string payload;
    uint16_t want;
    bool atoiFail;
  } cases[] = {
      {"5", 5, false}, {"abc", 0, true}, {"70000", 4464, false}, {"-1", 65535, false},
      {"99999999999999999999", 65535, true}, {"-99999999999999999999", 0, true}, {"+3", 3, false},
      {"3 ", 0, true}, {"", 0, true},
  };
  for (const auto& k : cases) {
    // 999 is none of the wanted values, so a command that stored nothing would show.
    w.rec.StoreTotalMaxOnlineNum(999);
    Capture().Clear();
    EXPECT_FALSE(w.Ask("2561", k.payload));
    EXPECT_EQ(w.rec.LoadTotalMaxOnlineNum(), k.want) << k.payload;
    EXPECT_EQ(Capture().Has("strconv atoi fail"), k.atoiFail) << k.payload;
    EXPECT_TRUE(Capture().Has("[wcfg] set max user num  :" + k.payload + " len:" + std::to_string(k.payload.size())));
  }
}

// The accepted payloads run first, and the refused ones after them are checked against the state
// the last accepted one left.
TEST(AuthCmds, WarningBanner) {
  auto& w = W();
  w.conf.RegServiceConfig("AdminAuthService", &w.rec);
  w.rec.WarningInfoEnDefault = "en-default";
  w.rec.WarningInfoChDefault = "ch-default";
  // The fourth payload has NULs around "Zm9v", which are trimmed, so en is "foo"; the "!" after
  // "Zm9vYmFy" fails the decoding but keeps "foobar". In the fifth nothing of "!!!!" can be
  // decoded, so the English default returns, while "Zg==" still gives "f".
  struct Case {
    std::string payload;
    bool enable;
    std::string en, ch;
    bool decodeFail;
  } cases[] = {
      {R"({"warnEnable":1,"warningEn":"V2FybmluZw==","warningCh":"5rWL6K+V"})", true, "Warning", "\xe6\xb5\x8b\xe8\xaf\x95", false},
      {R"({"warnEnable":2,"warningEn":"V2FybmluZw==","warningCh":""})", true, "Warning", "ch-default", false},
      {R"({"warnEnable":0})", false, "en-default", "ch-default", false},
      {R"({"warnEnable":1,"warningEn":"\u0000Zm9v\u0000\u0000","warningCh":"Zm9vYmFy!"})", true, "foo", "foobar", true},
      {R"({"warnEnable":-1,"warningEn":"!!!!","warningCh":"Zg=="})", true, "en-default", "f", true},
  };
  for (const auto& k : cases) {
    Capture().Clear();
    EXPECT_FALSE(w.Ask("050F", k.payload));
    EXPECT_EQ(w.rec.LoadWarningEnable(), k.enable) << k.payload;
    EXPECT_EQ(w.rec.GetWarningTexts()->En, k.en) << k.payload;
    EXPECT_EQ(w.rec.GetWarningTexts()->Ch, k.ch) << k.payload;
    EXPECT_EQ(Capture().Has("[wcfg] base64 decode fail"), k.decodeFail) << k.payload;
    // Each accepted command makes the record it found the one in force.
    EXPECT_EQ(service::auth::config::BannerConfig(), &w.rec);
  }
  // Refused whole: nothing changes.
  for (auto bad : {R"({"warnEnable":"1"})", R"({"warnEnable":1,"warningEn":5})", "not json", R"({"warnEnable":1.5})"}) {
    Capture().Clear();
    EXPECT_FALSE(w.Ask("050F", bad));
    // On and "f" come from the fifth payload above; a refused payload that was applied in part
    // would change one of them.
    EXPECT_TRUE(w.rec.LoadWarningEnable()) << bad;
    EXPECT_EQ(w.rec.GetWarningTexts()->Ch, "f") << bad;
    // One line from the parse error on: the handler stops there and logs nothing more.
    EXPECT_EQ(Capture().Since("[wcfg] failure to parse json, err=").size(), 1u) << bad;
  }
}

TEST(AuthCmds, CapSet) {
  auto& w = W();
  w.conf.RegServiceConfig("AdminAuthService", &w.rec);
  // -1 is the setting before any command has set it, so this must run before the tests that send
  // other strategies.
  EXPECT_EQ(WorkerStrategySetting(), -1);
  w.rec.StoreDefaultMaxOnlineNum(7);
  EXPECT_FALSE(w.Ask("0000", R"({"http_user_max_num":70000,"http_worker_strategy":2,"http_socket_max_num":9})"));
  // 70000 - 65536 = 4464, the same narrowing as for the total maximum.
  EXPECT_EQ(w.rec.LoadDefaultMaxOnlineNum(), 4464);
  EXPECT_EQ(WorkerStrategySetting(), 2);
  EXPECT_TRUE(Capture().Has("[wcfg] set http_socket_max_num 9"));
  const char* allMinusOne =
      R"({"http_socket_max_num":-1,"http_session_max_num":-1,"http_user_max_num":-1,"http_upload_max_num":-1,)"
      R"("http_upload_file_cache_size":-1,"http_download_max_num":-1,"http_download_file_cache_size":-1,"http_worker_strategy":-1})";
  // With -1 everywhere the user maximum keeps 4464, but the strategy goes from 2 to -1.
  EXPECT_FALSE(w.Ask("0000", allMinusOne));
  EXPECT_EQ(w.rec.LoadDefaultMaxOnlineNum(), 4464);
  EXPECT_EQ(WorkerStrategySetting(), -1);
  Capture().Clear();
  // A number in quotes is not accepted as an integer, and the command is refused whole.
  EXPECT_FALSE(w.Ask("0000", R"({"http_worker_strategy":"3"})"));
  EXPECT_TRUE(Capture().Has("unmarshal fail"));
  EXPECT_EQ(WorkerStrategySetting(), -1);
  // Without the authentication section only the strategy is set, silently.
  w.conf.ServiceConf.erase("AdminAuthService");
  Capture().Clear();
  EXPECT_FALSE(w.Ask("0000", R"({"http_user_max_num":3,"http_worker_strategy":4})"));
  EXPECT_EQ(WorkerStrategySetting(), 4);
  EXPECT_FALSE(Capture().Has("[wcfg] get AdminAuthService config failed"));
  // Puts the section and the strategy back for the tests that follow.
  w.conf.RegServiceConfig("AdminAuthService", &w.rec);
  SetWorkerStrategySetting(-1);

  // The transfer capacities: each one not -1 is stored in the transfer service's record.
  service::wload::WLOADServiceConfig wl;
  // The values of a new record, checked first so that the 512 expected after a -1 below is known
  // to be untouched.
  EXPECT_EQ(std::vector<int64_t>({wl.UploadMaxNum, wl.UploadFileCacheSize, wl.DownloadMaxNum, wl.DownloadFileCacheSize}),
            std::vector<int64_t>({4, 512, 4, 512}));
  w.conf.RegServiceConfig("WebWloadService", &wl);
  // -1 leaves the upload cache at 512, while 0 is an ordinary value and replaces the download
  // maximum of 4.
  EXPECT_FALSE(w.Ask("0000", R"({"http_upload_max_num":2,"http_upload_file_cache_size":-1,"http_download_max_num":0,)"
                             R"("http_download_file_cache_size":1024,"http_worker_strategy":-1})"));
  EXPECT_EQ(std::vector<int64_t>({wl.UploadMaxNum, wl.UploadFileCacheSize, wl.DownloadMaxNum, wl.DownloadFileCacheSize}),
            std::vector<int64_t>({2, 512, 0, 1024}));
  EXPECT_FALSE(w.Ask("0000", allMinusOne));
  EXPECT_EQ(std::vector<int64_t>({wl.UploadMaxNum, wl.UploadFileCacheSize, wl.DownloadMaxNum, wl.DownloadFileCacheSize}),
            std::vector<int64_t>({2, 512, 0, 1024}));
  // wl ends with this test, so the configuration must not keep its address.
  w.conf.ServiceConf.erase("WebWloadService");
}

TEST(AuthCmds, SnapshotListsAndCertificateSteps) {
  namespace cfgfunc = mgmt::wcfg::worker::cfgfunc;
  auto& w = W();
  ::setenv("IF_INTF_INDEX_MAP", "GE0/0/1=5,GE0/0/2=6", 1);
  // Empties the process-wide sources, so that the counts below start from none.
  cfgfunc::ResetServerSourcesForTest();
  // The list holds entries to be dropped (null, "bad") between or beside good ones. 4294967295 is
  // 2^32 - 1, which a signed 32-bit field could not hold.
  const std::string snapshot =
      R"({"allInterface":1,"interfaceList":[{"interfaceName":"GE0/0/1"},null,{"interfaceName":"GE0/0/2"}],)"
      R"("ipList":[{"address":"10.0.0.1","vsysId":4294967295,"vsysName":"v"},{"address":"bad"},{"address":"::1"}],)"
      R"("verifyPeerCert":3,"servreCertName":"","processLogSwitch":true})";
  // A failed check (no authentication section) leaves only the debug switch applied.
  w.conf.ServiceConf.erase("AdminAuthService");
  // The switch starts off and the certificate name is "keep", so it shows which steps ran before
  // the failing check and which did not.
  ziv::core::logs::SetDebugSwitch(0, false);
  SetActiveServerCertName("keep");
  EXPECT_FALSE(w.Ask("0E9D", snapshot));
  EXPECT_TRUE(ziv::core::logs::DebugSwitch(0));
  EXPECT_TRUE(cfgfunc::ReadServerSources().Interfaces.empty());
  EXPECT_EQ(ActiveServerCertName(), "keep");
  w.conf.RegServiceConfig("AdminAuthService", &w.rec);

  // The same snapshot again, now with the section in place, so every difference from the first
  // round comes from the check.
  EXPECT_FALSE(w.Ask("0E9D", snapshot));
  auto s = cfgfunc::ReadServerSources();
  EXPECT_TRUE(s.AllInterface);
  ASSERT_EQ(s.Interfaces.size(), 2u);  // the null entry (no name) is refused and skipped
  EXPECT_EQ(s.Interfaces[1].Name, "GE0/0/2");
  // Two of the three addresses: "bad" is dropped without stopping the one after it.
  ASSERT_EQ(s.Addresses.size(), 2u);
  EXPECT_EQ(s.Addresses[0].AddressText(), "10.0.0.1");
  EXPECT_EQ(s.Addresses[0].VsysId, 4294967295u);
  EXPECT_EQ(s.Addresses[1].AddressText(), "::1");
  EXPECT_EQ(ActiveServerCertName(), "");  // as received, no "default"
  EXPECT_EQ(VerifyPeerCertFlag(), 3);
  // Sent again: nothing added, nothing removed.
  EXPECT_FALSE(w.Ask("0E9D", R"({"allInterface":0,"interfaceList":[{"interfaceName":"GE0/0/1"}],"verifyPeerCert":0})"));
  // Plain values are overwritten (allInterface goes from 1 to 0), but the lists only grow: the
  // second interface and both addresses stay although this snapshot leaves them out.
  s = cfgfunc::ReadServerSources();
  EXPECT_FALSE(s.AllInterface);
  EXPECT_EQ(s.Interfaces.size(), 2u);
  EXPECT_EQ(s.Addresses.size(), 2u);
  // The flag and the debug switch are process-wide, so they are set back for later tests.
  SetVerifyPeerCertFlag(0);
  ziv::core::logs::SetDebugSwitch(0, false);
}

// The transfer capacities: each member that is not -1 is stored, and only in a transfer-service record.
TEST(AuthCmds, CapSetTransferCapacities) {
  auto& w = W();
  // A new record, so 512 for the upload cache below is its starting value, kept because of the -1.
  service::wload::WLOADServiceConfig wl;
  using WL = service::wload::WLOADServiceConfig;
  w.conf.RegServiceConfig("WebWloadService", &wl);
  EXPECT_FALSE(w.Ask("0000", R"({"http_upload_max_num":1,"http_upload_file_cache_size":-1,)"
                             R"("http_download_max_num":9,"http_download_file_cache_size":64,"http_worker_strategy":-1})"));
  EXPECT_EQ(WL::Load(wl.UploadMaxNum), 1);
  EXPECT_EQ(WL::Load(wl.UploadFileCacheSize), 512);
  EXPECT_EQ(WL::Load(wl.DownloadMaxNum), 9);
  EXPECT_EQ(WL::Load(wl.DownloadFileCacheSize), 64);
  // A record of another kind under the section is left alone.
  w.conf.ServiceConf["WebWloadService"] = &w.rec;
  EXPECT_FALSE(w.Ask("0000", R"({"http_upload_max_num":3,"http_worker_strategy":-1})"));
  // Still 1 and not 3: the cast to the transfer record fails for the authentication record, and wl
  // is no longer registered.
  EXPECT_EQ(WL::Load(wl.UploadMaxNum), 1);
  w.conf.ServiceConf.erase("WebWloadService");
}

TEST(AuthCmds, CaNamesAndRootCaAnswer) {
  auto& w = W();
  EXPECT_FALSE(w.Ask("2566", R"({"optType":0,"caCertName":"ca1"})"));
  EXPECT_FALSE(w.Ask("2566", R"({"optType":0,"caCertName":"ca1"})"));
  EXPECT_FALSE(w.Ask("2566", R"({"optType":0,"caCertName":"ca2"})"));
  EXPECT_FALSE(w.Ask("2566", R"({"optType":0,"caCertName":2})"));  // refused
  // "ca1" was added twice but is held once, and the refused payload added nothing. The exact list
  // also needs the names to be empty when the test starts.
  EXPECT_EQ(service::auth::certificate::GetCaCertFiles(), (std::vector<std::string>{"ca1", "ca2"}));
  EXPECT_TRUE(Capture().Has("[certificate] add ca cert exist: ca1"));
  Capture().Clear();
  // optType 3 takes the deleting branch; the name is unknown, so that is logged and the list
  // stays.
  EXPECT_FALSE(w.Ask("2566", R"({"optType":3,"caCertName":"nope"})"));
  EXPECT_TRUE(Capture().Has("[certificate] delete ca cert nope not find."));
  EXPECT_FALSE(w.Ask("2566", R"({"optType":1,"caCertName":"ca1"})"));
  EXPECT_EQ(service::auth::certificate::GetCaCertFiles(), std::vector<std::string>{"ca2"});
  // Leaves the list empty again; ReconciliationSteps compares the whole list.
  EXPECT_FALSE(w.Ask("2566", R"({"optType":1,"caCertName":"ca2"})"));
  // Answers with no download waiting never hold the control loop.
  EXPECT_FALSE(w.Ask("CERT", "first"));
  EXPECT_FALSE(w.Ask("CERT", "second"));
}

TEST(AuthCmds, DisplaysOfOnlineAdministratorsAndLocks) {
  auto& w = W();
  // With nothing to show, the two user displays answer "[]" but the lock display answers "null".
  EXPECT_EQ(w.Ask("2556", ""), "[]");
  EXPECT_EQ(w.Ask("255D", "ignored"), "[]");
  EXPECT_EQ(w.Ask("2558", ""), "null");
  userctl::AddOnlineUserCtl({0, 0, 1, 2, 3, "admin", 3, "10.0.0.1", 0});
  EXPECT_EQ(w.Ask("255D", ""), R"([{"UserName":"admin","OnlineNum":1,"TotalOnline":1}])");
  auto detail = w.Ask("2556", "");
  ASSERT_TRUE(detail);
  // The login time differs from run to run, so only the text before it is compared; rfind from
  // position 0 that returns 0 means "starts with".
  EXPECT_EQ(detail->rfind(R"([{"UserName":"admin","Level":3,"UserIP":"10.0.0.1","LoginTime":)", 0), 0u) << *detail;
  // Takes the administrator added above out of the process-wide list again.
  userctl::DelOnlineUserByIndex(2);

  // With retryTime 1, a single ProcessLockIp call is enough to lock the address.
  EXPECT_FALSE(w.Ask("055f", R"({"retryInterval":15,"retryTime":1,"blockTime":2,"enableLock":1})"));
  EXPECT_TRUE(lockip::ProcessLockIp("10.7.7.7"));
  auto rows = w.Ask("2558", "x");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rfind(R"([{"LockIp":"10.7.7.7","LockTime":)", 0), 0u) << *rows;
  // RemainTime is still the full blockTime of 2, because the display follows the lock at once.
  EXPECT_NE(rows->find(R"("RemainTime":2}])"), std::string::npos) << *rows;
  EXPECT_TRUE(Capture().Has("[wcfg] WcfgDisLockIp recv: x"));
  // enableLock 2 disables like 0, and the address locked above is gone from the display.
  EXPECT_FALSE(w.Ask("055f", R"({"enableLock":2})"));
  EXPECT_EQ(w.Ask("2558", ""), "null");
}

TEST(AuthCmds, LockPolicy) {
  auto& w = W();
  // The order of the cases matters: one that is refused must leave the policy of the case before
  // it, so its wanted values repeat that row.
  struct Case {
    std::string payload;
    lockip::Policy want;
  } cases[] = {
      {R"({"retryInterval":3,"retryTime":4,"blockTime":5,"enableLock":1})", {true, 3, 4, 5}},
      {R"({"retryInterval":30,"retryTime":40,"blockTime":50,"enableLock":0})", {false, 15, 16, 5}},
      {R"({"retryInterval":-1,"retryTime":0,"blockTime":9223372036854775807,"enableLock":1})", {true, -1, 0, INT64_MAX}},
      {R"({"retryInterval":"3","enableLock":1})", {true, -1, 0, INT64_MAX}},  // refused whole
      {R"({"enableLock":1})", {true, 0, 0, 0}},
      {R"({"enableLock":true})", {true, 0, 0, 0}},  // refused whole
      {R"({})", {false, 15, 16, 5}},
  };
  // Disabling puts back 15, 16 and 5 whatever was sent (30, 40 and 50 in the second case), while
  // enabling takes the values without limits, down to -1 and up to INT64_MAX.
  for (const auto& k : cases) {
    EXPECT_FALSE(w.Ask("055f", k.payload));
    auto p = lockip::ProcessTables().GetPolicy();
    EXPECT_EQ(std::make_tuple(p.LockIpEnable, p.RetryInterval, p.RetryTime, p.BlockTime),
              std::make_tuple(k.want.LockIpEnable, k.want.RetryInterval, k.want.RetryTime, k.want.BlockTime))
        << k.payload;
  }
  // The last case, {}, left the lock-out disabled, and no periodic job may run on after that.
  EXPECT_FALSE(lockip::ProcessTables().CronJobRunning());
}

// The snapshot applies the maximum (5), the banner (7), the CA names (13) and the lock-out policy (15)
// in this order, around the framework's steps.
TEST(AuthCmds, ReconciliationSteps) {
  auto& w = W();
  w.conf.RegServiceConfig("AdminAuthService", &w.rec);
  (void)service::auth::certificate::AddCaCert("held");
  // Cleared after "held" was added, so that the log holds only what the snapshot causes.
  Capture().Clear();
  // 70001 gives 70001 - 65536 = 4465; "ZW4=" and "Y2g=" decode to "en" and "ch". "held" is already
  // present, so the list must not gain it twice.
  EXPECT_FALSE(w.Ask("0E9D", R"({"maxUserNum":70001,"warnEnable":1,"warningEn":"ZW4=","warningCh":"Y2g=",
      "caCertList":[{"caCertName":"held"},{"caCertName":"new"}],"captEnable":1,
      "retryInterval":1,"retryTime":2,"blockTime":3,"enableLock":1})"));
  EXPECT_EQ(w.rec.LoadTotalMaxOnlineNum(), 4465);
  EXPECT_TRUE(w.rec.LoadWarningEnable());
  EXPECT_EQ(w.rec.GetWarningTexts()->En, "en");
  EXPECT_EQ(w.rec.GetWarningTexts()->Ch, "ch");
  EXPECT_EQ(service::auth::certificate::GetCaCertFiles(), (std::vector<std::string>{"held", "new"}));
  auto p = lockip::ProcessTables().GetPolicy();
  EXPECT_EQ(std::make_tuple(p.LockIpEnable, p.RetryInterval, p.RetryTime, p.BlockTime),
            std::make_tuple(true, int64_t{1}, int64_t{2}, int64_t{3}));
  auto lines = Capture().Since("[wcfg] recv reconciliation");
  // Only the lines that mark a step, in the order wanted; the steps between them log other lines,
  // which the loop below leaves out.
  std::vector<std::string> order = {
      "[wcfg] recv reconciliation", "[wcfg] warning cn=ch, en=en", "[wcfg] warning banner enable=1",
      "[wcfg] CaCertName:held", "[certificate] add ca cert exist: held", "[wcfg] CaCertName:new",
      "[certificate] add ca file new .", "[wcfg] CaptEnable:1", "[wcfg] RetryInterval:1, RetryTime:2, BlockTime:3, EnableLock:1",
      "[wcfg] setLockIp retryInterval:1, retryTime:2, blockTime:3, enableLock:1", "[lockip]enable"};
  std::vector<std::string> got;
  for (const auto& l : lines) {
    // Repeated lines are kept, so a step that runs twice fails the comparison just as a missing or
    // misplaced one does.
    if (std::find(order.begin(), order.end(), l) != order.end()) got.push_back(l);
  }
  EXPECT_EQ(got, order);

  // A failing check stops the snapshot before the maximum.
  w.conf.ServiceConf.erase("AdminAuthService");
  EXPECT_FALSE(w.Ask("0E9D", R"({"maxUserNum":9,"enableLock":0})"));
  // Neither value of the snapshot arrived: the maximum is still 4465 and not 9, and the lock-out
  // stays enabled in spite of enableLock 0.
  EXPECT_EQ(w.rec.LoadTotalMaxOnlineNum(), 4465);
  EXPECT_TRUE(lockip::LockIpEnable());
  w.conf.RegServiceConfig("AdminAuthService", &w.rec);
  // An empty object disables the lock-out again, so that the policy does not outlast the test.
  EXPECT_FALSE(w.Ask("055f", "{}"));
  (void)service::auth::certificate::DeleteCaCert("held");
  (void)service::auth::certificate::DeleteCaCert("new");
}

}  // namespace
