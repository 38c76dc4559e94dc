#pragma once
// The web command line: a page posts a batch of device command-line commands as form fields, each with
// an optional view (the mode it runs in, "system-view?AAA"), virtual system, confirmation answers and
// list of tolerated error texts. The batch becomes one script sent over a command-line channel, whole
// or, when a command tolerates errors, in groups that stop at the first failure not tolerated. The page
// gets "1" (success) or "0", "\r\n" and the device's output from the first command on.
//
//   _count=2&_lang=1&_vsys=public&_cmd0=display version&_view0=aaa&_cmd1=echo x
//     -> "return\nsystem-view\nAAA\ndisplay version\necho x\n" on one channel -> "1\r\ndisplay version..."
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "common/tolvutils/semaphore.h"
#include "ziv/core/router.h"

namespace service::wcli {

using common::rt::Error;
using ziv::core::context::Transaction;

inline constexpr uint32_t kMaxCmdCount = 2500;

// One command of a request.
struct wcliRequestCmdData {
  std::string cmd;                       // leading blanks removed, placeholder replaced; may hold "\n"
  std::string view;                      // the resolved view, "?"-separated command lines
  std::string viewTpl;                   // the "_viewtpl" field as posted
  std::string vsysName;                  // the command's own virtual system, "" for none
  std::vector<std::string> confirmInfo;  // answers sent after the command, one a line
  std::string exceptionErr;              // JSON array of tolerated error texts, "" for none
};

// A request as read from the form.
struct wcliRequestData {
  uint32_t language = 0;
  bool isRootUserAndHasVsysAuth = false;  // the session's "vsysName" is "public"
  uint32_t cmdCount = 0;                  // "_count", then the number of kept commands
  std::string vsysName;
  std::vector<wcliRequestCmdData> cmdDataList;
  bool includeExceptionErr = false;       // some command has a tolerated-error list: grouped sending
};

// One group of grouped sending: script lines, each ended by "\n", and the group's tolerated errors.
struct CmdGrouping {
  std::string Cmd;
  std::string ExceptionErr;
};

// The script of a request: whole, or (includeExceptionErr) cut into groups.
struct CmdScript {
  std::string whole;
  std::vector<CmdGrouping> groups;
  bool autoClose = false;  // a command that ends its channel's session ("ftp", ...) is in the request
};

// ---- reading and validation ----

// The view templates: "aaa", "diagnose", "security-policy".
const std::map<std::string, std::string, std::less<>>& viewTemplates();

// The placeholder rules: a command beginning with a key whose value is the text "session" gets its
// "<placeholder>NAME</placeholder>" replaced by the session's login data NAME. Keys in key order.
using ReplaceCmdMap = std::map<std::string, boost::json::value>;
std::string replacePlaceholder(Transaction* t, const ReplaceCmdMap& rules, std::string cmd);

// The form into the record (the first failure's text is the error).
Error transReqParamToObject(Transaction* t, const ReplaceCmdMap& rules, wcliRequestData& req);
// The checks; the messages concatenated, or the session's "vsysID" read error alone.
Error wcliValidateReqParam(Transaction* t, const wcliRequestData& req);
// All three: form, session-derived value, checks.
Error wcliParseAndValidateReqParam(Transaction* t, const ReplaceCmdMap& rules, wcliRequestData& req);

// ---- script, sending, reply ----

// The script of the request; sessionVsysName is the session's "vsysName".
CmdScript buildCmdScript(const wcliRequestData& req, std::string_view sessionVsysName);
// Runs the request: the reply text, or an error (a channel error carries its code).
Error wcliSubmitCmdRequest(const wcliRequestData& req, Transaction* t, std::string& reply);
// Runs the request and writes the reply or the error's status and text.
void wcliExecCmd(Transaction& t, const wcliRequestData& req);
// Writes the status (200: none) and the text as an HTML body, compressed where the request allows.
void packResponseMsg(Transaction& t, int status, std::string_view body);

// The output without the device's cursor-left sequences (" ESC[1D", then "ESC[1D"); cleanInPlace
// removes them from the output's own buffer.
std::string removeSpecialChar(std::string_view out);
void cleanInPlace(std::string& out);
// The output from the first occurrence of key on (all of it when key does not occur).
std::string_view wrapperResponse(std::string_view out, std::string_view key);
// The reply text in out's own buffer: the flag ("1" success, "0" failure) and "\r\n", then the output
// from the first occurrence of key on.
void flagAndCut(std::string& out, bool ok, std::string_view key);
// Whether the tolerated-error list (a JSON array of texts) lets a failure with this output pass.
bool includeExceptionErr(std::string_view list, std::string_view out);
// The HTTP status of a request that failed with the error: 570 for the full channel pool, else 572.
int errorStatus(const Error& err);

// ---- the route ----

class WebCLIController : public ziv::core::BaseController {
 public:
  WebCLIController(int permits, std::shared_ptr<const ReplaceCmdMap> rules);
  // "post:WCliServe".
  void WCliServe(Transaction& t);

  common::tolvutils::Semaphore semaphore;

 private:
  std::shared_ptr<const ReplaceCmdMap> rules_;
};

}  // namespace service::wcli
