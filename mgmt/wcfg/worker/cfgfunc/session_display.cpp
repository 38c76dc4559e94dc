/*
 * Builds the session tables, the session-connection tables and the brief counts, and turns them
 * into JSON. Data comes in through the functions of a SessionSources, which ProcessSessionSources
 * fills with the live ones. VisitSessions joins each session with its connection record by session
 * id, Columns makes the part both tables share, and the JSON functions write the finished rows.
 * Numbers too large for a column are clamped rather than cut off.
 */
#include "mgmt/wcfg/worker/cfgfunc/session_display.h"

#include <limits>
#include <map>

#include "common/rt/json_rows.h"
#include "common/rt/text.h"
#include "common/vsys/vsys.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/utils.h"

namespace mgmt::wcfg::worker::cfgfunc {

namespace logs = ziv::core::logs;
namespace sessions = ziv::core::sessions;

namespace {

// A missing attribute gives "", so a session without a user name or source address still gets its
// row.
std::string TextAttr(const sessions::Session& s, const std::string& key) {
  std::string out;
  if (auto v = s.Get(key)) (void)v->ReadText(out);
  return out;
}

// VPN names of one display: one look-up per distinct id (a failed one gives "").
class VpnNames {
 public:
  // Only a reference to src is kept, so an object of this class must not outlive it; VisitSessions
  // makes one per display.
  explicit VpnNames(const SessionSources& src) : src_(src) {}
  std::string Of(const sessions::Session& s) {
    int64_t id = 0;
    auto v = s.Get("vpnID");
    if (!v || v->ReadInt(id)) return "";
    // Checked before the cast, which would turn 65537 into id 1 and show another VPN's name.
    if (id < 0 || id > std::numeric_limits<uint16_t>::max()) return "";  // no id of 16 bits
    // fresh is true only for the first session with this id. A failed look-up is remembered as ""
    // too, so it is not repeated for every further session.
    auto [it, fresh] = memo_.try_emplace(static_cast<uint16_t>(id));
    if (fresh && src_.vsysName && src_.vsysName(static_cast<uint16_t>(id), it->second)) it->second.clear();
    return it->second;
  }

