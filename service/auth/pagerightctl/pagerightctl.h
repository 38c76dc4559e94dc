#pragma once
// Page rights before a login: a filter on every request (before the route look-up) keeps a session
// that is not logged in to the URLs listed for its login status ("loginStatus": 0 not logged in,
// 2 password change pending, 3 challenge pending; absent or not an integer counts as 0), the
// heartbeat, and (status 3) the common exception. Everything else is answered 404, or an empty 200
// while the master's non-existent-URL policy is on. A logged-in session (status 1) is never stopped.
//
// Paths are compared lower-cased (the route look-up's path), with entries lower-cased at start; an
// entry ending in "*" is a prefix pattern, which a path with a "." or ".." segment never fits.
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "service/auth/config/config.h"
#include "ziv/application.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::pagerightctl {

using common::rt::Error;
using ziv::core::context::Transaction;

// The URLs of one login status, in ten buckets by byte length modulo 10 (duplicates kept).
class URLWhiteList {
 public:
  void AddURL(std::string url);
  // An exact entry equal to url, else a prefix pattern that fits it.
  bool ContainsURL(std::string_view url) const;

 private:
  std::vector<std::string> whiteList_[10];
};

// Whether a prefix pattern (an entry ending in "*") fits url: url begins with the entry stripped of
// its trailing "*" and has no "." or ".." segment. False for any other entry.
bool MatchUrl(std::string_view entry, std::string_view url);

// The white lists of the login statuses and the heartbeat URL. Filled at start, read afterwards.
class PageRights {
 public:
  // Adds one URL (lower-cased; an empty one is skipped) to the status's list; status 1 is refused
  // ("add white list on loggedin status").
  Error AddWhiteListURL(int status, std::string_view url);
  void SetHeartBeatURL(std::string_view url);
  // Fills the lists from the record: status 3 ChallengeURLList, 2 FirstLoginURL, 0 UnLoginURL.
  Error Load(const config::AuthServiceConfig& cfg);
  bool isContainsURL(int status, std::string_view url) const;
  bool IsHeartBeat(std::string_view url) const;
  // Whether a request of the status on the (lower-cased) path with the body may pass.
  bool Allowed(int status, std::string_view path, std::string_view body) const;

 private:
  std::vector<std::pair<int, URLWhiteList>> lists_;
  std::string heartBeatURL_;
};

// Status 3's one extra request: the path "/common.html" with a body that is a JSON object of exactly
// one member, "getDeviceBasicData".
bool IsCommonExceptionOf(std::string_view path, std::string_view body);
bool IsCommonException(Transaction& t);

// The process's page rights (filled by PageRightInit).
PageRights& ProcessPageRights();
// The filter itself.
void rightCheckBeforeLogin(Transaction& t);
// Registers the filter ("/*", before the route look-up) and fills the process's page rights.
Error PageRightInit(ziv::Application& app, const config::AuthServiceConfig& cfg);

}  // namespace service::auth::pagerightctl
