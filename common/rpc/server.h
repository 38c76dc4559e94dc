#pragma once
// RPC fetch servers: the server table (by port), the one-time start of the client library, linking a
// server, the library's peer-quit notice and the reconnect task of a server.
//
//   SaveRpcServerInfo(R"([{"server_ip":"127.0.0.1","server_port":20110,"server_name":"x"}])", "");
//   RpcClientInit();   // starts the library once, links every server still new
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tolvutils/semaphore.h"
#include "gralo_vekt.h"

namespace common::rpc {

// Connection states.
enum class ConnState : int32_t {
  kNew = 0,        // saved, never linked
  kConnected = 1,  // link or relink succeeded
  kPeerQuit = 2,   // the library reported the server gone; a reconnect task runs
};

struct ServerState {
  ConnState ConnectState = ConnState::kNew;
  bool IsConnecting = false;  // stays false
};

class ServerInfo;
bool initConnectLocked(ServerInfo& s, bool& linkedNow);

class ServerInfo {
 public:
  ServerInfo(std::string port);

  const std::string& GetServerName() const { return serverName_; }
  const std::string& GetRemoteIp() const { return remoteIp_; }
  const std::string& GetRemotePort() const { return remotePort_; }
  VEKT_CLIENT GetClient() const { return client_.load(); }
  void SetClient(VEKT_CLIENT c) { client_.store(c); }
  VEKT_CONNECT GetConnect() const { return connect_.load(); }
  void SetConnect(VEKT_CONNECT c) { connect_.store(c); }

  void SetConnState(ConnState s);
  bool IsConnStateSame(ConnState s) const;
  ConnState GetConnState() const;

  // Starts the reconnect task of this server unless one exists or the server is connected.
  void ReconnectServer();

 private:
  friend bool initConnectLocked(ServerInfo& s, bool& linkedNow);
  std::string serverName_;
  std::string remoteIp_ = "127.0.0.1";
  std::string remotePort_;
  std::atomic<VEKT_CLIENT> client_{nullptr};
  std::atomic<VEKT_CONNECT> connect_{nullptr};
  mutable std::mutex stateLock_;
  ServerState StateInfo;
  std::shared_ptr<common::tolvutils::Semaphore> reconnectLock_;
  std::mutex linkMu_;  // one task links this server at a time
};
using ServerPtr = std::shared_ptr<ServerInfo>;

// Starts the client library once (a failed start is tried again by the next call), then links every
// saved server still new.
void RpcClientInit();
// Handler of "RPC1" and of the snapshot's "rpcServerInfo": saves and links the announced servers.
// Always no answer.
std::optional<std::string> SaveRpcServerInfo(std::string_view payload, std::string_view code);

// The peer-quit handler: every server holding the connection goes to peer quit and reconnects.
void reconnectCallback(VEKT_CONNECT conn);

// Internal steps, exposed for the package's other parts and its tests.
// The announced list of SaveRpcServerInfo: an array of {"server_ip","server_port","server_name"}; the
// ports in order, or false with the error text.
bool DecodeServers(std::string_view payload, std::vector<int64_t>& ports, std::string& err);
bool initServer(const ServerPtr& s);
bool reInitServer();
bool initConnect(ServerInfo& s);
// initConnect that also tells whether this call made the link (false when another task had).
bool initConnectLocked(ServerInfo& s, bool& linkedNow);
void reconnect(ServerInfo& s);
bool ClientStarted();

// The server of a port, or nullptr; every server in map order.
ServerPtr FindServer(int64_t port);
void VisitServers(const std::function<void(const ServerPtr&)>& fn);

}  // namespace common::rpc
