// The answers of "getPreLoginData" and "getDeviceBasicData" completed with what the worker knows itself:
// the warning banner, languages, branding, the vendor-package flag, the session's user and last failed
// login.
#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <variant>

#include "common/qodb/qodb.h"
#include "common/rt/json_raw.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/ctx_values.h"
#include "mgmt/wcfg/worker/cfg/worker_vars.h"
#include "service/auth/config/config.h"
#include "service/staticfile/staticfile_service.h"
#include "service/wrpc/wrpc.h"
#include "ziv/core/logs/logs.h"

namespace service::wrpc {

namespace logs = ziv::core::logs;
namespace json = boost::json;
using common::tolvutils::GetValFromCtx;

// The product's branding texts.
const Branding& ProductBranding() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const Branding b{
      .copyright = "Copyright (c) 2020-2026 Example Company. All rights reserved.",
      .brandEn = "Example",
      .brandZh = "示例",
      .companyEn = "Example Company",
      .companyZh = "示例公司",
  };
  return b;
}

namespace {

// One member of a record: a text, a boolean, an unsigned 32-bit number or any JSON value (kept as
// its compact text; empty: absent, written as null).
struct AnyJson {
  std::string text;
};
using Value = std::variant<std::string, bool, uint32_t, AnyJson>;
// The alternative that a member holds in its table is its type: parseInto accepts only matching
// JSON for it, and write picks the output form by it. Code that assigns a value must keep that
// alternative.
struct Member {
  const char* key;
  Value value;
};
using Record = std::vector<Member>;

// Returns a reference into the record, which stays valid as long as no member is added or removed.
// The search is linear and compares exact names.
Value& at(Record& r, std::string_view key) {
  for (auto& m : r)
    if (key == m.key) return m.value;
  throw std::logic_error("no member");  // the keys below are all in the tables
}

// Fills the record's members from the text: members matched by exact name, unknown ones dropped,
// null leaves the member as it is. An error text for anything else that does not fit.
std::string parseInto(Record& r, const std::string& text) {
  boost::system::error_code ec;
  // The text is read twice: this parse proves that it is valid JSON and shows its kind, and
  // RawObjectMembers then yields each member's own text, so that an AnyJson member can keep it. An
  // empty return value means success; after an error the record may be partly filled, and the
  // callers discard it.
  json::value v = json::parse(text, ec);
  if (ec) return ec.message();
  std::vector<common::rt::RawMember> raw;
  if (!v.is_object() || !common::rt::RawObjectMembers(text, raw))
    return "json: cannot unmarshal " + std::string(json::to_string(v.kind())) + " into an object";
  // In the text's order: of a repeated name the last one counts.
  for (const auto& rm : raw) {
    Member* m = nullptr;
    for (auto& x : r)
      if (rm.name == x.key) m = &x;
    if (!m) continue;
    // Handled before the null test below, so a null is stored as the text null. The output is the
    // same as for an absent member.
    if (std::holds_alternative<AnyJson>(m->value)) {
      std::string c;
      (void)common::rt::CompactJson(rm.value, c);  // valid: the whole text parsed
      m->value = AnyJson{std::move(c)};
      continue;
    }
    const json::value jv = json::parse(rm.value, ec);
    if (ec) return ec.message();
    if (jv.is_null()) continue;
    auto wrongType = [&] {
      return "json: cannot unmarshal " + std::string(json::to_string(jv.kind())) + " into member " + m->key;
    };
    // The alternative held now decides which JSON kind fits; nothing is converted, so the text "1"
    // is refused for a number and 1 for a boolean.
    if (std::holds_alternative<std::string>(m->value)) {
      if (!jv.is_string()) return wrongType();
      m->value = std::string(jv.as_string());
    } else if (std::holds_alternative<bool>(m->value)) {
      if (!jv.is_bool()) return wrongType();
      m->value = jv.as_bool();
    } else if (jv.is_int64() && jv.as_int64() >= 0 && jv.as_int64() <= std::numeric_limits<uint32_t>::max()) {
      // 4294967295 still fits. 4294967296 and -1 fail both range tests and end as a wrong type,
      // and so does 1.0, which is parsed as a double.
      m->value = static_cast<uint32_t>(jv.as_int64());
    } else if (jv.is_uint64() && jv.as_uint64() <= std::numeric_limits<uint32_t>::max()) {
      m->value = static_cast<uint32_t>(jv.as_uint64());
    } else {
      return wrongType();
    }
  }
  return {};
}

// Writes every member in table order, including those that nobody filled, so the set and order of
// keys do not depend on the input.
std::string write(const Record& r) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject();
  for (const auto& m : r) {
    w.Key(m.key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // A string is written as a JSON string, while an AnyJson text is already JSON and goes
          // out as it is.
          if constexpr (std::is_same_v<T, std::string>) w.String(v);
          else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
          else if constexpr (std::is_same_v<T, uint32_t>) w.Uint(v);
          else if (v.text.empty()) w.Null();
          else w.Raw(v.text);
        },
        m.value);
  }
  w.EndObject();
  return out;
}

