/*
 * Relays NETCONF requests from a JSON input to the device and writes each reply into the response
 * as one member. Init compiles the expression tables and stores them as one snapshot, which the
 * access checks load later. Process runs in a fixed order: parse the input, check the list, read
 * the session's virtual system, then take the requests one by one. Access is checked inside that
 * loop, so a refusal of the second request comes after the first was already sent.
 */
#include "service/wrpc/netconf/netconf.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>

#include "common/fex/fex.h"
#include "common/rpc/fetch.h"
#include "common/rpc/output.h"
#include "common/rt/json_writer.h"
#include "common/rt/snapshot.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "common/tolvutils/xml.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/anomaly.h"

namespace service::wrpc::netconf {

namespace logs = ziv::core::logs;
namespace json = boost::json;
namespace fex = common::fex;
using ziv::core::utils::AnomalyStatics;

namespace {

constexpr std::string_view kEndMarker = "]]>]]>";
constexpr const char* kStat = "NETCONF";

// xpath and indexes are parallel: indexes[i] is the capturing group of xpath[i] that holds the
// name. Init stores tables only when both have the same length and no index is negative, and
// getVsysNames relies on that.
struct Tables {
  std::vector<std::shared_ptr<const RE2>> yang;
  std::vector<std::shared_ptr<const RE2>> xpath;
  std::vector<int> indexes;
};
common::rt::Snapshot<Tables>& tables() {
  // Not deleted, so the reference stays valid while other static objects are destroyed at exit.
  static auto* t = new common::rt::Snapshot<Tables>;
  return *t;
}

const Error& ErrInvalidParams() {
  static const Error e("invalid params");
  return e;
}

// Stops at the first pattern that does not compile and leaves the earlier ones in out, so the
// caller must drop out on an error.
Error compRegexp(const std::vector<std::string>& patterns, std::vector<std::shared_ptr<const RE2>>& out) {
  out.clear();
  for (const auto& p : patterns) {
    RE2::Options opt;
    opt.set_log_errors(false);
    auto re = std::make_shared<const RE2>(p, opt);
    if (!re->ok()) {
      logs::Error("regexp yang/xpath compile error");
      return Error(re->error());
    }
    out.push_back(std::move(re));
  }
  return {};
}

// Requires loginStatus 1. On an error out may be half filled: a missing vsysName leaves vsysID
// already set.
Error getVsysInfo(Transaction* t, vsysInfo& out) {
  if (!t || !t->GetSession()) {
    logs::Error("[netconf]session is nil");
    logs::Error("[netconf]failure to get vsys");
    return Error("session is nil");
  }
  int status = 0;
  if (common::tolvutils::GetValFromCtx(t, "loginStatus", &status) || status != 1) {
    logs::Error("[netconf]failure to get vsys");
    return Error("session is not logged in");
  }
  if (common::tolvutils::GetValFromCtx(t, "vsysID", &out.vsysID)) {
    logs::Error("[netconf]failure to get vsys");
    return Error("get vsysID from session failed");
  }
  if (common::tolvutils::GetValFromCtx(t, "vsysName", &out.vsysName)) {
    logs::Error("[netconf]failure to get vsys");
    return Error("get vsysName from session failed");
  }
  return {};
}

// Sends one request on a pooled channel; the channel writes the reply into the response as one JSON
// string. Notices of the channel layer are failures here.
Error procByFex(Transaction* t, const NFInputModel& m) {
  std::string xml = m.Xml;
  // check allows the marker only at the end, so this test is enough to send exactly one.
  if (!xml.ends_with(kEndMarker)) xml += kEndMarker;
  fex::ConnOption opt;
  opt.Ctx = t;
  int vpn = 0;
  if (!common::tolvutils::GetValFromCtx(t, "vpnID", &vpn)) opt.VpnId = static_cast<uint32_t>(vpn);
  opt.Chunked = true;
  opt.ChunkedLimit = kChunkedLimit;
  fex::Value answer;
  Error err = fex::Send({fex::NetConf, std::move(xml), {}, &opt}, answer);
  // These two texts arrive as an answer without an error; unless turned into errors, Process would
  // go on as if the device had replied.
  if (!err && answer.IsText("timeout")) err = fex::ErrRecvTimeout();
  if (!err && answer.IsText("close")) err = fex::ErrConnClosed();
  if (err) {
    logs::Error("[netconf]failure to send, funcName=%s, err=%s", m.FuncName, err);
    AnomalyStatics(kStat, 2);
    common::rpc::OmSysLogFail(t, m.FuncName);
  }
  return err;
}

}  // namespace

Error Init(const NFConfig& conf) {
  // Filled locally first, so a table error leaves the tables of an earlier Init in use.
  Tables tb;
  if (auto err = compRegexp(conf.YangWhiteList, tb.yang)) {
    logs::Error("compRegexp yang err=%s", err);
    return err;
  }
  if (auto err = compRegexp(conf.XPathList, tb.xpath)) {
    logs::Error("compRegexp xpath err=%s", err);
    return err;
  }
  bool negative = false;
  for (const auto& s : conf.XPathVsysIndexes) {
    int64_t v = 0;
    // A skipped entry shortens the list, and the count comparison below then refuses the whole
    // configuration; 4294967296 is dropped like a word.
    if (!common::rt::ParseInt(s, v) || v > INT32_MAX) continue;
    negative = negative || v < 0;
    tb.indexes.push_back(static_cast<int>(v));
  }
  if (negative || tb.xpath.size() != tb.indexes.size()) {
    logs::Error("xpath index err, xpath len=%d, index len=%d", tb.xpath.size(), tb.indexes.size());
    return Error("xpath index err");
  }
  tables().Store(std::move(tb));
  if (auto err = fex::InitByDefault(fex::NetConf)) {
    // Only an Errno with code 7000 lets Init go on. Another error is returned although the new
    // tables are already stored.
    const fex::Errno* n = fex::AsErrno(err);
    if (!n || n->ErrorCode != "7000") return err;
    logs::Debug("[netconf]%s", n->ErrorMsg);
  }
  return {};
}

Error buildInputModels(std::string_view input, std::vector<NFInputModel>& out) {
  out.clear();
  input = common::rt::TrimSpace(input);
  boost::system::error_code ec;
  json::value v = json::parse(input, ec);
  const bool list = input.starts_with("[");
  // Texts such as 5 or null are valid JSON, so the kind is tested as well.
  if (!ec && (list ? !v.is_array() : !v.is_object())) ec = json::make_error_code(json::error::syntax);
  auto one = [&](const json::value& e) {
    if (!e.is_object()) return false;
    NFInputModel m;
    for (auto [field, key] : {std::pair{&m.FuncName, "funcName"}, std::pair{&m.Xml, "xmlRequest"}}) {
      const json::value* f = e.as_object().if_contains(key);
      // An absent or null member stays empty here and is refused by check; a member of another
      // type fails the whole input.
      if (!f || f->is_null()) continue;
      if (!f->is_string()) return false;
      *field = f->as_string();
    }
    out.push_back(std::move(m));
    return true;
  };
  bool ok = !ec;
  if (ok && list) {
    for (const auto& e : v.as_array()) ok = ok && one(e);
  } else if (ok) {
    ok = one(v);
  }
  if (!ok) {
    out.clear();
    AnomalyStatics(kStat, 1);
    return Error("json unmarshal error: the input is not a netconf request or a list of them");
  }
  return {};
}

Error check(Transaction* t, const std::vector<NFInputModel>& list) {
  if (list.size() > kMaxFuncSize) {
    logs::Error("[netconf]over func size limit");
    AnomalyStatics(kStat, 1);
    return ErrInvalidParams();
  }
  for (const auto& m : list) {
    // The first marker must also end the text. In <x/>]]>]]> it is found at 4, and 4 + 6 is the
    // length 10; with the marker doubled the length is 16 and the request is refused.
    const size_t marker = m.Xml.find(kEndMarker);
    const bool markerInside = marker != std::string::npos && marker + kEndMarker.size() != m.Xml.size();
    if (m.FuncName.empty() || m.Xml.empty() || markerInside || m.Xml.find('\0') != std::string::npos) {
      logs::Error("[netconf]failure to check");
      common::rpc::OmSysLogFail(t, m.FuncName);
      AnomalyStatics(kStat, 1);
      return ErrInvalidParams();
    }
  }
  return {};
}

Error checkOperaPermission(std::string_view xml) {
  if (xml.ends_with(kEndMarker)) xml.remove_suffix(kEndMarker.size());
  std::vector<std::pair<size_t, std::string>> starts;
  if (auto err = common::tolvutils::XmlStartTags(xml, &starts)) {
    logs::Error("parsing netconf xml failed");
    return err;
  }
  static const Error denied("operation without permission");
  size_t roots = 0, children = 0;
  std::string op;
  for (const auto& [depth, name] : starts) {
    if (depth == 0) ++roots;
    if (depth == 1) {
      ++children;
      op = name;
    }
  }
  if (roots != 1 || children != 1 || (op != "get" && op != "get-config" && op != "action")) return denied;
  return {};
}

std::string replaceEntities(std::string name) {
  static const std::pair<std::string_view, std::string_view> kReplace[] = {
      {"&lt;", "<"},    {"&gt;", ">"},    {"&amp;", "&"},  {"&quot;", "\""}, {"&#39;", "'"},
      {"&#47;", "/"},   {"&nbsp;", " "},  {"&#40;", "("},  {"&#41;", ")"},
  };
  // Each pair runs over the whole name in table order, and later pairs see the results of earlier
  // ones. &lt; comes before &amp;, so &amp;lt; ends as &lt;.
  for (const auto& [from, to] : kReplace) name = common::rt::ReplaceAll(name, from, to);
  return name;
}

std::vector<std::string> getVsysNames(std::string_view xml) {
  auto tb = tables().Load();
  std::vector<std::string> names;
  for (size_t i = 0; i < tb->xpath.size(); ++i) {
    const RE2& re = *tb->xpath[i];
    const int index = tb->indexes[i];
    // RE2 leaves group 0, the whole match, out of this count, so index may equal it.
    if (index > re.NumberOfCapturingGroups()) {
      logs::Debug("unexpected xpath len=%d, index=%d", re.NumberOfCapturingGroups() + 1, index);
      continue;
    }
    std::vector<re2::StringPiece> groups(static_cast<size_t>(index) + 1);
    size_t pos = 0;
    while (pos <= xml.size() &&
           re.Match(xml, pos, xml.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      const re2::StringPiece whole = groups[0];
      const re2::StringPiece g = groups[static_cast<size_t>(index)];
      // A group that took no part in the match has null data and gives no name; one that matched
      // empty text gives an empty name.
      if (g.data()) names.push_back(replaceEntities(std::string(g.data(), g.size())));
      const size_t end = static_cast<size_t>(whole.data() - xml.data()) + whole.size();
      // An empty match would be found again at the same place, so the search moves one further:
      // after an empty match at 7 it resumes at 8.
      pos = whole.empty() ? end + 1 : end;
    }
  }
  return names;
}

bool searchWhiteList(std::string_view xml) {
  auto tb = tables().Load();
  // The patterns are not lowered, so a capital letter in one cannot match unless the pattern
  // itself ignores case.
  const std::string l = common::rt::ToLower(xml);
  return std::any_of(tb->yang.begin(), tb->yang.end(), [&](const auto& re) { return RE2::PartialMatch(l, *re); });
}

Error checkNfSchema(const vsysInfo& vsys, std::string_view xml) {
  if (vsys.vsysID == 0) return {};
  if (auto err = checkOperaPermission(xml)) return err;
  const std::vector<std::string> names = getVsysNames(xml);
  if (!names.empty()) {
    for (const auto& n : names) {
      // One foreign name refuses the request, even next to the session's own. When names are
      // found, the white list is not consulted.
      if (n != vsys.vsysName) return Error("vsys name verification failed");
    }
    return {};
  }
  if (!searchWhiteList(xml)) return Error("check yang whitelist fail");
  return {};
}

Error Process(Transaction* t, std::string_view input, bool* wrote) {
  if (wrote) *wrote = false;
  std::vector<NFInputModel> list;
  if (auto err = buildInputModels(input, list)) return err;
  if (auto err = check(t, list)) return err;
  // Returns before the session is read, so an empty list succeeds without a login.
  if (list.empty()) return {};
  vsysInfo vsys;
  if (auto err = getVsysInfo(t, vsys)) return err;
  for (size_t i = 0; i < list.size(); ++i) {
    const NFInputModel& m = list[i];
    if (auto err = checkNfSchema(vsys, m.Xml)) {
      logs::Error("[netconf]check schema mount err=%s", err);
      return err;
    }
    std::string head;
    common::rt::AppendJsonString(head, m.FuncName);
    head += ':';
    if (auto err = common::rpc::WriteCache(t, head)) return err;
    // Set once the key is written, so it is true even when the send below fails.
    if (wrote) *wrote = true;
    logs::Debug("[netconf]begin to send, funcName=%s", m.FuncName);
    if (auto err = procByFex(t, m)) return err;
    if (i + 1 < list.size()) {
      if (auto err = common::rpc::WriteAndFlush(t, ",")) return err;
    }
  }
  return {};
}

}  // namespace service::wrpc::netconf
