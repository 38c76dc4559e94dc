// The request form of the web command line: reading the fields into the request record (placeholders,
// view templates) and the checks with their messages.
#include <string_view>
#include <unordered_map>

#include "common/rt/text.h"
#include "common/tolvutils/convert.h"
#include "common/tolvutils/ctx_values.h"
#include "common/vsys/vsys.h"
#include "service/wcli/wcli.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"

namespace service::wcli {

namespace logs = ziv::core::logs;
namespace tu = common::tolvutils;

namespace {

// Built on the first call and shared afterwards; callers that return it by value hand out a copy.
const Error& ErrCountNotNumber() {
  static const Error e("The '_count' filed of the request param is not a number");
  return e;
}
const Error& ErrCountExceeds() {
  static const Error e("The '_count' filed exceeds max number");
  return e;
}

// The first value of each form field (the body's fields before the query's), looked up without a
// scan per field: a batch may name thousands of fields.
class FormFields {
 public:
  // Without a transaction or an HTTP request the map stays empty, and each lookup then gives an
  // empty string.
  explicit FormFields(Transaction* t) {
    if (!t || !t->Input.HttpRequest) return;
    (void)t->GetForm("_count");  // parses the form once
    const auto& f = t->Input.HttpRequest->Form;
    first_.reserve(f.Size());
    // try_emplace leaves an existing entry alone, so _cmd0=a&_cmd0=b yields "a". The map holds
    // views, not copies: the form must stay alive and unchanged while this object is in use.
    for (size_t i = 0; i < f.Size(); ++i) first_.try_emplace(f.NameAt(i), f.ValueAt(i));
  }
  // An absent field and one posted empty both come back as "", so callers cannot tell them apart.
  std::string Get(std::string_view name) const {
    auto it = first_.find(name);
    return it == first_.end() ? std::string() : std::string(it->second);
  }
  // Builds the name in a buffer kept between calls, which saves an allocation per lookup: prefix
  // "_cmd" and 12 look up "_cmd12". Because of that buffer one object must stay within one thread,
  // although the method is const.
  std::string Get(std::string_view prefix, size_t i) const {
    name_.assign(prefix);
    name_ += std::to_string(i);
    return Get(name_);
  }

 private:
  std::unordered_map<std::string_view, std::string_view> first_;
  mutable std::string name_;
};

// A decimal integer with an optional sign, as the form's numbers are read; the reason otherwise.
bool parseNumber(const std::string& s, int64_t& v, std::string& why) {
  if (common::rt::ParseInt(s, v)) return true;
  // From here on only the reason is worked out. Nothing but digits after the sign means the number
  // was too large, as in 99999999999999999999; "12a" or a lone sign is a syntax error.
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  why = "strconv.Atoi: parsing \"" + s + "\": " + (allDigits ? "value out of range" : "invalid syntax");
  return false;
}

// The lookup returns an error that is true on failure; the negation makes true mean that the name
// exists and id is filled.
bool lookUpVsys(const std::string& name, uint16_t& id) { return !common::vsys::GetVsysIdByVsysName(name, id); }

// The commands of the form (transReqCmdData).
Error transReqCmdData(Transaction* t, const ReplaceCmdMap& rules, const FormFields& form, wcliRequestData& req) {
  std::string inherited;
  uint64_t total = 0;
  for (uint32_t i = 0; i < req.cmdCount; ++i) {
    std::string cmd = form.Get("_cmd", i);
    // A text of blanks alone gives npos and is erased whole. Stripping comes before the
    // replacement because the rules compare their keys with the very start of the command.
    const size_t first = cmd.find_first_not_of(' ');
    cmd.erase(0, first == std::string::npos ? cmd.size() : first);
    cmd = replacePlaceholder(t, rules, std::move(cmd));
    // A gap does not end the batch: with _count=3 and only _cmd0 and _cmd2 posted, both are kept,
    // and the inherited view passes over the gap.
    if (cmd.empty()) continue;
    // The limit counts lines, not fields: "a\nb" counts as 2, and a command with 2499 newlines
    // uses up all 2500. Counting follows the replacement, so lines brought in by login data are
    // included.
    uint64_t ends = 0;
    for (char c : cmd) ends += c == '\n';
    if (ends >= kMaxCmdCount) return ErrCountExceeds();
    total += ends + 1;
    if (total > kMaxCmdCount) {
      logs::Warn("cmd count 1=%d,count total =%d", ends, total);
      return ErrCountExceeds();
    }
    wcliRequestCmdData d;
    d.cmd = std::move(cmd);
    const std::string view = form.Get("_view", i);
    d.viewTpl = form.Get("_viewtpl", i);
    // A command with neither field stays in the view of the last kept command: with _view0=aaa and
    // nothing for _cmd1, both get "system-view?AAA". A view that names no template is used as
    // posted.
    if (view.empty() && d.viewTpl.empty()) {
      d.view = inherited;
    } else {
      auto tpl = viewTemplates().find(view);
      d.view = tpl != viewTemplates().end() ? tpl->second : view;
    }
    inherited = d.view;
    d.vsysName = form.Get("_vsys", i);
    d.exceptionErr = form.Get("_excepterr", i);
    if (!d.exceptionErr.empty()) req.includeExceptionErr = true;
    // The closing underscore keeps the names apart: without it, answer 10 of command 1 and answer
    // 0 of command 11 would both be "_confirm110".
    const std::string confirmPrefix = "_confirm" + std::to_string(i) + "_";
    for (size_t j = 0;; ++j) {
      std::string answer = form.Get(confirmPrefix, j);
      // The first missing or empty answer ends the list, so _confirm0_2 is not read when
      // _confirm0_1 is absent.
      if (answer.empty()) break;
      d.confirmInfo.push_back(std::move(answer));
    }
    req.cmdDataList.push_back(std::move(d));
  }
  // The posted count may be overwritten only now, since it bounds the loop above.
  req.cmdCount = static_cast<uint32_t>(req.cmdDataList.size());
  return {};
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// The map is allocated once and never freed, so references and iterators into it stay valid until
// the process ends, static destruction included.
const std::map<std::string, std::string, std::less<>>& viewTemplates() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"aaa", "system-view?AAA"},
      {"diagnose", "system-view?diagnose"},
      {"security-policy", "system-view?security-policy"},
  };
  return *m;
}

