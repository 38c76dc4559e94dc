#include "ziv/core/config/config.h"

namespace ziv::core::config {

Configuration& ProcessConfig() {
  static auto* c = new Configuration;
  return *c;
}

}  // namespace ziv::core::config
