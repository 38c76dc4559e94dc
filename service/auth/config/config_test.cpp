/*
 * Loads a JSON configuration text into the "AdminAuthService" record and checks what the record
 * holds afterwards. A test registers its record with a Configuration, wraps a section in a full
 * file text and applies it, so parsing and assignment run together. The other tests work on the
 * record itself: the warning texts, which are handed out as a snapshot separate from the file's
 * fields, and the process-wide record and banner pointer.
 */
#include "service/auth/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ziv/core/config/configer.h"

using namespace service::auth::config;
namespace zc = ziv::core::config;

namespace {

// The top-level keys here are counted against those of the serialized record, so a field added to
// the record needs a key here too.
const char* kEveryField = R"({
  "LoginPage":"/login.html","RootPage":"/","DefaultPage":"/default.html","LoginURL":"/login",
  "CloudPage":"/cloud","CloudRedirectPage":"/cr","CloudDefaultPage":"/cd","ModifyPwdPage":"/mp.html",
  "ModifyPwdReq":"/modifypwd","ChallengeCodePage":"/challenge","LogOutPage":"/logout.html","LogOutURL":"/logout",
  "HeartBeatURL":"/heartbeat/","GetRootCAFileURL":"/rootca","DefaultMaxOnlineNum":65537,"TotalMaxOnlineNum":5,
  "ChallengeURLList":["/c1"],"FirstLoginURL":["/f1","/f2"],"UnLoginURL":["/u1"],"CaCertNames":["ca"],
  "ServerCertName":"srv","WarningInfoEnDefault":"en-default","WarningInfoChDefault":"ch-default",
  "WarningInfoEn":"en-file","WarningInfoCh":"ch-file","WarningEnable":"on","SubMitInitAccountURL":"/init",
  "GetPwdRuleURL":"/pwdrule","QZLoginUrl":"/qz","PavolinePage":"<html/>","MailDecode":"/maildecode",
  "MailPortal":"/mailportal",
  "LoginPermRule":{"WhitelistEnable":true,"LevelWhitelist":["3"],"UgWhitelist":["manage-ug"],
                   "BlacklistEnable":false,"LevelBlacklist":[],"UgBlacklist":["visit-ug"]},
  "MailDecodePage":"/md.html","MailClientIp":"127.0.0.1","GetMailParamsURL":"/mailparams"})";

std::string File(const std::string& section) {
  return R"({"WebConf":{},"ServiceConf":{"AdminAuthService":)" + section + R"(},"Active":[]})";
}

// A failed assertion leaves only this helper, not the calling test, which then goes on with a
// record that was never assigned.
void Apply(zc::Configuration& conf, const std::string& text) {
  std::shared_ptr<zc::Configer> cfg;
  ASSERT_FALSE(zc::NewConfigFromText(text, cfg));
  conf.AssignConfigFrom(*cfg);
}

TEST(AuthServiceConfig, EveryFieldFromTheFileAndNothingElse) {
  AuthServiceConfig rec;
  zc::Configuration conf;
  conf.RegServiceConfig("AdminAuthService", &rec);
  Apply(conf, File(kEveryField));
  EXPECT_EQ(rec.GetRootCAFileURL, "/rootca");
  // 65537 is 65536 + 1, so keeping 16 bits leaves 1.
  EXPECT_EQ(rec.LoadDefaultMaxOnlineNum(), 1);  // low 16 bits
  EXPECT_EQ(rec.LoadTotalMaxOnlineNum(), 5);
  EXPECT_TRUE(rec.LoadWarningEnable());
  EXPECT_EQ(rec.FirstLoginURL, (std::vector<std::string>{"/f1", "/f2"}));
  EXPECT_TRUE(rec.LoginPermRule.WhitelistEnable);
  EXPECT_EQ(rec.LoginPermRule.UgBlacklist, std::vector<std::string>{"visit-ug"});
  EXPECT_EQ(rec.GetMailParamsURL, "/mailparams");
  EXPECT_EQ(rec.GetWarningTexts()->En, "en-file");
  EXPECT_EQ(rec.GetWarningTexts()->Ch, "ch-file");
  // Every field is named by the file above.
  EXPECT_EQ(boost::json::parse(kEveryField).as_object().size(), zc::ToJson(rec).as_object().size());

  // An unknown key anywhere in the section refuses the whole file: the record keeps its values.
  for (auto bad : {R"({"LoginPage":"/x","Bogus":1})", R"({"LoginPermRule":{"Whitelist":true}})",
                   R"({"TotalMaxOnlineNum":"9"})"}) {
    AuthServiceConfig fresh;
    zc::Configuration c2;
    c2.RegServiceConfig("AdminAuthService", &fresh);
    Apply(c2, File(bad));
    // In the first text a valid LoginPage stands before the unknown key, so an empty value here
    // shows that no part of a refused section stays in the record.
    EXPECT_EQ(fresh.LoginPage, "") << bad;
    EXPECT_EQ(fresh.LoadTotalMaxOnlineNum(), 0) << bad;
  }
}

TEST(AuthServiceConfig, BannerTextsAreOneSnapshot) {
  AuthServiceConfig rec;
  rec.WarningInfoEn = "file-en";
  rec.WarningInfoCh = "file-ch";
  auto first = rec.GetWarningTexts();
  EXPECT_EQ(first->En, "file-en");
  EXPECT_EQ(rec.GetWarningTexts(), first);  // published once
  rec.SetWarningTexts("new-en", "new-ch");
  EXPECT_EQ(first->En, "file-en");  // a reader keeps the snapshot it took
  EXPECT_EQ(rec.GetWarningTexts()->Ch, "new-ch");
  // The texts set at run time are not the file's fields.
  EXPECT_EQ(rec.WarningInfoEn, "file-en");

  // Committing a file's record shows the file's texts again; a copy never shares the snapshot.
  AuthServiceConfig file;
  file.WarningInfoEn = "other-en";
  rec.CopyFrom(file);
  EXPECT_EQ(rec.GetWarningTexts()->En, "other-en");
  // The clone is taken before the next SetWarningTexts, so it must still show "other-en"
  // afterwards.
  auto clone = rec.Clone();
  rec.SetWarningTexts("en-x", "ch-x");
  EXPECT_EQ(static_cast<AuthServiceConfig&>(*clone).GetWarningTexts()->En, "other-en");

  // Readers and a writer at once: every snapshot read is a pair that was set together.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto t = rec.GetWarningTexts();
      // Dropping the two-letter prefix leaves the part both texts share: "en7" and "ch7" both give
      // "7". The pair "en-x" and "ch-x" set above fits too, so the reader may start before the
      // first write.
      ASSERT_EQ(t->En.substr(2), t->Ch.substr(2));
    }
  });
  for (int n = 0; n < 2000; ++n) rec.SetWarningTexts("en" + std::to_string(n), "ch" + std::to_string(n));
  stop = true;
  reader.join();
}

TEST(AuthServiceConfig, ProcessRecordAndBannerRecord) {
  EXPECT_EQ(&ProcessAuthServiceConfig(), &ProcessAuthServiceConfig());
  // Holds only while nothing in the process has called SetBannerConfig yet, since the pointer
  // outlives a single test.
  EXPECT_EQ(BannerConfig(), nullptr);
  SetBannerConfig(&ProcessAuthServiceConfig());
  EXPECT_EQ(BannerConfig(), &ProcessAuthServiceConfig());
}

}  // namespace