// Matching rules are applied in turn, each to the result of the one before. A key is a plain
// prefix, not a word: "local-user" also matches "local-user-x".
std::string replacePlaceholder(Transaction* t, const ReplaceCmdMap& rules, std::string cmd) {
  for (const auto& [key, value] : rules) {
    if (!std::string_view(cmd).starts_with(key) || !value.is_string()) continue;
    // Command lines carry passwords: the command itself is never logged.
    logs::Debug("[webcli]replace cmd=%s, key=%s", "******", key);
    if (value.as_string() != "session") continue;
    std::string whole, name, found;
    // If the extraction or the lookup fails, the command stays as it is and the later rules are
    // still tried.
    if (!tu::UnWrapperPlaceholder(cmd, whole, name) || !tu::GetLoginExtendData(t, name, found)) continue;
    cmd = common::rt::ReplaceAll(cmd, whole, found);
  }
  return cmd;
}

// The commands come last because their loop needs the accepted count. A failure returns at once,
// with the fields read before it already stored.
Error transReqParamToObject(Transaction* t, const ReplaceCmdMap& rules, wcliRequestData& req) {
  const FormFields form(t);
  int64_t v = 0;
  std::string why;
  const std::string count = form.Get("_count");
  if (!parseNumber(count, v, why)) {
    logs::Warn("[webcli]parse '_count' err, _count=%s, err=%s", count, why);
    return ErrCountNotNumber();
  }
  // 2500 passes and 2501 is refused; 0 passes too and gives a request without commands.
  if (static_cast<uint32_t>(v) > kMaxCmdCount) {
    logs::Warn("[webcli] CMD exceeds max count, _count=%d, max=%d", v, kMaxCmdCount);
    return ErrCountExceeds();
  }
  req.cmdCount = static_cast<uint32_t>(v);
  const std::string lang = form.Get("_lang");
  if (!parseNumber(lang, v, why)) {
    logs::Warn("[webcli]parse '_lang' err, _lang=%s, err=%s", lang, why);
    return Error("The '_lang' filed of the request param is not a number");
  }
  req.language = static_cast<uint32_t>(v);
  req.vsysName = form.Get("_vsys");
  // An omitted name means "public" only where virtual systems are disabled; otherwise the empty
  // name goes to the lookup unchanged.
  if (req.vsysName.empty() && !tu::CheckVsysEnable()) req.vsysName = "public";
  uint16_t id = 0;
  // The id is dropped, as only the name's existence matters here; wcliValidateReqParam looks it up
  // again to compare it with the session's.
  if (auto err = common::vsys::GetVsysIdByVsysName(req.vsysName, id)) {
    logs::Warn("[webcli]getVsysIdBysVsysName error, vsysName=%s, error=%s", req.vsysName, err);
    return Error("Get vsysId by vsysName error");
  }
  return transReqCmdData(t, rules, form, req);
}

