/*
 * Sets a policy held by the router module, not by one Router object, and returns nullopt, so no
 * answer is sent.
 */
#include "mgmt/wcfg/worker/cfg/no_exist_url.h"

#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgNoExistUrlPolicy(std::string_view payload, std::string_view) {
  ziv::core::logs::Debug("[wcfg] WcfgNoExistUrlPolicy :%s", payload);
  ziv::core::SetNoExistUrlPolicy(payload == "1");
  return std::nullopt;
}

}  // namespace mgmt::wcfg::worker::cfg
