#pragma once
// The session displays of the master: sessions ("2DA6"), their connections ("2563") and the totals
// ("255B"). They only read: no session is created, renewed or removed.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/rt/error.h"
#include "ziv/conn_record.h"
#include "ziv/core/sessions/session.h"

namespace mgmt::wcfg::worker::cfgfunc {

// The columns every row of a session shows.
struct SessionColumns {
  std::string SourceIp;
  uint16_t SourcePort = 0;
  std::string Status;      // "Created" (state 0) or "Logined"
  uint32_t LeftTime = 0;   // seconds, 0 when run out
  std::string UserName;
  uint32_t ConnNum = 0;
  std::string VpnInstance;
};

// A row of "2DA6".
struct SessionInfo {
  std::string SessionId;  // masked
  SessionColumns Session;
};

// A row of "2563": one connection of a session.
struct SessionConnInfo {
  std::string SessionId, Sip;
  uint16_t Sport = 0;
  std::string Dip;
  uint16_t Dport = 0;
  SessionColumns Session;
};

struct SessionBriefInfo {
  uint32_t SessionNum = 0;
  uint32_t ConnectionNum = 0;
};

// Where the displays read; the defaults are the process's session manager, connection records and
// virtual-system look-up.
struct SessionSources {
  std::function<void(const std::function<bool(const ziv::core::sessions::SessionPtr&)>&)> visit;
  std::function<std::unordered_map<std::string, ziv::SessionConns>()> conns;
  std::function<common::rt::Error(uint16_t, std::string&)> vsysName;
  std::function<uint64_t()> connCount;
};
SessionSources ProcessSessionSources();

std::vector<SessionInfo> GetSessionDisplay(const SessionSources& src = ProcessSessionSources());
std::vector<SessionConnInfo> GetSessionConnDisplay(const SessionSources& src = ProcessSessionSources());
SessionBriefInfo GetSessionBriefDisplay(const SessionSources& src = ProcessSessionSources());

std::string SessionInfosJson(const std::vector<SessionInfo>& rows);
std::string SessionConnInfosJson(const std::vector<SessionConnInfo>& rows);
std::string SessionBriefJson(const SessionBriefInfo& b);

// A decimal port 0..65535; false for anything else.
bool ParsePort(std::string_view text, uint16_t& out);
// Seconds left shown as unsigned 32-bit: 0 when negative, 4294967295 at most.
uint32_t LeftTimeOf(int64_t remain);

}  // namespace mgmt::wcfg::worker::cfgfunc
