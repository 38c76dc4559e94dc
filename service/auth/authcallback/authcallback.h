#pragma once
// Functions run when an administrator logs in or out, and the named heartbeat callbacks whose results
// make up the heartbeat answer of the web pages.
//
//   AddLogoutCallBack(&CleanByUserLogout, "common/fex.CleanByUserLogout");   // at start
//   CallCallBacksOnLogout(session);   // logout, forced logout, destroyed logged-in session (once per session)
//
// The lists are filled while the process starts and read afterwards; a registration at any time is
// still safe, and a running call sees the list as it was when the call began. Callbacks run
// synchronously on the caller's task, in registration order, possibly on several tasks at once: they
// must be safe for that.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/rt/error.h"
#include "ziv/core/sessions/session.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::authcallback {

using ziv::core::sessions::SessionPtr;

using AuthCallBack = std::function<void(const SessionPtr&)>;
using ziv::core::context::Transaction;

// Given the heartbeat's request (its session is the administrator's), returns a JSON value as text,
// or an error.
using HeartBeatCallBack = std::function<common::rt::Error(Transaction& t, std::string& json)>;

// Append to the login or logout list; funcName is the qualified name the debug line shows
// ("login call back fun added: %s", "logout call back func added: %s").
void AddLoginCallBack(AuthCallBack f, std::string_view funcName);
void AddLogoutCallBack(AuthCallBack f, std::string_view funcName);
// The login callbacks. False when the session's end came first (nothing runs) or while they ran: the
// login is not made, and the logout callbacks run after the last login callbacks that were running on
// the session then (here, when this call's are the last).
bool CallCallBacksOnLogin(const SessionPtr& s);
// The logout callbacks, once per session end whichever side ends it (a logout, the AAA service's forced
// logout, the destroy event, a login that finds its session ended): the first call runs them, later ones
// nothing, and a call while login callbacks of the session run leaves them to the last of those logins. True when this
// call ran them. With a null session every callback runs, every time.
bool CallCallBacksOnLogout(const SessionPtr& s);

// Adds or replaces the heartbeat callback of the name. "healthChecking" and "upgrade" exist from load.
void AddHeartBeatCallBack(const std::string& name, HeartBeatCallBack f);
// The heartbeat data: "{", then "\"<name>\":<value>" for every callback (in no fixed order), joined by
// ",\n", then "}". A failing callback ends it with "" and its error.
common::rt::Error GetHeartBeatData(Transaction& t, std::string& out);

}  // namespace service::auth::authcallback
