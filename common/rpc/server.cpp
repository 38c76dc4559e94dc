/*
 * Keeps a table of servers keyed by port, links each new one through the client library and
 * relinks it after the library reports that it quit. Announced ports enter the table first; they
 * are linked at once if the library has started, otherwise by the pass that follows the start. A
 * link or a quit notice changes a server's state under the notice lock, so neither can slip past
 * the other. Locks nest in the order link lock, notice lock, table lock, state lock.
 */
#include "common/rpc/server.h"

#include <map>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/rpc/fetch.h"
#include "common/rpc/json_decode.h"
#include "common/rpc/rpc_glue.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "gralo_mesh.h"
#include "ziv/core/logs/logs.h"

namespace common::rpc {

namespace logs = ziv::core::logs;
namespace json = boost::json;

namespace {

// Package state lives as long as the process: reconnect tasks and library threads use it to the end.
struct Table {
  std::shared_mutex mu;
  std::map<int64_t, ServerPtr> servers;  // entries are added, never removed or replaced
};
Table& Servers() {
  static auto* t = new Table;
  return *t;
}

// Serializes the start of the library; g_inited is atomic so that the link path can test it
// without this lock.
std::mutex g_initMu;
std::atomic<bool> g_inited{false};

common::tolvutils::Semaphore& ReInitSem() {
  static auto* s = new common::tolvutils::Semaphore(1);
  return *s;
}

// Peer-quit notices against the storing of a new link's handles: a notice that finds no server holding
// its handle is kept until initConnect stores that handle.
struct NoticeState {
  std::mutex mu;
  std::set<VEKT_CONNECT> orphans;
  std::map<const ServerInfo*, uint64_t> quits;  // notices per server, to tell a relink that failed again
};
NoticeState& Notices() {
  static auto* n = new NoticeState;
  return *n;
}

// The caller must hold Notices().mu, since the map is read here without locking. A server that
// never quit has no entry and counts as 0.
uint64_t QuitsOf(const ServerInfo& s) {
  auto it = Notices().quits.find(&s);
  return it == Notices().quits.end() ? 0 : it->second;
}

}  // namespace

// Ports are appended as elements decode, so a false return can leave some behind: a good first
// element followed by a number yields one port and an error. Use the list only on true.
bool DecodeServers(std::string_view payload, std::vector<int64_t>& ports, std::string& err) {
  json::value v;
  if (!detail::ParseJson(payload, v, err)) return false;
  if (!v.is_array()) {
    err = detail::TypeError(detail::KindName(v), "[]rpc.ReportServerInfo");
    return false;
  }
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) {
      err = detail::TypeError(detail::KindName(e), "rpc.ReportServerInfo");
      return false;
    }
    std::string ip, name;
    int64_t port = 0;
    if (!detail::DecodeText(e.as_object(), "server_ip", ip, err) ||
        !detail::DecodeInt(e.as_object(), "server_port", port, err) ||
        !detail::DecodeText(e.as_object(), "server_name", name, err))
      return false;
    ports.push_back(port);
  }
  return true;
}

// serverName_ is declared before remotePort_, so it copies the port text before that text is moved
// away.
ServerInfo::ServerInfo(std::string port)
    : serverName_(port), remotePort_(std::move(port)), reconnectLock_(std::make_shared<common::tolvutils::Semaphore>(1)) {}

void ServerInfo::SetConnState(ConnState s) {
  std::lock_guard<std::mutex> lk(stateLock_);
  StateInfo.ConnectState = s;
}

bool ServerInfo::IsConnStateSame(ConnState s) const {
  std::lock_guard<std::mutex> lk(stateLock_);
  return StateInfo.ConnectState == s;
}

ConnState ServerInfo::GetConnState() const {
  std::lock_guard<std::mutex> lk(stateLock_);
  return StateInfo.ConnectState;
}

