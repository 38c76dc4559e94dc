/*
 * Keeps the functions to run when a session logs in or out, and the named functions that supply
 * the heartbeat's JSON. Login and logout functions run one after another in the order they were
 * added, in the calling thread. The session's own BeginLogin, LoginDone and TakeLogout decide
 * whether a list runs, which lets a login that is overtaken by the session's end be undone through
 * the logout list.
 */
#include "service/auth/authcallback/authcallback.h"

#include <map>
#include <vector>

#include "common/rt/snapshot.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/utils.h"

namespace service::auth::authcallback {

namespace logs = ziv::core::logs;

namespace {

using CallBackList = std::vector<AuthCallBack>;
using HeartBeatMap = std::map<std::string, HeartBeatCallBack>;

// Allocated once and not deleted, so the list remains usable while other static objects are
// destroyed at exit.
common::rt::Snapshot<CallBackList>& LoginList() {
  static auto* l = new common::rt::Snapshot<CallBackList>;
  return *l;
}
common::rt::Snapshot<CallBackList>& LogoutList() {
  static auto* l = new common::rt::Snapshot<CallBackList>;
  return *l;
}

constexpr std::string_view kUpgradeIdle =
    "{\n"
    "\t    \"av\": \"\",\n"
    "\t    \"ips\": \"\",\n"
    "\t    \"sa\": \"\",\n"
    "\t    \"engine\": \"\"\n"
    "\t  }";

// Begins with idle answers for two names; adding a function under the same name replaces them.
common::rt::Snapshot<HeartBeatMap>& HeartBeatCallBacks() {
  static auto* m = new common::rt::Snapshot<HeartBeatMap>(HeartBeatMap{
      {"healthChecking",
       [](Transaction&, std::string& json) {
         json = "\"idle\"";
         return common::rt::Error();
       }},
      {"upgrade",
       [](Transaction&, std::string& json) {
         json = kUpgradeIdle;
         return common::rt::Error();
       }},
  });
  return *m;
}

// Everything exists from program load.
struct AtLoad {
  AtLoad() {
    LoginList();
    LogoutList();
    HeartBeatCallBacks();
  }
} g_atLoad;

void Append(common::rt::Snapshot<CallBackList>& list, AuthCallBack f) {
  list.Update([&](CallBackList& l) { l.push_back(std::move(f)); });
}

void CallAll(const common::rt::Snapshot<CallBackList>& list, const SessionPtr& s) {
  auto l = list.Load();
  for (const auto& f : *l) {
    // Registration doesn't check for an empty function, so it is skipped here.
    if (f) f(s);
  }
}

}  // namespace

void AddLoginCallBack(AuthCallBack f, std::string_view funcName) {
  Append(LoginList(), std::move(f));
  logs::Debug("login call back fun added: %s", funcName);
}

void AddLogoutCallBack(AuthCallBack f, std::string_view funcName) {
  Append(LogoutList(), std::move(f));
  logs::Debug("logout call back func added: %s", funcName);
}

// True means the login stands. A null session has no state to ask, so the login list runs and the
// result is true. When BeginLogin refuses, neither list runs.
bool CallCallBacksOnLogin(const SessionPtr& s) {
  if (s && !s->BeginLogin()) return false;
  CallAll(LoginList(), s);
  if (!s) return true;
  // Asked after the callbacks, so an end of the session during them shows up here.
  switch (s->LoginDone()) {
    case ziv::core::sessions::Session::LoginEnd::kMade: return true;
    // The session ended meanwhile, and its end left them to the last login that was setting up.
    case ziv::core::sessions::Session::LoginEnd::kUndo: CallAll(LogoutList(), s); return false;
    case ziv::core::sessions::Session::LoginEnd::kUndone: return false;
  }
  return false;
}

// TakeLogout comes first and can refuse, in which case no callback runs and the caller gets false.
bool CallCallBacksOnLogout(const SessionPtr& s) {
  if (s && !s->TakeLogout()) return false;
  CallAll(LogoutList(), s);
  return true;
}

void AddHeartBeatCallBack(const std::string& name, HeartBeatCallBack f) {
  HeartBeatCallBacks().Update([&](HeartBeatMap& m) { m[name] = std::move(f); });
}

// Each function must write a complete JSON value, quotes included, as it is inserted unescaped.
// The first error stops the loop and leaves out empty, since the text is moved there only at the
// end.
common::rt::Error GetHeartBeatData(Transaction& t, std::string& out) {
  out.clear();
  const SessionPtr& s = t.GetSession();
  logs::Debug("[heartbeatcallback] begin to get data, sessionId: %s",
              ziv::core::utils::Anonymize(s ? s->SessionID() : std::string()));
  auto m = HeartBeatCallBacks().Load();
  std::string text = "{";
  // Counts down to leave the last entry without a comma: with two entries it is 1 after the first,
  // which adds ",\n", and 0 after the second.
  size_t left = m->size();
  for (const auto& [name, fn] : *m) {
    std::string value;
    common::rt::Error err = fn ? fn(t, value) : common::rt::Error();
    if (err) {
      logs::Error("[heartbeatcallback] call heartbeat call back failed: %s", name);
      return err;
    }
    logs::Debug("[heartbeatcallback] call heartbeat finished: %s", name);
    text += '"';
    text += name;
    text += "\":";
    text += value;
    if (--left > 0) text += ",\n";
  }
  text += '}';
  out = std::move(text);
  return {};
}

}  // namespace service::auth::authcallback
