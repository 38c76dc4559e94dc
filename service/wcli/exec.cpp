// Running a web command-line request: the script, whole or grouped sending on a command-line channel,
// the cleaning and cutting of the output, and the reply.
#include <boost/json.hpp>
#include <thread>

#include "common/fex/fex.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "service/wcli/wcli.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"

namespace service::wcli {

namespace logs = ziv::core::logs;
namespace fex = common::fex;
namespace json = boost::json;

namespace {

// The sending context of one request.
struct CliCtx {
  const wcliRequestData& request;
  Transaction* reqTrans;
  bool autoClose;
};

bool isAutoCloseCmd(std::string_view cmd) {
  return cmd == "ftp" || cmd == "cd slave#flash:/" || cmd.starts_with("rsa peer-public-key");
}

void appendReturn(std::string& script) {
  if (!script.ends_with("return\n")) script += "return\n";
}

const Error& ErrParseResponse() {
  static const Error e("failure to parse response");
  return e;
}

// What kind of value an answer was, for logs: answers carry configuration and are never logged.
const char* answerKind(const fex::Value& v) {
  switch (v.kind()) {
    case fex::Value::Kind::kText: return "text";
    case fex::Value::Kind::kBytes: return "bytes";
    case fex::Value::Kind::kError: return "error";
    case fex::Value::Kind::kCli: return "cli";
    default: return "empty";
  }
}

// The command-line answer of an exchange. The channel's notices in place of an answer are its
// time-out and close errors; any other value is no command-line answer.
Error cliAnswer(const fex::Value& answer) {
  if (answer.IsCli()) return {};
  if (answer.IsText("timeout")) return fex::ErrRecvTimeout();
  if (answer.IsText("close")) return fex::ErrConnClosed();
  logs::Error("[webcli]failure to parse response, original=%s", answerKind(answer));
  return ErrParseResponse();
}

// Whole sending on a pooled channel (sendAllCmdWithFex).
Error sendAllCmdWithFex(const CliCtx& ctx, const std::string& script, std::string& reply) {
  uint32_t vsysID = 0;
  Error err = common::tolvutils::GetValFromCtx(ctx.reqTrans, "vsysID", &vsysID);
  fex::Value answer;
  if (!err) {
    fex::ConnOption opt;
    opt.Ctx = ctx.reqTrans;
    opt.VpnId = vsysID;
    opt.AutoClose = ctx.autoClose;
    err = fex::Send({fex::WebCLI, script, {}, &opt}, answer);
    if (err) logs::Error("[webcli]send err=%s", err);
    else err = cliAnswer(answer);
  }
  if (err) {
    logs::Info("[webcli]failure to exec cmd, err=%s", err);
    return err;
  }
  uint64_t code = 1;
  fex::WebCliResponse cli = answer.TakeCli();
  const bool ok = !fex::GetCmdResultCode(cli.CmdResult, code) && code == 0;
  // The answer may be large: it is cleaned, cut and flagged in its own buffer.
  reply = std::move(cli.Display);
  cleanInPlace(reply);
  flagAndCut(reply, ok, ctx.request.cmdDataList.front().cmd);
  return {};
}

// Grouped sending on a channel of the request's own (sendGroupingWithFex).
Error sendGroupingWithFex(const CliCtx& ctx, const std::vector<CmdGrouping>& groups, std::string& reply) {
  uint32_t vsysID = 0;
  if (common::tolvutils::GetValFromCtx(ctx.reqTrans, "vsysID", &vsysID)) return Error("[webcli]failure to get vsysId");
  fex::ConnOption opt;
  opt.Ctx = ctx.reqTrans;
  opt.VpnId = vsysID;
  fex::ConnPtr conn;
  if (auto err = fex::GetConnManual(fex::WebCLI, opt, conn)) return err;
  struct Closing {
    fex::ConnPtr& c;
    ~Closing() { c->CloseConnManual(); }
  } closing{conn};
  std::string output;
  bool failed = false;
  for (const auto& g : groups) {
    if (g.Cmd.empty()) break;
    fex::Value answer;
    Error err = conn->Send(g.Cmd, {}, answer);
    if (err) {
      logs::Error("failure to send cmd, err=%s", err);
      return err;
    }
    if (auto perr = cliAnswer(answer)) return perr;
    uint64_t code = 0;
    if (fex::GetCmdResultCode(answer.Cli().CmdResult, code)) {
      failed = true;
      break;
    }
    std::string out = answer.TakeCli().Display;
    cleanInPlace(out);
    // The groups' outputs together are bounded as one answer is.
    if (output.size() + out.size() + 1 > fex::kMaxCombined) {
      logs::Warn("[webcli]grouped output over the size limit");
      return fex::ErrOverChunkedSize();
    }
    const bool caught = code == 0 || includeExceptionErr(g.ExceptionErr, out);
    const bool ended = !out.empty() && out.back() == '\n';
    // The first output becomes the whole one as it is, without a copy.
    if (output.empty()) output.swap(out);
    else fex::AppendToAnswer(output, out);
    if (!ended) output += '\n';
    if (!caught) {
      failed = true;
      break;
    }
    if (code != 0) logs::Debug("[webcli]catch exception");
    common::rt::WillBlock();
    std::this_thread::sleep_for(common::rt::Millis(200));
  }
  reply = std::move(output);
  flagAndCut(reply, !failed, ctx.request.cmdDataList.front().cmd);
  return {};
}

}  // namespace

void packResponseMsg(Transaction& t, int status, std::string_view body) {
  t.Output.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (status != 200) t.Output.pendingStatus = status;
  if (auto err = t.Output.WriteCompress(body)) logs::Error("response err=%s", err);
}

CmdScript buildCmdScript(const wcliRequestData& req, std::string_view sessionVsysName) {
  CmdScript s;
  std::string& script = s.whole;
  script = "return\n";
  const bool global = req.vsysName != "public" && req.vsysName != sessionVsysName;
  std::string current = global ? std::string() : req.vsysName;
  std::string_view prevView, prevCmd;
  for (size_t k = 0; k < req.cmdDataList.size(); ++k) {
    const wcliRequestCmdData& c = req.cmdDataList[k];
    const std::string& vsys = c.vsysName.empty() && global ? req.vsysName : c.vsysName;
    bool switched = false;
    if (!vsys.empty() && (vsys != current || (vsys != "public" && c.view != prevView))) {
      appendReturn(script);
      script += "system\nswitch vsys " + vsys + "\n";
      current = vsys;
      switched = true;
    }
    // A view that the previous command itself entered ("view?command") needs no lines of its own.
    const bool enteredByPrev = c.view == std::string(prevView) + "?" + std::string(prevCmd);
    if (!c.view.empty() && (k == 0 || switched || (c.view != prevView && !enteredByPrev))) {
      if (!switched && !script.ends_with("return\n")) {
        script += "return\n";
        current = "public";
      }
      for (char ch : c.view) script += ch == '?' ? '\n' : ch;
      script += '\n';
    }
    std::string lines = c.cmd + "\n";
    for (const auto& a : c.confirmInfo) lines += a + "\n";
    if (c.exceptionErr.empty()) {
      script += lines;
    } else {
      if (!script.empty()) s.groups.push_back({std::move(script), {}});
      s.groups.push_back({std::move(lines), c.exceptionErr});
      script.clear();
    }
    s.autoClose = s.autoClose || isAutoCloseCmd(c.cmd);
    prevView = c.view;
    prevCmd = c.cmd;
  }
  if (req.includeExceptionErr) {
    if (!script.empty()) s.groups.push_back({std::move(script), {}});
    script.clear();
  }
  return s;
}

Error wcliSubmitCmdRequest(const wcliRequestData& req, Transaction* t, std::string& reply) {
  if (req.cmdDataList.empty()) {
    reply.assign(1, '1');  // (an assignment of the literal trips a false -Wrestrict of GCC 12)
    return {};
  }
  std::string sessionVsys;
  (void)common::tolvutils::GetValFromCtx(t, "vsysName", &sessionVsys);
  CmdScript s = buildCmdScript(req, sessionVsys);
  const CliCtx ctx{req, t, s.autoClose};
  if (req.includeExceptionErr) {
    logs::Debug("[webcli]send by grouping");
    return sendGroupingWithFex(ctx, s.groups, reply);
  }
  return sendAllCmdWithFex(ctx, s.whole, reply);
}

void wcliExecCmd(Transaction& t, const wcliRequestData& req) {
  std::string reply;
  if (auto err = wcliSubmitCmdRequest(req, &t, reply)) {
    const fex::Errno* n = fex::AsErrno(err);
    logs::Error("[webcli] wcliSubmitCmdRequest fail: %s, fex errCode: %s", err, n ? n->ErrorCode : std::string());
    packResponseMsg(t, errorStatus(err), err.Text());
    return;
  }
  packResponseMsg(t, 200, reply);
}

void cleanInPlace(std::string& out) {
  common::rt::EraseAll(out, " \x1b[1D");
  common::rt::EraseAll(out, "\x1b[1D");
}

std::string removeSpecialChar(std::string_view out) {
  std::string s(out);
  cleanInPlace(s);
  return s;
}

std::string_view wrapperResponse(std::string_view out, std::string_view key) {
  const size_t at = out.find(key);
  if (at == std::string_view::npos) {
    logs::Warn("[webcli]failure to find key");
    return out;
  }
  return out.substr(at);
}

void flagAndCut(std::string& out, bool ok, std::string_view key) {
  const size_t cut = out.size() - wrapperResponse(out, key).size();
  // The flag takes the place of the cut text (moved within the buffer, mostly without a new one).
  out.replace(0, cut, ok ? "1\r\n" : "0\r\n");
}

bool includeExceptionErr(std::string_view list, std::string_view out) {
  boost::system::error_code ec;
  json::value v = json::parse(list, ec);
  bool texts = !ec && v.is_array();
  if (texts) {
    for (const auto& e : v.as_array()) texts = texts && e.is_string();
  }
  if (!texts) {
    logs::Warn("failure to parse exception errs");
    return false;
  }
  for (const auto& e : v.as_array()) {
    const std::string_view s = e.as_string();
    if (s == "*" || out.find(s) != std::string_view::npos) return true;
  }
  logs::Debug("[webcli]without exception err");
  return false;
}

int errorStatus(const Error& err) {
  const fex::Errno* n = fex::AsErrno(err);
  return n && n->ErrorCode == "7002" ? 570 : 572;
}

}  // namespace service::wcli
