/*
 * Decides, ahead of routing, whether a request may go on with the login status its session holds.
 * PageRightInit registers the filter and then loads the configured URLs into one process-wide
 * PageRights. For each request the filter reads the status, asks Allowed, and either returns,
 * which lets the request continue, or stops it. The look-ups take no lock, so the lists must not
 * change while requests are being filtered.
 */
#include "service/auth/pagerightctl/pagerightctl.h"

#include <algorithm>

#include "common/rt/json_raw.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"

namespace service::auth::pagerightctl {

namespace logs = ziv::core::logs;

namespace {

bool HasDotSegment(std::string_view url) {
  size_t start = 0;
  // The bound is inclusive so that the empty segment after a trailing slash is also visited;
  // substr accepts a start equal to the size. For "/a/.." the segments are "", "a" and "..", and
  // the last one returns true.
  while (start <= url.size()) {
    size_t end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view seg = url.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool MatchUrl(std::string_view entry, std::string_view url) {
  if (entry.empty() || entry.back() != '*') return false;
  while (!entry.empty() && entry.back() == '*') entry.remove_suffix(1);
  return url.starts_with(entry) && !HasDotSegment(url);
}

void URLWhiteList::AddURL(std::string url) {
  // The length is taken before the move empties url. "/login.action" has 13 bytes and goes to
  // bucket 3.
  const size_t bucket = url.size() % 10;
  whiteList_[bucket].push_back(std::move(url));
}

bool URLWhiteList::ContainsURL(std::string_view url) const {
  const auto& exact = whiteList_[url.size() % 10];
  if (std::find(exact.begin(), exact.end(), url) != exact.end()) return true;
  for (const auto& bucket : whiteList_) {
    for (const auto& entry : bucket) {
      if (MatchUrl(entry, url)) return true;
    }
  }
  return false;
}

Error PageRights::AddWhiteListURL(int status, std::string_view url) {
  if (status == 1) return Error("add white list on loggedin status");
  // An empty entry names no path.
  if (url.empty()) return {};
  auto it = std::find_if(lists_.begin(), lists_.end(), [&](const auto& l) { return l.first == status; });
  if (it == lists_.end()) {
    lists_.emplace_back(status, URLWhiteList{});
    // emplace_back may reallocate the vector, so the iterator is taken afresh.
    it = std::prev(lists_.end());
  }
  it->second.AddURL(common::rt::ToLower(url));
  return {};
}

void PageRights::SetHeartBeatURL(std::string_view url) { heartBeatURL_ = common::rt::ToLower(url); }

// Entries are added to those already held; a second call would not replace the first.
Error PageRights::Load(const config::AuthServiceConfig& cfg) {
  const std::pair<int, const std::vector<std::string>*> lists[] = {
      {3, &cfg.ChallengeURLList}, {2, &cfg.FirstLoginURL}, {0, &cfg.UnLoginURL}};
  for (const auto& [status, urls] : lists) {
    for (const auto& u : *urls) {
      if (Error err = AddWhiteListURL(status, u)) {
        logs::Error("[pageright] %s", err);
        return err;
      }
    }
  }
  SetHeartBeatURL(cfg.HeartBeatURL);
  return {};
}

bool PageRights::isContainsURL(int status, std::string_view url) const {
  for (const auto& [s, list] : lists_) {
    if (s == status) return list.ContainsURL(url);
  }
  return false;
}

// An unset heartbeat must not let an empty path through.
bool PageRights::IsHeartBeat(std::string_view url) const { return !heartBeatURL_.empty() && url == heartBeatURL_; }

bool PageRights::Allowed(int status, std::string_view path, std::string_view body) const {
  if (status == 1) return true;
  if (isContainsURL(status, path)) return true;
  if (status == 3 && IsCommonExceptionOf(path, body)) return true;
  return IsHeartBeat(path);
}

bool IsCommonExceptionOf(std::string_view path, std::string_view body) {
  // The path is compared first, so other requests never have their body parsed here.
  if (path != "/common.html") return false;
  std::vector<common::rt::RawMember> members;
  return common::rt::RawObjectMembers(body, members) && members.size() == 1 &&
         members[0].name == "getDeviceBasicData";
}

bool IsCommonException(Transaction& t) { return IsCommonExceptionOf(t.Input.RoutePath(), t.Input.RequestBody); }

PageRights& ProcessPageRights() {
  // Never deleted, so the reference stays valid while the process exits.
  static auto* p = new PageRights;
  return *p;
}

void rightCheckBeforeLogin(Transaction& t) {
  static const std::string kLoginStatus("loginStatus");  // made once, not per request
  int status = 0;
  if (common::tolvutils::GetValFromCtx(&t, kLoginStatus, &status)) status = 0;
  const std::string_view path = t.Input.RoutePath();
  if (ProcessPageRights().Allowed(status, path, t.Input.RequestBody)) return;
  logs::Warn("[pageright] rightCheckBeforeLogin default 404: %s, status: %d", path, status);
  t.Stop(ziv::core::NoExistUrlPolicy() ? 200 : 404);
}

Error PageRightInit(ziv::Application& app, const config::AuthServiceConfig& cfg) {
  if (Error err = app.Filter("/*", ziv::core::FilterBeforeRoute, &rightCheckBeforeLogin)) return err;
  return ProcessPageRights().Load(cfg);
}

}  // namespace service::auth::pagerightctl