void ServerInfo::ReconnectServer() {
  if (!reconnectLock_->Acquire()) return;  // a reconnect task of this server exists
  // Tested with the permit held, because an earlier task may have relinked the server between the
  // notice and this call.
  if (IsConnStateSame(ConnState::kConnected)) {
    reconnectLock_->Release();
    return;
  }
  // Servers are never removed from the table, so the task may keep a plain reference.
  bool started = common::rt::Go("VektReconnect(" + serverName_ + ")", [this] {
    reconnect(*this);
    // The permit must be back before the state is tested, or the nested ReconnectServer could not
    // acquire it.
    reconnectLock_->Release();
    // A notice that came while the permit was still held found no free permit: start again.
    if (IsConnStateSame(ConnState::kPeerQuit)) ReconnectServer();
  });
  // A task that never ran cannot give the permit back; keeping it would block every later
  // reconnect of this server.
  if (!started) reconnectLock_->Release();
}

bool ClientStarted() { return g_inited.load(); }

ServerPtr FindServer(int64_t port) {
  std::shared_lock<std::shared_mutex> lk(Servers().mu);
  auto it = Servers().servers.find(port);
  return it == Servers().servers.end() ? nullptr : it->second;
}

void VisitServers(const std::function<void(const ServerPtr&)>& fn) {
  // The callback runs on a copy with the table unlocked, so slow linking does not hold up inserts.
  // Servers added meanwhile are not visited.
  std::vector<ServerPtr> snapshot;
  {
    std::shared_lock<std::shared_mutex> lk(Servers().mu);
    for (auto& [port, s] : Servers().servers) snapshot.push_back(s);
  }
  for (auto& s : snapshot) fn(s);
}

void RpcClientInit() {
  {
    std::unique_lock<std::mutex> lk(g_initMu);
    if (!g_inited.load()) {
      if (tolv_init_vekt_rpc(&reconnectCallback_cgo) != 0) {
        lk.unlock();
        logs::Error("[wrpc]init reconnect callback failed");
        return;
      }
      // Set only after the library accepted the callback, so a failed start leaves the flag false.
      g_inited.store(true);
    }
  }
  (void)reInitServer();
}

std::optional<std::string> SaveRpcServerInfo(std::string_view payload, std::string_view) {
  std::vector<int64_t> ports;
  std::string err;
  if (!DecodeServers(payload, ports, err)) {
    logs::Error("failure to unmarshal server info, err=%s", err);
    return std::nullopt;
  }
  for (int64_t port : ports) {
    ServerPtr s;
    {
      // The exclusive lock spans lookup and insert, so two announcements of one port share a
      // single ServerInfo. It is dropped before linking, which can take long.
      std::unique_lock<std::shared_mutex> lk(Servers().mu);  // insert-if-absent
      auto it = Servers().servers.find(port);
      if (it == Servers().servers.end()) it = Servers().servers.emplace(port, std::make_shared<ServerInfo>(std::to_string(port))).first;
      s = it->second;
    }
    initServer(s);
  }
  return std::nullopt;
}

bool initServer(const ServerPtr& s) {
  if (!g_inited.load()) return false;
  if (!s) {
    logs::Error("invalid server item");
    return false;
  }
  // A quick test without the link lock; initConnectLocked repeats it under that lock. A server in
  // peer quit also counts as done here, as its reconnect task looks after it.
  if (!s->IsConnStateSame(ConnState::kNew)) return true;
  bool linkedNow = false;
  if (!initConnectLocked(*s, linkedNow)) return false;
  if (linkedNow) getServerRegInfo(s);
  return true;
}

bool reInitServer() {
  if (!ReInitSem().Acquire()) return false;  // another pass is running
  // Becomes true only if this pass made at least one link itself; false also covers a pass that
  // found nothing new.
  bool any = false;
  VisitServers([&](const ServerPtr& s) {
    if (!s->IsConnStateSame(ConnState::kNew)) return;
    bool linkedNow = false;
    if (initConnectLocked(*s, linkedNow) && linkedNow) {
      getServerRegInfo(s);
      any = true;
    }
  });
  ReInitSem().Release();
  return any;
}

