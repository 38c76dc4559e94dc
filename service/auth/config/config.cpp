/*
 * Holds the process-wide record and the banner pointer, and publishes both banner texts as one
 * immutable snapshot, so a reader never gets a new text paired with an old one.
 */
#include "service/auth/config/config.h"

namespace service::auth::config {

namespace {
std::atomic<AuthServiceConfig*> g_bannerConfig{nullptr};
}

std::shared_ptr<const WarningTexts> AuthServiceConfig::GetWarningTexts() const {
  auto cur = warningTexts_.p.load();
  if (cur) return cur;
  // First reading: publish the file's texts, unless the master got there first.
  auto made = std::make_shared<const WarningTexts>(WarningTexts{WarningInfoEn, WarningInfoCh});
  // On failure the exchange loads the snapshot that won into cur, which is then returned.
  if (warningTexts_.p.compare_exchange_strong(cur, made)) return made;
  return cur;
}

void AuthServiceConfig::SetWarningTexts(std::string en, std::string ch) {
  // Readers holding the earlier snapshot keep its texts until they drop it.
  warningTexts_.p.store(std::make_shared<const WarningTexts>(WarningTexts{std::move(en), std::move(ch)}));
}

AuthServiceConfig& ProcessAuthServiceConfig() {
  static auto* r = new AuthServiceConfig;
  return *r;
}

AuthServiceConfig* BannerConfig() { return g_bannerConfig.load(); }
void SetBannerConfig(AuthServiceConfig* c) { g_bannerConfig.store(c); }

}  // namespace service::auth::config
