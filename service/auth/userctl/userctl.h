#pragma once
// The administrators logged in through this worker: one entry per login that the AAA service passed,
// in the order of adding. It serves the limit of online administrators tested before a login, the
// master's two displays of the online administrators and the health answer, and the reconciliation
// with the AAA service.
//
//   auto place = userctl::ReserveOnlinePlace();         // a login starts: nullptr, refuse it
//   userctl::AddOnlineUserCtl(ctx, place);              // the login passed
//   userctl::DelOnlineUserByIndex(destIndex);          // logout, destroyed session, forced logout
//
// The list exists from program load; until the service start hands it the configuration record the
// limit check refuses ("cfg not init"). Every operation takes the list lock for its whole run; readers
// get copies.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/auth/config/config.h"
#include "ziv/core/sessions/session.h"

namespace service::auth::userctl {

// One online administrator.
struct AuthCtx {
  uint32_t VsysID = 0;
  uint32_t TaskId = 0;       // given by the AAA service
  uint32_t SourceIndex = 0;  // the worker's index of the login (session "srcIndex")
  uint32_t DestIndex = 0;    // the AAA service's index of the login (session "destIndex")
  uint32_t TransID = 0;
  std::string UserName;
  int64_t Level = 0;         // session "userLevel"
  std::string UserIP;        // session "remoteIP"
  int64_t LoginTime = 0;     // wall-clock Unix seconds
};

// Display rows of the master's commands "2556" and "255D".
struct UserDetailInfo {
  std::string UserName;
  int64_t Level = 0;
  std::string UserIP;
  std::string LoginTime;  // local date and time
};
struct UserBriefInfo {
  std::string UserName;
  int64_t OnlineNum = 0;    // entries of that name
  int64_t TotalOnline = 0;  // entries in the whole list
};
// JSON arrays of the rows ("[]" for none).
std::string UserDetailInfosJson(const std::vector<UserDetailInfo>& rows);
std::string UserBriefInfosJson(const std::vector<UserBriefInfo>& rows);

// The least time between two local reconciliations, in uptime seconds (30 s, scaled in test builds).
int64_t LocalReconcilePeriod();

class OnlineList;

// A place in the online list kept for a login in progress, so that logins running side by side never
// pass TotalMaxOnlineNum together: it counts as an entry from the login's limit check until the login
// passes (AddOnlineUserCtl turns it into the entry) or ends otherwise (the place is given back when
// the last reference to it goes).
class OnlinePlace {
 public:
  explicit OnlinePlace(OnlineList* owner) : owner_(owner) {}
  ~OnlinePlace();
  OnlinePlace(const OnlinePlace&) = delete;
  OnlinePlace& operator=(const OnlinePlace&) = delete;

 private:
  friend class OnlineList;
  OnlineList* owner_;
  bool taken_ = false;  // turned into an entry (guarded by the owner's list lock)
};
using OnlinePlacePtr = std::shared_ptr<OnlinePlace>;

// Calls the visitor with every live session until it answers false.
using SessionVisitor = std::function<void(const std::function<bool(const ziv::core::sessions::SessionPtr&)>&)>;

class OnlineList {
 public:
  struct Options {
    std::function<int64_t()> clock;                 // uptime seconds; empty: common::vars::GetTimeStamp
    SessionVisitor visit;                           // empty: the process's session manager
    std::function<std::string(int64_t)> localTime;  // empty: the platform's local time of Unix seconds
  };
  OnlineList();
  explicit OnlineList(Options o);
  OnlineList(const OnlineList&) = delete;
  OnlineList& operator=(const OnlineList&) = delete;

  // The record whose TotalMaxOnlineNum limits the list (kept by the service start).
  void SetConfig(const config::AuthServiceConfig* cfg);
  // Appends the entry; no limit is checked here. A place reserved for the login becomes the entry.
  void AddOnlineUserCtl(AuthCtx ctx, const OnlinePlacePtr& place = nullptr);
  // Whether one more login would pass TotalMaxOnlineNum (0: no limit), the places reserved counted as
  // entries. When it would, entries whose login has no live session any more are dropped first (at
  // most once per 30 s) and the count taken again.
  bool IsUserNumExpireLimit();
  // The limit check of a login that keeps its place: nullptr when IsUserNumExpireLimit would answer
  // true, else a place counted until the login ends.
  OnlinePlacePtr ReserveOnlinePlace();
  // Removes the first entry whose DestIndex is the AAA index given; none: nothing.
  void DelOnlineUserByIndex(uint32_t destIndex);
  std::vector<UserDetailInfo> GetUserDetailInfo();
  std::vector<UserBriefInfo> GetUserBriefInfo() const;  // one row per name, in order of first appearance
  std::vector<AuthCtx> GetOnlineUsers() const;          // a copy of the list, in order
  size_t Len() const;
  size_t Reserved() const;  // places kept for logins in progress

 private:
  friend class OnlinePlace;
  void reconcile();        // the list lock held
  bool limitReached();     // the list lock held

  std::function<int64_t()> clock_;
  SessionVisitor visit_;
  std::function<std::string(int64_t)> localTime_;
  std::atomic<const config::AuthServiceConfig*> cfg_{nullptr};
  mutable std::mutex mu_;
  std::vector<AuthCtx> list_;
  size_t reserved_ = 0;  // places kept for logins in progress
  std::optional<int64_t> lastReconcile_;  // never reconciled: the first run happens at once
};

// ---- the process-wide list ----
OnlineList& ProcessOnlineList();
void InitUserCtl(const config::AuthServiceConfig* cfg);
void AddOnlineUserCtl(AuthCtx ctx, const OnlinePlacePtr& place = nullptr);
bool IsUserNumExpireLimit();
OnlinePlacePtr ReserveOnlinePlace();
void DelOnlineUserByIndex(uint32_t destIndex);
std::vector<UserDetailInfo> GetUserDetailInfo();
std::vector<UserBriefInfo> GetUserBriefInfo();
std::vector<AuthCtx> GetOnlineUsers();
size_t OnlineUserNum();

}  // namespace service::auth::userctl
