// The connection records' operations on transactions: session values and the per-session limit.
#include "common/rt/text.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/sessions/session.h"

namespace ziv {

namespace sessions = ziv::core::sessions;

void SetSession(ziv::core::context::Transaction& t) {
  const auto& s = t.GetSession();
  if (!s || !t.Input.HttpRequest) return;
  const auto& r = *t.Input.HttpRequest;
  // The connection's five fields, read once for the values and the binding (from the identity the
  // connection keeps: it outlives the request's handlers).
  const ConnIdentity* kept = r.Conn ? KeptIdentityOf(*r.Conn) : nullptr;
  ConnIdentity parsed;
  if (!kept && r.Conn) parsed = ParseConnIdentity(r.Conn->PeerName());
  const ConnIdentity& id = kept ? *kept : parsed;
  const std::string &devIp = id.devIp, &devPort = id.devPort, &ip = id.clientIp, &port = id.clientPort, &vpn = id.vpnId;
  // Every request of a session passes here, mostly with the values of the previous one: only a
  // changed value is made and written.
  static const sessions::SlotKey kVpn("vpnID"), kIp("sourceIp"), kPort("sourcePort"), kDstIp("DstIp"),
      kDstPort("DstPort");
  // A decimal integer: an optional sign, then digits; "vpnID" is left alone otherwise.
  int64_t vpnId = 0;
  const bool hasVpn = common::rt::ParseInt(vpn, vpnId);
  const sessions::ValueSpec values[] = {
      {&kVpn.Name(), false, vpnId, {}, nullptr, kVpn.Slot()},
      {&kIp.Name(), true, 0, ip, nullptr, kIp.Slot()},
      {&kPort.Name(), true, 0, port, nullptr, kPort.Slot()},
      {&kDstIp.Name(), true, 0, devIp, nullptr, kDstIp.Slot()},
      {&kDstPort.Name(), true, 0, devPort, nullptr, kDstPort.Slot()},
  };
  const auto set = std::span(values).subspan(hasVpn ? 0 : 1);
  s->SetIfChanged(set);
  switch (BindConnToSession(r, id, s->ThreadSessionID(), s->GetState() != sessions::kStateCreated)) {
    // Looked at again when marking: a login may have set the logged-in state meanwhile.
    case SessionLimitAction::kExpireSession: s->MarkForRemovalUnlessLoggedIn(); break;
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
