/*
 * Finds the virtual system of the session, reads its password rule through the C glue and writes
 * it as JSON.
 */
#include "module/commfetch/pwd_rule.h"

#include <cstdint>

#include "common/qodb/qodb.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/ctx_values.h"
#include "module/commfetch/pwd_rule_glue.h"
#include "ziv/core/logs/logs.h"

namespace module::commfetch {

namespace logs = ziv::core::logs;

std::string GetUserPwdRule(ziv::core::context::Transaction* t, const std::string&) {
  uint32_t vsys = 0;
  if (common::tolvutils::GetValFromCtx(t, "vsysID", &vsys)) {
    logs::Warn("[pwd_rule]failure to get vsysId, use public rule");
    // Set again because the failed look-up was given this variable; 0 selects the public rule.
    vsys = 0;
  }
  // Has to come before the glue call, which reads the database.
  common::qodb::InitQodb();
  uint8_t minLen = 0, complexCheck = 0, similarCheck = 0;
  // A virtual system without a row ends here too: the answer is "{}", with no second try at the
  // public rule.
  if (cfg_get_user_pwd_rule(vsys, &minLen, &complexCheck, &similarCheck) != 0) {
    logs::Error("[pwd_rule]failure to get pwd rule from db");
    return "{}";
  }
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject()
      .Key("similar_check").Int(similarCheck)
      .Key("complex_type").Int(complexCheck)
      .Key("min_pwd_len").Int(minLen)
      .EndObject();
  return out;
}

}  // namespace module::commfetch
