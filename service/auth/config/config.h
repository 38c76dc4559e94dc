#pragma once
// The configuration record of "AdminAuthService" (its section of the configuration file's
// "ServiceConf"; every JSON key is a field name, no built-in values). One record exists for the whole
// process, from program load; the service start hands it to the packages that read it.
//
// Run-time changes come only from the master's commands, on the control task, while request tasks
// read. The fields the master changes are read and written only through the accessors below:
//   TotalMaxOnlineNum, DefaultMaxOnlineNum, WarningEnable  atomic loads and stores
//   WarningInfoEn, WarningInfoCh                          one snapshot of both texts (WarningTexts)
// Every other field is written only by the configuration file, before the services start, and read
// directly afterwards.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "ziv/core/config/config.h"

namespace service::auth::config {

// Who may log in (evaluated by the login).
struct LoginPermissionRule {
  bool WhitelistEnable = false;
  std::vector<std::string> LevelWhitelist;
  std::vector<std::string> UgWhitelist;
  bool BlacklistEnable = false;
  std::vector<std::string> LevelBlacklist;
  std::vector<std::string> UgBlacklist;
};
BOOST_DESCRIBE_STRUCT(LoginPermissionRule, (), (WhitelistEnable, LevelWhitelist, UgWhitelist, BlacklistEnable, LevelBlacklist, UgBlacklist))

// The banner texts in force (English, Chinese), replaced together.
struct WarningTexts {
  std::string En;
  std::string Ch;
};

namespace detail {
// The published banner texts. A copy of the record starts without them, so a record committed from
// the configuration file shows the file's texts until the master sets others.
struct WarningTextSlot {
  WarningTextSlot() = default;
  WarningTextSlot(const WarningTextSlot&) {}
  WarningTextSlot& operator=(const WarningTextSlot&) {
    p.store(nullptr);
    return *this;
  }
  mutable std::atomic<std::shared_ptr<const WarningTexts>> p;
};
}  // namespace detail

struct AuthServiceConfig : ziv::core::config::DescribedRecord<AuthServiceConfig> {
  std::string LoginPage;
  std::string RootPage;
  std::string DefaultPage;
  std::string LoginURL;
  std::string CloudPage;
  std::string CloudRedirectPage;
  std::string CloudDefaultPage;
  std::string ModifyPwdPage;
  std::string ModifyPwdReq;
  std::string ChallengeCodePage;
  std::string LogOutPage;
  std::string LogOutURL;
  std::string HeartBeatURL;
  std::string GetRootCAFileURL;
  uint16_t DefaultMaxOnlineNum = 0;  // run time: Load/StoreDefaultMaxOnlineNum
  uint16_t TotalMaxOnlineNum = 0;    // 0: no limit; run time: Load/StoreTotalMaxOnlineNum
  std::vector<std::string> ChallengeURLList;
  std::vector<std::string> FirstLoginURL;
  std::vector<std::string> UnLoginURL;
  std::vector<std::string> CaCertNames;
  std::string ServerCertName;
  std::string WarningInfoEnDefault;
  std::string WarningInfoChDefault;
  std::string WarningInfoEn;  // the file's text; run time: WarningTexts()
  std::string WarningInfoCh;  // the file's text; run time: WarningTexts()
  bool WarningEnable = false;  // run time: Load/StoreWarningEnable
  std::string SubMitInitAccountURL;
  std::string GetPwdRuleURL;
  std::string QZLoginUrl;
  std::string PavolinePage;
  std::string MailDecode;
  std::string MailPortal;
  LoginPermissionRule LoginPermRule;
  std::string MailDecodePage;
  std::string MailClientIp;
  std::string GetMailParamsURL;

  uint16_t LoadTotalMaxOnlineNum() const { return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(TotalMaxOnlineNum)).load(); }
  void StoreTotalMaxOnlineNum(uint16_t v) { std::atomic_ref<uint16_t>(TotalMaxOnlineNum).store(v); }
  uint16_t LoadDefaultMaxOnlineNum() const { return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(DefaultMaxOnlineNum)).load(); }
  void StoreDefaultMaxOnlineNum(uint16_t v) { std::atomic_ref<uint16_t>(DefaultMaxOnlineNum).store(v); }
  bool LoadWarningEnable() const { return std::atomic_ref<bool>(const_cast<bool&>(WarningEnable)).load(); }
  void StoreWarningEnable(bool v) { std::atomic_ref<bool>(WarningEnable).store(v); }
  // The banner texts in force: the file's until SetWarningTexts replaced them.
  std::shared_ptr<const WarningTexts> GetWarningTexts() const;
  void SetWarningTexts(std::string en, std::string ch);

 private:
  detail::WarningTextSlot warningTexts_;
};
BOOST_DESCRIBE_STRUCT(AuthServiceConfig, (), (LoginPage, RootPage, DefaultPage, LoginURL, CloudPage, CloudRedirectPage, CloudDefaultPage, ModifyPwdPage, ModifyPwdReq, ChallengeCodePage, LogOutPage, LogOutURL, HeartBeatURL, GetRootCAFileURL, DefaultMaxOnlineNum, TotalMaxOnlineNum, ChallengeURLList, FirstLoginURL, UnLoginURL, CaCertNames, ServerCertName, WarningInfoEnDefault, WarningInfoChDefault, WarningInfoEn, WarningInfoCh, WarningEnable, SubMitInitAccountURL, GetPwdRuleURL, QZLoginUrl, PavolinePage, MailDecode, MailPortal, LoginPermRule, MailDecodePage, MailClientIp, GetMailParamsURL))

// The process-wide record (exists from program load; registered as the section "AdminAuthService").
AuthServiceConfig& ProcessAuthServiceConfig();

// The record whose warning banner is in force: kept by the service start and by the master's banner
// command; nullptr before either.
AuthServiceConfig* BannerConfig();
void SetBannerConfig(AuthServiceConfig* c);

}  // namespace service::auth::config
