#pragma once
// The NETCONF relay: NETCONF requests made by two pages ("getNetConfData" on "/common.html",
// "submitNetConf" on "/submitconfig.html") go to the device's NETCONF service on pooled channels; each
// reply becomes one JSON string member of the gateway's answer, named by the request's "funcName".
// An administrator of a virtual system other than the root one may only read ("get", "get-config",
// "action") and only inside that virtual system (names found by the XPath expressions, or the YANG
// white list when none is found).
//
//   Init(conf.NFConfig);                                   // the gateway's start
//   Process(t, R"([{"funcName":"a","xmlRequest":"<rpc><get/></rpc>"}])");   // writes "a":"<rpc-reply..."
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/rt/error.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::wrpc::netconf {

using common::rt::Error;
using ziv::core::context::Transaction;

// The relay's configuration (member "NFConfig" of the gateway's section).
struct NFConfig {
  std::vector<std::string> YangWhiteList;
  std::vector<std::string> XPathList;
  std::vector<std::string> XPathVsysIndexes;
  std::map<std::string, boost::json::value> DefNfFetchList;  // read, not used
};
BOOST_DESCRIBE_STRUCT(NFConfig, (), (YangWhiteList, XPathList, XPathVsysIndexes, DefNfFetchList))

// One request of the input.
struct NFInputModel {
  std::string FuncName;  // "funcName"
  std::string Xml;       // "xmlRequest"
};

// The session's virtual system.
struct vsysInfo {
  uint32_t vsysID = 0;
  std::string vsysName;
};

inline constexpr size_t kMaxFuncSize = 64;
inline constexpr int64_t kChunkedLimit = 31457280;

// Compiles the tables (RE2) and creates the NETCONF channel pool. Errors: a pattern's compile error,
// "xpath index err" (counts differ, or a negative group number), a pool error other than "7000".
Error Init(const NFConfig& conf);
// Checks the input, then sends each request and writes its member into the transaction's response
// cache (members separated by ","; the caller wrote "{" before). Requests before a failing one stay
// written; the error's text is the caller's to write. wrote (when set) tells whether a member was
// written.
Error Process(Transaction* t, std::string_view input, bool* wrote = nullptr);

// ---- steps (exposed for the package's tests) ----

// The input as a list: an array of requests, or one request.
Error buildInputModels(std::string_view input, std::vector<NFInputModel>& out);
// At most 64 requests, each with a "funcName" and an "xmlRequest"; no NUL byte, no end marker
// "]]>]]>" other than at a request's end. Error "invalid params".
Error check(Transaction* t, const std::vector<NFInputModel>& list);
// The access check of one request for the session's virtual system.
Error checkNfSchema(const vsysInfo& vsys, std::string_view xml);
// A non-root request: one root element holding exactly one element, one of the three operations.
// Error "operation without permission" (or the XML parser's).
Error checkOperaPermission(std::string_view xml);
// Every virtual-system name that the XPath expressions find in the request, entities replaced.
std::vector<std::string> getVsysNames(std::string_view xml);
// Whether the lower-cased request matches one of the YANG white-list expressions.
bool searchWhiteList(std::string_view xml);
// The entity replacements applied to a name found.
std::string replaceEntities(std::string name);

}  // namespace service::wrpc::netconf