bool initConnectLocked(ServerInfo& s, bool& linkedNow) {
  linkedNow = false;
  std::lock_guard<std::mutex> link(s.linkMu_);
  if (!s.IsConnStateSame(ConnState::kNew)) return true;  // another task linked it meanwhile
  const std::string addr = s.GetRemoteIp() + ":" + s.GetRemotePort();
  char* native = native_copy(addr.data(), addr.size());
  if (!native) return false;
  VEKT_CLIENT client = nullptr;
  VEKT_CONNECT conn = nullptr;
  int rc = tolv_vekt_link_server(native, &client, &conn);
  std::free(native);
  if (rc != 0) {
    int err = MESH_GetErrorNo();
    logs::Error("[wrpc]connect server=%s failed, ret=%d, errno=0x%x", s.GetServerName(), rc, err);
    // The state is still kNew, so the next announcement of the port or the next pass tries again.
    return false;
  }
  bool quitAlready;
  {
    // Storing the handle and looking for an orphan form one step under the notice lock. A notice
    // before it has left an orphan, which erase finds; a notice after it finds the handle in the
    // table. Split apart, a notice in between could be lost.
    std::lock_guard<std::mutex> lk(Notices().mu);
    s.SetClient(client);
    s.SetConnect(conn);
    s.SetConnState(ConnState::kConnected);
    quitAlready = Notices().orphans.erase(conn) > 0;
  }
  logs::Info("[wrpc]connect server=%s success", s.GetServerName());
  if (quitAlready) {
    // The server went away before the handles were stored: the notice applies now.
    {
      std::lock_guard<std::mutex> lk(Notices().mu);
      ++Notices().quits[&s];
      s.SetConnState(ConnState::kPeerQuit);
    }
    s.ReconnectServer();
  }
  linkedNow = true;
  return true;
}

bool initConnect(ServerInfo& s) {
  bool linkedNow = false;
  return initConnectLocked(s, linkedNow);
}

// Marks the matching servers under the notice lock, but starts their reconnects after releasing
// it, because the reconnect task takes the same lock.
void reconnectCallback(VEKT_CONNECT conn) {
  std::vector<ServerPtr> hit;
  {
    std::lock_guard<std::mutex> lk(Notices().mu);
    VisitServers([&](const ServerPtr& s) {
      if (s->GetConnect() != conn) return;
      ++Notices().quits[s.get()];
      s->SetConnState(ConnState::kPeerQuit);
      hit.push_back(s);
    });
    if (hit.empty() && conn) Notices().orphans.insert(conn);
  }
  for (auto& s : hit) s->ReconnectServer();
}

// Runs in the task that ReconnectServer starts and returns only once the server is connected. It
// relinks on the stored handle and stores no new one.
void reconnect(ServerInfo& s) {
  for (int64_t count = 0;; ++count) {
    logs::Info("[wrpc]begin to reconnect to server=%s, count=%d", s.GetServerName(), count);
    // Remembers the notice count before relinking. If it is 3 here and a notice arrives during
    // VEKT_Reconnect, it reads 4 afterwards, so the state stays peer quit and the loop tries again
    // without the pause. If it is still 3, kConnected is set under the same lock.
    uint64_t quits;
    {
      std::lock_guard<std::mutex> lk(Notices().mu);
      quits = QuitsOf(s);
    }
    if (VEKT_Reconnect(s.GetConnect()) == 0) {
      std::lock_guard<std::mutex> lk(Notices().mu);
      // A notice of the new link that came before this point leaves the server in peer quit.
      if (QuitsOf(s) == quits) {
        s.SetConnState(ConnState::kConnected);
        logs::Info("[wrpc]reconnect server=%s success", s.GetServerName());
        return;
      }
      continue;
    }
    logs::Error("[wrpc]reconnect server=%s failed, count=%d", s.GetServerName(), count);
    std::this_thread::sleep_for(common::rt::Seconds(10));
  }
}

}  // namespace common::rpc
