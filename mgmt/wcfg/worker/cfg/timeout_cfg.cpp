#include "mgmt/wcfg/worker/cfg/timeout_cfg.h"

#include <charconv>
#include <cstdint>

#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;

namespace {

// A decimal integer: an optional sign, then digits only, within 64 bits.
bool Atoi(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (mag > limit) return false;
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

Reply WcfgTimeOutCfg(std::string_view payload, std::string_view code) {
  logs::Debug("[wcfg] msgType %s set timeout :%s ", code, payload);
  ziv::Application* app = KeptApplication();
  if (!app) {
    logs::Error("[wcfg] tolv application is nil");
    return std::nullopt;
  }
  int64_t minutes = 0;
  if (!Atoi(payload, minutes)) {
    logs::Error("[wcfg] strconv atoi fail");
    return std::nullopt;
  }
  ApplyLoginTimeOut(*app, minutes);
  return std::nullopt;
}

void ApplyLoginTimeOut(ziv::Application& app, int64_t minutes) {
  // No range check; a product beyond 64 bits wraps instead of being undefined.
  const int64_t seconds = static_cast<int64_t>(static_cast<uint64_t>(minutes) * 60u);
  if (auto m = ziv::core::sessions::ProcessSessionManager()) m->SetSessionLifeTime(1, seconds);
  if (app.Config) app.Config->WebConf.SessionConf.StoreSessionLoginLifeTime(seconds);
}

}  // namespace mgmt::wcfg::worker::cfg
