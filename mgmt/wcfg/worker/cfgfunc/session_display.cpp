#include "mgmt/wcfg/worker/cfgfunc/session_display.h"

#include <limits>
#include <map>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "common/vsys/vsys.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/utils.h"

namespace mgmt::wcfg::worker::cfgfunc {

namespace logs = ziv::core::logs;
namespace sessions = ziv::core::sessions;

namespace {

std::string TextAttr(const sessions::Session& s, const std::string& key) {
  std::string out;
  if (auto v = s.Get(key)) (void)v->ReadText(out);
  return out;
}

// VPN names of one display: one look-up per distinct id (a failed one gives "").
class VpnNames {
 public:
  explicit VpnNames(const SessionSources& src) : src_(src) {}
  std::string Of(const sessions::Session& s) {
    int64_t id = 0;
    auto v = s.Get("vpnID");
    if (!v || v->ReadInt(id)) return "";
    if (id < 0 || id > std::numeric_limits<uint16_t>::max()) return "";  // no id of 16 bits
    auto [it, fresh] = memo_.try_emplace(static_cast<uint16_t>(id));
    if (fresh && src_.vsysName && src_.vsysName(static_cast<uint16_t>(id), it->second)) it->second.clear();
    return it->second;
  }

 private:
  const SessionSources& src_;
  std::map<uint16_t, std::string> memo_;
};

// The columns every row of a session shares.
struct SessionCommon {
  std::string id, sourceIp, status, userName, vpn;
  uint16_t sourcePort = 0;
  uint32_t leftTime = 0;
};

SessionCommon Common(const sessions::Session& s, VpnNames& vpn, const char* portError) {
  SessionCommon c;
  c.id = ziv::core::utils::Anonymize(s.SessionID());
  c.sourceIp = TextAttr(s, "sourceIp");
  if (!ParsePort(TextAttr(s, "sourcePort"), c.sourcePort)) {
    logs::Error("%s", portError);
    c.sourcePort = 0;
  }
  c.status = s.GetState() == sessions::kStateCreated ? "Created" : "Logined";
  c.leftTime = LeftTimeOf(s.GetRemainTime());
  c.userName = TextAttr(s, "userName");
  c.vpn = vpn.Of(s);
  return c;
}

const std::vector<std::string>& NamesOf(const std::unordered_map<std::string, ziv::SessionConns>& all,
                                        const std::string& sid) {
  static const std::vector<std::string> kNone;
  auto it = all.find(sid);
  return it == all.end() ? kNone : it->second.names;
}

uint32_t Clamp32(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

}  // namespace

bool ParsePort(std::string_view text, uint16_t& out) {
  int64_t v = 0;
  if (!common::rt::ParseInt(text, v) || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

uint32_t LeftTimeOf(int64_t remain) {
  if (remain < 0) return 0;
  if (remain > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(remain);
}

SessionSources ProcessSessionSources() {
  SessionSources s;
  s.visit = [](const std::function<bool(const sessions::SessionPtr&)>& fn) {
    if (auto m = sessions::ProcessSessionManager()) m->Visit(fn);
  };
  s.conns = &ziv::AllSessionConns;
  s.vsysName = [](uint16_t id, std::string& name) { return common::vsys::GetVsysNameByVsysId(id, name); };
  s.connCount = &ziv::ConnRecordCount;
  return s;
}

std::vector<SessionInfo> GetSessionDisplay(const SessionSources& src) {
  std::vector<SessionInfo> rows;
  const auto all = src.conns ? src.conns() : std::unordered_map<std::string, ziv::SessionConns>{};
  VpnNames vpn(src);
  src.visit([&](const sessions::SessionPtr& s) {
    SessionCommon c = Common(*s, vpn, "cant find port from session");
    auto it = all.find(s->SessionID());
    const uint32_t n = it == all.end() ? 0 : Clamp32(it->second.len);
    rows.push_back({c.id, c.sourceIp, c.sourcePort, c.status, c.leftTime, c.userName, n, c.vpn});
    return true;
  });
  return rows;
}

std::vector<SessionConnInfo> GetSessionConnDisplay(const SessionSources& src) {
  std::vector<SessionConnInfo> rows;
  const auto all = src.conns ? src.conns() : std::unordered_map<std::string, ziv::SessionConns>{};
  VpnNames vpn(src);
  src.visit([&](const sessions::SessionPtr& s) {
    if (s->GetRemainTime() < 0) return true;
    SessionCommon c = Common(*s, vpn, "cant find sport from session");
    const auto& names = NamesOf(all, s->SessionID());
    const uint32_t n = Clamp32(names.size());
    for (const auto& name : names) {
      // The client address follows the last "/" of the first field (the front end's directory).
      const ziv::ConnIdentity id = ziv::ParseConnIdentity(name);
      if (!id.ok) {
        logs::Error("conn info:unexpected format");
        break;
      }
      SessionConnInfo r{c.id, id.clientIp, 0, id.devIp, 0, c.sourceIp, c.sourcePort, c.status, c.leftTime, c.userName, n, c.vpn};
      if (!ParsePort(id.clientPort, r.Sport)) {
        logs::Error("conn info:unexpected format");
        r.Sport = 0;
      }
      if (!ParsePort(id.devPort, r.Dport)) {
        logs::Error("conn info:unexpected format");
        r.Dport = 0;
      }
      rows.push_back(std::move(r));
    }
    return true;
  });
  return rows;
}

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

void CommonMembers(common::rt::JsonWriter& w, const std::string& sourceIp, uint16_t sourcePort, const std::string& status,
                   uint32_t leftTime, const std::string& userName, uint32_t connNum, const std::string& vpn) {
  w.Key("SourceIp").String(sourceIp);
  w.Key("SourcePort").Uint(sourcePort);
  w.Key("Status").String(status);
  w.Key("LeftTime").Uint(leftTime);
  w.Key("UserName").String(userName);
  w.Key("ConnNum").Uint(connNum);
  w.Key("VpnInstance").String(vpn);
}

}  // namespace

std::string SessionInfosJson(const std::vector<SessionInfo>& rows) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("SessionId").String(r.SessionId);
    CommonMembers(w, r.SourceIp, r.SourcePort, r.Status, r.LeftTime, r.UserName, r.ConnNum, r.VpnInstance);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

std::string SessionConnInfosJson(const std::vector<SessionConnInfo>& rows) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("SessionId").String(r.SessionId);
    w.Key("Sip").String(r.Sip);
    w.Key("Sport").Uint(r.Sport);
    w.Key("Dip").String(r.Dip);
    w.Key("Dport").Uint(r.Dport);
    CommonMembers(w, r.SourceIp, r.SourcePort, r.Status, r.LeftTime, r.UserName, r.ConnNum, r.VpnInstance);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

std::string SessionBriefJson(const SessionBriefInfo& b) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("SessionNum").Uint(b.SessionNum).Key("ConnectionNum").Uint(b.ConnectionNum).EndObject();
  return out;
}

}  // namespace mgmt::wcfg::worker::cfgfunc
