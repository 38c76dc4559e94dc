#pragma once
#include "ziv/application.h"

namespace module {

class ModService final : public ziv::BaseService {
 public:
  ModService() : BaseService("ModService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord*, ziv::Application&) override { return {}; }
};

}  // namespace module