 private:
  const SessionSources& src_;
  std::map<uint16_t, std::string> memo_;
};

// The columns of a session (ConnNum left 0), and its masked id.
SessionColumns Columns(const sessions::Session& s, VpnNames& vpn, const char* portError, std::string& maskedId) {
  SessionColumns c;
  // The rows carry this masked form; the full id serves only to find the connection record.
  maskedId = ziv::core::utils::Anonymize(s.SessionID());
  c.SourceIp = TextAttr(s, "sourceIp");
  // An unusable port is logged and shown as 0, and the row stays. portError differs by caller, so
  // the log line tells which display it came from.
  if (!ParsePort(TextAttr(s, "sourcePort"), c.SourcePort)) {
    logs::Error("%s", portError);
    c.SourcePort = 0;
  }
  c.Status = s.GetState() == sessions::kStateCreated ? "Created" : "Logined";
  c.LeftTime = LeftTimeOf(s.GetRemainTime());
  c.UserName = TextAttr(s, "userName");
  c.VpnInstance = vpn.Of(s);
  return c;
}

// Visits every session with the connection records of all sessions (read once) and the display's
// VPN names.
template <class Fn>
void VisitSessions(const SessionSources& src, Fn fn) {
  // Read once before the visit, so all rows of one display rest on the same set of records;
  // without a conns function every session shows no connections.
  const auto all = src.conns ? src.conns() : std::unordered_map<std::string, ziv::SessionConns>{};
  static const ziv::SessionConns kNone;
  VpnNames vpn(src);
  src.visit([&](const sessions::SessionPtr& s) {
    // A session without a record gets the shared empty one, so the callbacks need no null check.
    auto it = all.find(s->SessionID());
    fn(*s, it == all.end() ? kNone : it->second, vpn);
    // The visit goes on whatever the callback did; a return inside fn ends only the work on that
    // one session.
    return true;
  });
}

uint32_t Clamp32(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

}  // namespace

// Accepts 0 to 65535 and leaves out unchanged otherwise: "65535" passes, "65536" does not.
bool ParsePort(std::string_view text, uint16_t& out) {
  int64_t v = 0;
  if (!common::rt::ParseInt(text, v) || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Limits to the column's range: -5 gives 0 and 5000000000 gives 4294967295, where a plain cast
// would wrap to an unrelated number.
uint32_t LeftTimeOf(int64_t remain) {
  if (remain < 0) return 0;
  if (remain > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(remain);
}

SessionSources ProcessSessionSources() {
  SessionSources s;
  s.visit = [](const std::function<bool(const sessions::SessionPtr&)>& fn) {
    // Without a session manager nothing is visited, and the displays come out empty instead of
    // failing.
    if (auto m = sessions::ProcessSessionManager()) m->Visit(fn);
  };
  s.conns = &ziv::AllSessionConns;
  s.vsysName = [](uint16_t id, std::string& name) { return common::vsys::GetVsysNameByVsysId(id, name); };
  s.connCount = &ziv::ConnRecordCount;
  return s;
}

// Lists expired sessions as well, with a LeftTime of 0, unlike the connection display and the
// brief count.
std::vector<SessionInfo> GetSessionDisplay(const SessionSources& src) {
  std::vector<SessionInfo> rows;
  VisitSessions(src, [&](const sessions::Session& s, const ziv::SessionConns& conns, VpnNames& vpn) {
    SessionInfo r;
    r.Session = Columns(s, vpn, "cant find port from session", r.SessionId);
    // Takes the record's own count, while the connection display counts the names it holds.
    r.Session.ConnNum = Clamp32(conns.len);
    rows.push_back(std::move(r));
  });
  return rows;
}

std::vector<SessionConnInfo> GetSessionConnDisplay(const SessionSources& src) {
  std::vector<SessionConnInfo> rows;
  VisitSessions(src, [&](const sessions::Session& s, const ziv::SessionConns& conns, VpnNames& vpn) {
    // Only a negative remaining time counts as expired; a session with exactly 0 left is still
    // shown.
    if (s.GetRemainTime() < 0) return;
    SessionConnInfo t;
    t.Session = Columns(s, vpn, "cant find sport from session", t.SessionId);
    t.Session.ConnNum = Clamp32(conns.names.size());
    for (const auto& name : conns.names) {
      // The client address follows the last "/" of the first field (the front end's directory).
      const ziv::ConnIdentity id = ziv::ParseConnIdentity(name);
      // A record that cannot be split ends the rows of this session: those already added stay, its
      // later records are skipped, and the next session follows.
      if (!id.ok) {
        logs::Error("conn info:unexpected format");
        return;
      }
      // The session part is worked out once and copied into each row, so three connections give
      // three rows with the same session columns.
      SessionConnInfo r = t;
      r.Sip = id.clientIp;
      r.Dip = id.devIp;
      // Handles both ports in one loop by pointer, writing straight into r. Here a bad port costs
      // only its own value, not the row.
      for (auto [text, port] : {std::pair{&id.clientPort, &r.Sport}, std::pair{&id.devPort, &r.Dport}}) {
        if (!ParsePort(*text, *port)) {
          logs::Error("conn info:unexpected format");
          *port = 0;
        }
      }
      rows.push_back(std::move(r));
    }
  });
  return rows;
}

// Counts sessions by the same rule as the connection display, but takes the connection number from
// the process-wide count, so it may include connections that no listed session has.
SessionBriefInfo GetSessionBriefDisplay(const SessionSources& src) {
  SessionBriefInfo b;
  size_t n = 0;
  src.visit([&](const sessions::SessionPtr& s) {
    if (s->GetRemainTime() >= 0) ++n;
    return true;
  });
  b.SessionNum = Clamp32(n);
  b.ConnectionNum = Clamp32(src.connCount ? src.connCount() : 0);
  return b;
}

namespace {

// Shared by both tables, so a column added here appears in both; the order of the calls is the
// order in the JSON text.
void ColumnMembers(common::rt::JsonWriter& w, const SessionColumns& c) {
  w.Key("SourceIp").String(c.SourceIp);
  w.Key("SourcePort").Uint(c.SourcePort);
  w.Key("Status").String(c.Status);
  w.Key("LeftTime").Uint(c.LeftTime);
  w.Key("UserName").String(c.UserName);
  w.Key("ConnNum").Uint(c.ConnNum);
  w.Key("VpnInstance").String(c.VpnInstance);
}

}  // namespace

std::string SessionInfosJson(const std::vector<SessionInfo>& rows) {
  return common::rt::JsonRows(rows, [](common::rt::JsonWriter& w, const SessionInfo& r) {
    w.Key("SessionId").String(r.SessionId);
    ColumnMembers(w, r.Session);
  });
}

std::string SessionConnInfosJson(const std::vector<SessionConnInfo>& rows) {
  return common::rt::JsonRows(rows, [](common::rt::JsonWriter& w, const SessionConnInfo& r) {
    w.Key("SessionId").String(r.SessionId).Key("Sip").String(r.Sip).Key("Sport").Uint(r.Sport);
    w.Key("Dip").String(r.Dip).Key("Dport").Uint(r.Dport);
    ColumnMembers(w, r.Session);
  });
}

// A single object rather than an array, so it is written directly; w appends to out, which must
// therefore be declared first.
std::string SessionBriefJson(const SessionBriefInfo& b) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("SessionNum").Uint(b.SessionNum).Key("ConnectionNum").Uint(b.ConnectionNum).EndObject();
  return out;
}

}  // namespace mgmt::wcfg::worker::cfgfunc
