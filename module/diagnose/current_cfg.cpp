#include "module/diagnose/current_cfg.h"

namespace module::diagnose {

std::string GenerateCurrentCfg(common::rpc::Transaction*, const std::string&) {
  // Not built yet: answers as a failure to pack.
  return R"({"fileName":"","errCode":1,"errExtend":4})";
}

}  // namespace module::diagnose