// Gathers messages instead of stopping at the first, so one reply can show several problems.
// isRootUserAndHasVsysAuth must be set before the call.
Error wcliValidateReqParam(Transaction* t, const wcliRequestData& req) {
  std::string msg;
  const std::string lang = tu::GetLangFromCtx(t);
  if (!((lang == "zh_CN" && req.language == 1) || (lang == "en" && req.language == 0)))
    msg += "The value of the request parameter field Lang is illegal!\r\n";
  uint32_t vsysID = 0;
  if (auto err = tu::GetValFromCtx(t, "vsysID", &vsysID)) return err;
  const uint16_t own = static_cast<uint16_t>(vsysID);
  // Shared by the lookups below; it is compared with own only after a successful lookup, so no
  // stale value counts.
  uint16_t id = 0;
  // The request's virtual system.
  if (req.vsysName.empty()) msg += "The value of the request parameter field vsys is empty!\r\n";
  else if (!lookUpVsys(req.vsysName, id)) msg += "The value of the request parameter field vsys is not exist!\r\n";
  else if (!req.isRootUserAndHasVsysAuth && id != own) msg += "The value of the request parameter field vsys is illegal!\r\n";
  // The commands' virtual systems, up to the first offending one.
  for (const auto& c : req.cmdDataList) {
    // Such a command runs in the request's virtual system, which was checked above.
    if (c.vsysName.empty()) continue;
    if (!lookUpVsys(c.vsysName, id)) {
      msg += "The value of the request parameter field cmd vsys is not exist! and cmd is:" + c.cmd + "\r\n";
      break;
    }
    if (!req.isRootUserAndHasVsysAuth && id != own) {
      msg += "The value of the request parameter field vsys is illegal! and cmd is:" + c.cmd + "\r\n";
      break;
    }
  }
  // "display this" in any abbreviation: two words split at single blanks, "d..." and "th...".
  for (const auto& c : req.cmdDataList) {
    // For "dis th" sp is 3 and no second blank follows, so the prefixes "d" and "th" are compared
    // and the command is refused; "dis th x" is passed over.
    const size_t sp = c.cmd.find(' ');
    if (sp == std::string::npos || c.cmd.find(' ', sp + 1) != std::string::npos) continue;
    if (std::string_view(c.cmd).starts_with("d") && std::string_view(c.cmd).substr(sp + 1).starts_with("th")) {
      msg += "The value of the request parameter field cmd is not support dis this!";
      break;
    }
  }
  for (const auto& c : req.cmdDataList) {
    if (c.view == "hidecmd") msg += "The value of the request parameter field view is not support hidecmd! and cmd is:" + c.cmd + "\r\n";
    else if (c.viewTpl == "hidecmd")
      msg += "The value of the request parameter field viewtpl is not support hidecmd! and cmd is:" + c.cmd + "\r\n";
    const std::string& vsys = c.vsysName.empty() ? req.vsysName : c.vsysName;
    if (c.view == "diagnose" && vsys != "public")
      msg += "The value of the request parameter field view is diagnose ,and it must be in public system! and cmd is:" +
             c.cmd + "\r\n";
  }
  // A NUL byte would end the request text on the channel there and drop the rest of the script.
  bool nul = hasNul(req.vsysName);
  // One NUL anywhere is enough, and it adds a single message however many there are.
  for (const auto& c : req.cmdDataList) {
    nul = nul || hasNul(c.cmd) || hasNul(c.view) || hasNul(c.vsysName);
    for (const auto& a : c.confirmInfo) nul = nul || hasNul(a);
  }
  if (nul) msg += "The value of the request parameter field cmd is illegal!\r\n";
  if (!msg.empty()) return Error(msg);
  return {};
}

Error wcliParseAndValidateReqParam(Transaction* t, const ReplaceCmdMap& rules, wcliRequestData& req) {
  if (auto err = transReqParamToObject(t, rules, req)) return err;
  std::string vsysName;
  // Taken from the session, not from the form, and before the checks that depend on it. A failed
  // read gives false, which limits the request to the session's own virtual system.
  req.isRootUserAndHasVsysAuth = !tu::GetValFromCtx(t, "vsysName", &vsysName) && vsysName == "public";
  return wcliValidateReqParam(t, req);
}

}  // namespace service::wcli