// The session value under key into the member, when the session holds one of the member's type.
template <class T>
bool fromSession(Transaction* t, const char* key, Value& member) {
  T v{};
  // An error means that the value could not be read as T; the member then keeps what the device's
  // answer or the table gave it.
  if (GetValFromCtx(t, key, &v)) return false;
  member = std::move(v);
  return true;
}

// Fixes the keys, their order, their types and their defaults. A key that is not listed here is
// dropped from the device's answer, and using it with at throws.
Record preLoginRecord() {
  return {{"logotype", std::string()},       {"charset", std::string()},      {"isAlertOn", false},
          {"alertEn", std::string()},        {"alertZh", std::string()},      {"langfrombrows", std::string()},
          {"copyright", std::string()},      {"companylog", std::string()},   {"companyNameZh", std::string()},
          {"companyNameEn", std::string()},  {"companybrandZh", std::string()}, {"companybrandEn", std::string()},
          {"oem", false},                    {"cerpath", false},              {"isFirstLogin", false},
          {"isStartupOnDemand", false}};
}

// The numbers are written as uint32_t{0} to select that alternative of Value. spaceName is the one
// member that takes any JSON value, and it is written as null when absent.
Record commonRecord() {
  return {{"version", std::string()},   {"diskExist", false},           {"sysname", std::string()},
          {"spaceName", AnyJson{}},     {"logotype", std::string()},    {"charset", std::string()},
          {"isConfigLock", false},      {"isCloud", false},             {"isQv", false},
          {"isRussia", false},          {"language", std::string()},    {"kroyToken", std::string()},
          {"vfwName", std::string()},   {"loginUser", std::string()},   {"isAudit", false},
          {"companylog", std::string()}, {"copyName", std::string()},   {"copyFullName", std::string()},
          {"site", std::string()},      {"copyright", std::string()},   {"mailAddress", std::string()},
          {"oem", false},               {"oemCloudSandboxEnable", false}, {"oemProxyEnable", false},
          {"loginfail", false},         {"loginIp", std::string()},     {"loginFailCount", uint32_t{0}},
          {"loginTime", uint32_t{0}},   {"authenMode", std::string()},  {"UserGroupName", std::string()},
          {"UserLevel", uint32_t{0}}};
}

// Replaces whatever the device sent for these members. Without a banner configuration the warning
// is off and both of its texts are empty.
void wrapperLoginByDefault(Record& r) {
  const auth::config::AuthServiceConfig* cfg = auth::config::BannerConfig();
  if (!cfg) logs::Warn("cfg not init");
  at(r, "isAlertOn") = cfg ? cfg->LoadWarningEnable() : false;
  // Fetched once, so the English and the Chinese text come from the same object.
  auto texts = cfg ? cfg->GetWarningTexts() : nullptr;
  if (!cfg) logs::Warn("cfg not init");
  at(r, "alertEn") = texts ? texts->En : std::string();
  if (!cfg) logs::Warn("cfg not init");
  at(r, "alertZh") = texts ? texts->Ch : std::string();
  const Branding& b = ProductBranding();
  at(r, "copyright") = b.copyright;
  at(r, "companylog") = b.brandEn;
  at(r, "companyNameZh") = b.companyZh;
  at(r, "companyNameEn") = b.companyEn;
  at(r, "companybrandZh") = b.brandZh;
  at(r, "companybrandEn") = b.brandEn;
  at(r, "oem") = staticfile::OemFlag();
  at(r, "cerpath") = false;
  at(r, "isStartupOnDemand") = mgmt::wcfg::worker::cfg::WorkerStrategySetting() == 1;
}

