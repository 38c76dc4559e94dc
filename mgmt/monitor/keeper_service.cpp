/*
 * Start ignores both arguments and returns a default-constructed ziv::Error.
 */
#include "mgmt/monitor/keeper_service.h"

namespace mgmt::monitor {

ziv::Error KeeperService::Start(ziv::core::config::ConfigRecord*, ziv::Application&) { return {}; }

}  // namespace mgmt::monitor
