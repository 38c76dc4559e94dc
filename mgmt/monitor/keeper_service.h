/*
 * Declares a final BaseService that hands its name to the base and overrides Start.
 */
#pragma once
#include "ziv/application.h"

namespace mgmt::monitor {

class KeeperService final : public ziv::BaseService {
 public:
  KeeperService() : BaseService("KeeperService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord*, ziv::Application&) override;
};

}  // namespace mgmt::monitor