void wrapperLoginByDB(Record& r) {
  common::qodb::InitQodb();
  bool first = false;
  // The outer call runs what GetFirstLoginFlag returns. On an error first is reset, since the call
  // may have changed it, and the answer says false.
  if (common::qodb::GetFirstLoginFlag()(first)) first = false;
  at(r, "isFirstLogin") = first;
}

void wrapperComByCtx(Transaction* t, Record& r) {
  fromSession<std::string>(t, "token", at(r, "kroyToken"));
  fromSession<std::string>(t, "lang", at(r, "language"));
  fromSession<std::string>(t, "userName", at(r, "loginUser"));
  fromSession<std::string>(t, "vsysName", at(r, "vfwName"));
  at(r, "isAudit") = false;
  const Branding& b = ProductBranding();
  // Only zh_CN selects the Chinese names; any other language gets the English ones.
  const bool zh = common::tolvutils::GetLangFromCtx(t) == "zh_CN";
  at(r, "copyName") = zh ? b.brandZh : b.brandEn;
  at(r, "copyFullName") = zh ? b.companyZh : b.companyEn;
  at(r, "oem") = staticfile::OemFlag();
}

void wrapperLastLoginData(Transaction* t, Record& r) {
  uint32_t count = 0;
  if (!GetValFromCtx(t, "LastLoginFailedCount", &count)) {
    at(r, "loginFailCount") = count;
    // Only ever switches the flag on: a count of 3 sets it to true, while a count of 0 leaves the
    // value that the record already had.
    if (count != 0) at(r, "loginfail") = true;
  }
  fromSession<std::string>(t, "LastLoginFailedIp", at(r, "loginIp"));
  fromSession<uint32_t>(t, "LastLoginFailedTime", at(r, "loginTime"));
  fromSession<std::string>(t, "LastAuthMethod", at(r, "authenMode"));
}

// Group and level are read independently, so a failure of one is logged, keeps that member as it
// was and does not stop the other.
void wrapperUG(Transaction* t, Record& r) {
  std::string group;
  if (auto err = GetValFromCtx(t, "userGroupName", &group)) logs::Error("[public fetch]failure to get userGroup err:%s", err);
  else at(r, "UserGroupName") = group;
  uint32_t level = 0;
  if (auto err = GetValFromCtx(t, "userLevel", &level)) logs::Error("[public fetch]failure to get userLevel err:%s", err);
  else at(r, "UserLevel") = level;
}

}  // namespace

// The device's answer is parsed first and the worker's own values are written over it, so the
// worker wins for members that both know. If the answer does not fit the record, it is returned
// unchanged, without a banner or branding.
std::string PreLoginDataCallBack(Transaction* t, const std::string& result) {
  Record r = preLoginRecord();
  if (auto err = parseInto(r, result); !err.empty()) {
    logs::Error("[public fetch]failure to unmarshal json err=%s, original=%s", err, result);
    return result;
  }
  at(r, "langfrombrows") = common::tolvutils::GetLanguageByHead(t);
  wrapperLoginByDefault(r);
  wrapperLoginByDB(r);
  return write(r);
}

// Works like PreLoginDataCallBack on the larger record. The session's values go in after parsing,
// and those missing in the session leave the device's values in place.
std::string CommonDataCallBack(Transaction* t, const std::string& result) {
  Record r = commonRecord();
  if (auto err = parseInto(r, result); !err.empty()) {
    logs::Error("[public fetch]failure to unmarshal json, err=%s, original=%s", err, result);
    return result;
  }
  wrapperComByCtx(t, r);
  wrapperLastLoginData(t, r);
  // These four are always false in the output, even when the device's answer says true.
  at(r, "isConfigLock") = false;
  at(r, "isCloud") = false;
  at(r, "isQv") = false;
  at(r, "isRussia") = false;
  at(r, "copyright") = ProductBranding().copyright;
  wrapperUG(t, r);
  return write(r);
}

}  // namespace service::wrpc
