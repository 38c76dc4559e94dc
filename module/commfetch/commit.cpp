/*
 * Turns the heartbeat's form into the JSON request of "engineconfigcommit", posts it and hands the
 * answer back as the heartbeat's commit state.
 */
#include <cstdint>
#include <string>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "module/commfetch/commfetch.h"
#include "service/wrpc/wrpc.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"

namespace module::commfetch {

namespace logs = ziv::core::logs;

common::rt::Error GetEngineConfigCommit(Transaction& t, std::string& json) {
  // Cleared first, so a caller that gets the error does not keep an earlier text.
  json.clear();
  const std::string languageText = t.GetForm("language");
  int64_t language = 0;
  if (!common::rt::ParseInt(languageText, language)) {
    common::rt::Error err("strconv.Atoi: parsing \"" + languageText + "\": invalid syntax");
    logs::Error("get language from req failed, err=%s", err);
    return err;
  }
  std::string body;
  common::rt::JsonWriter w(body);
  // The language goes out as a number but the flags as the texts "true" and "false". Any
  // commitFlag other than exactly "true", a missing one included, is sent as "false".
  w.BeginObject()
      .Key("language").Int(language)
      .Key("funcName").String("engineconfigcommit")
      .Key("vsys").String(t.GetForm("vsys"))
      .Key("commitFlag").String(t.GetForm("commitFlag") == "true" ? "true" : "false")
      .Key("IsAuditUser").String("false")
      .EndObject();
  std::string answer = service::wrpc::postCommon(&t, "engineconfigcommit", body);
  // The comparison includes the quotes, because the reply is itself a JSON string.
  json = answer == "\"no server found\"" ? "{}" : std::move(answer);
  return {};
}

}  // namespace module::commfetch
