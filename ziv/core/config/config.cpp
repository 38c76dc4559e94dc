/*
 * Applies a parsed configuration over the built-in defaults, all or nothing. The web section, the
 * service sections and the Active list are first assigned to local copies, and
 * Configuration::AssignConfigFrom commits them only after the last one is accepted. The shared
 * error values, and the conversions from JSON numbers and words, sit here too, so typed reads
 * follow the same rules.
 */
#include "ziv/core/config/config.h"

#include <cmath>
#include <limits>

#include "common/rt/text.h"
#include "ziv/core/config/configer.h"
#include "ziv/core/logs/logs.h"

namespace ziv::core::config {

namespace logs = ziv::core::logs;

// Never deleted, so the reference stays valid for code that runs during static destruction.
Configuration& ProcessConfig() {
  static auto* c = new Configuration;
  return *c;
}

// ---- errors ----

#define WORKER_CONFIG_ERROR(fn, text) \
  const Error& fn() {                 \
    static const Error e(text);       \
    return e;                         \
  }
WORKER_CONFIG_ERROR(ErrNonSupportItem, "non-support config item")
WORKER_CONFIG_ERROR(ErrNonExistentItem, "non-existent config item")
WORKER_CONFIG_ERROR(ErrWrongValue, "wrong config item value")
WORKER_CONFIG_ERROR(ErrNonSupportObject, "non-support config object")
WORKER_CONFIG_ERROR(ErrNonSettableField, "non-settable config object field")
WORKER_CONFIG_ERROR(ErrNonSupportField, "non-support config object field")
#undef WORKER_CONFIG_ERROR

Error About(const Error& base, std::string_view key, std::string_view extra) {
  // Works on a copy, so the shared base error keeps its text: ErrWrongValue with key "On" gives
  // "wrong config item value : On".
  std::string t = base.Text();
  t += " : ";
  t += key;
  t += extra;
  return Error(std::move(t));
}

// ---- conversions ----

namespace {
// The caller must already know that v is a number, since the last branch reads a double without
// testing for it.
double AsDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

}  // namespace

int64_t JsonToInt64(const boost::json::value& v) {
  // Through double precision, as the file's numbers are decoded; a plain cast of an out-of-range
  // double is undefined, so the limits are tested first.
  double d = AsDouble(v);
  if (std::isnan(d)) return 0;
  // INT64_MAX has no exact double and rounds up to 2^63, hence >= against 2^63. So 1e300 gives
  // INT64_MAX, while 443.9 is cut towards zero to 443.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t JsonToUint64(const boost::json::value& v) {
  double d = AsDouble(v);
  // Negative numbers become 0 here, because casting them to an unsigned type would be undefined:
  // -5 gives 0.
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// Only whole words count, and numbers are refused, even 1 and 0. On false, out is left as it was.
bool JsonToBool(const boost::json::value& v, bool& out) {
  if (v.is_bool()) {
    out = v.get_bool();
    return true;
  }
  if (!v.is_string()) return false;
  std::string_view s(v.get_string().data(), v.get_string().size());
  for (const char* w : {"y", "yes", "on", "true"}) {
    if (common::rt::EqualFold(s, w)) {
      out = true;
      return true;
    }
  }
  for (const char* w : {"n", "no", "off", "false"}) {
    if (common::rt::EqualFold(s, w)) {
      out = false;
      return true;
    }
  }
  return false;
}

// ---- records ----

Error ConfigRecord::AssignJson(const boost::json::object& obj) {
  // A record without fields: every key names no field.
  for (const auto& kv : obj) {
    // Returns at the first key, so one unknown key is reported even if there are more; an empty
    // section is accepted.
    logs::Error("ConfigBlock has item not matches the configuration structure.");
    return About(ErrNonSupportItem(), kv.key());
  }
  return {};
}

// Makes a plain ConfigRecord, so a record that carries fields must override both this and CopyFrom
// or its values are lost.
std::unique_ptr<ConfigRecord> ConfigRecord::Clone() const { return std::make_unique<ConfigRecord>(); }

void ConfigRecord::CopyFrom(const ConfigRecord&) {}

// ---- applying the file ----

namespace {

bool assignWebConfig(const Configer& cfg, WebConfig& web) {
  std::shared_ptr<Configer> block;
  if (cfg.ConfigBlock("WebConf", block)) return false;
  if (auto err = AssignConfig(web, block->Data())) {
    logs::Error("[Assign Configuration] assign web server config error:%s", err);
    return false;
  }
  return true;
}

// Assigns each registered service's section onto a copy of its record; copies[name] holds the
// assigned copies.
bool assignServiceConfig(const Configer& cfg, const std::map<std::string, ConfigRecord*>& services,
                         std::map<std::string, std::unique_ptr<ConfigRecord>>& copies) {
  std::shared_ptr<Configer> block;
  if (cfg.ConfigBlock("ServiceConf", block)) {
    logs::Error("[Assign Configuration] ServiceConf Assign Failure");
    return false;
  }
  // Walks the registered names, not the file's members, so a section for an unregistered service
  // is ignored. A registered service without a section keeps its current record.
  for (const auto& [name, rec] : services) {
    std::shared_ptr<Configer> section;
    if (auto err = block->ConfigBlock(name, section)) {
      logs::Warn("[Assign Configuration] %s %s", name, err);
      continue;
    }
    if (!rec) {
      logs::Warn("[Assign Configuration] %s config from Configuration is nil", name);
      continue;
    }
    auto copy = rec->Clone();
    if (auto err = copy->AssignJson(section->Data())) {
      logs::Error("[Assign Configuration] Assign service(%s) config error:%s", name, err);
      return false;
    }
    logs::Debug("[Assign Configuration] Success assign %s", name);
    // Reached only for a non-null record; the commit step relies on that.
    copies[name] = std::move(copy);
  }
  return true;
}

bool assignActiveConfig(const Configer& cfg, std::vector<std::string>& active) {
  if (auto err = cfg.Strings("Active", active)) {
    logs::Error("Assign Active config error:%s", err);
    return false;
  }
  return true;
}

}  // namespace

void Configuration::AssignConfigFrom(const Configer& cfg) {
  // Starts from the current values, so fields the file does not mention keep them.
  WebConfig web = WebConf;
  if (!assignWebConfig(cfg, web)) return;
  std::map<std::string, std::unique_ptr<ConfigRecord>> copies;
  if (!assignServiceConfig(cfg, ServiceConf, copies)) return;
  std::vector<std::string> active;
  if (!assignActiveConfig(cfg, active)) return;
  // Every section was accepted: commit in place, so every holder of WebConf and of a service record
  // sees the file's values.
  WebConf = std::move(web);
  // Each name in copies came from ServiceConf with a non-null record, so the lookup neither
  // inserts an entry nor yields a null pointer.
  for (auto& [name, copy] : copies) ServiceConf[name]->CopyFrom(*copy);
  Active = std::move(active);
}

void Configuration::AssignConfigFile(const std::string& path) {
  std::shared_ptr<Configer> cfg;
  if (auto err = NewConfig(path, cfg)) {
    logs::Error("[Assign Configuration] New Config from %s error:%s", path, err);
    return;
  }
  AssignConfigFrom(*cfg);
}

}  // namespace ziv::core::config
