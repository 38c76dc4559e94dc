// The connection records' operations on transactions: session values and the per-session limit.
#include "common/rt/text.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/sessions/session.h"

namespace ziv {

namespace sessions = ziv::core::sessions;

namespace {
// Writes a session value only when it differs: every request of a session passes here, mostly with
// the values of the previous one, and a write takes the session's and the store's exclusive locks.
void SetChanged(sessions::Session& s, const std::string& key, sessions::Value v) {
  auto cur = s.Get(key);
  if (cur && *cur == v) return;
  s.Set(key, std::move(v));
}
}  // namespace

void SetSession(ziv::core::context::Transaction& t) {
  const auto& s = t.GetSession();
  if (!s || !t.Input.HttpRequest) return;
  const auto& r = *t.Input.HttpRequest;
  // The connection's five fields, read once for the values and the binding.
  const ConnIdentity id = r.Conn ? IdentifyConn(*r.Conn) : ConnIdentity{};
  const std::string &devIp = id.devIp, &devPort = id.devPort, &ip = id.clientIp, &port = id.clientPort, &vpn = id.vpnId;
  // A decimal integer: an optional sign, then digits.
  if (int64_t v = 0; common::rt::ParseInt(vpn, v)) SetChanged(*s, "vpnID", sessions::Value::Int(v));
  SetChanged(*s, "sourceIp", sessions::Value::Text(ip));
  SetChanged(*s, "sourcePort", sessions::Value::Text(port));
  SetChanged(*s, "DstIp", sessions::Value::Text(devIp));
  SetChanged(*s, "DstPort", sessions::Value::Text(devPort));
  switch (BindConnToSession(r, id, s->SessionID(), s->GetState() != sessions::kStateCreated)) {
    case SessionLimitAction::kExpireSession: s->SetLifeTime(0); break;
    case SessionLimitAction::kCloseAfterResponse: t.Output.NoLasting = true; break;
    case SessionLimitAction::kNone: break;
  }
}

void DestroyRequestSession(ziv::core::context::Transaction& t) {
  if (t.Input.HttpRequest) DetachConnFromSession(*t.Input.HttpRequest);
  t.DestroySession();
}

bool IsConnClosed(ziv::core::context::Transaction& t, std::optional<std::chrono::nanoseconds> timeout) {
  if (!t.Input.HttpRequest) return true;
  return IsConnClosed(*t.Input.HttpRequest, timeout);
}

}  // namespace ziv
