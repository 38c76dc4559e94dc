#pragma once
// For the tests of the request processing: one request of a browser, its transaction, and the session
// the process's session manager started for it; what the session table and the online list hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "service/auth/userctl/userctl.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/sessions/manager.h"

namespace service::auth::processreq::testing {

struct BrowserRequest {
  ziv::core::http::testing::TestRequest r;
  ziv::core::http::testing::RecordingWriter w;
  ziv::core::config::WebConfig wconf;
  std::unique_ptr<ziv::core::context::Transaction> t = ziv::core::context::NewTransaction();
  ziv::core::sessions::SessionPtr s;

  // From the client address ip; withSession: with a session started on the request (so its cookie
  // names it), else without one.
  BrowserRequest(const std::string& method, const std::string& target, bool withSession,
                 const std::string& ip = "10.1.1.1")
      : r(method, target) {
    r.conn.peer = "/tmp/fe/" + ip + "#50000#0#192.168.0.1#443";
    if (withSession) {
      ziv::core::http::testing::RecordingWriter first;
      EXPECT_FALSE(ziv::core::sessions::ProcessSessionManager()->Start(first, r.req, s));
    }
    t->Init(w, r.req, wconf);
    t->SetSession(s);
  }
  // The status an action raised (0: none).
  int64_t Run(void (*action)(ziv::core::context::Transaction&)) {
    try {
      action(*t);
    } catch (const ziv::core::context::AbortStatus& a) {
      return a.Status();
    }
    return 0;
  }
  std::string Header(const char* name) { return std::string(w.header.Value(name)); }
  bool CookieExpired() {
    for (const auto& v : w.header.Values("Set-Cookie"))
      if (v.rfind("SESSIONID=deleted", 0) == 0) return true;
    return false;
  }
};

// Whether the process's session manager stores s (expired or marked ones included).
inline bool Stored(const ziv::core::sessions::SessionPtr& s) {
  bool found = false;
  ziv::core::sessions::ProcessSessionManager()->Visit([&](const ziv::core::sessions::SessionPtr& v) {
    found = found || v == s;
    return !found;
  });
  return found;
}

// Whether the online list holds an entry of the AAA index.
inline bool Online(uint32_t destIndex) {
  for (const auto& u : service::auth::userctl::GetOnlineUsers())
    if (u.DestIndex == destIndex) return true;
  return false;
}

}  // namespace service::auth::processreq::testing
