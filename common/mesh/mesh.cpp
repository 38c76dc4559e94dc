#include "common/mesh/mesh.h"

#include <thread>
#include <utility>
#include <unordered_map>

#include "common/mesh/mesh_glue.h"
#include "common/rt/duration.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "gralo_mesh.h"
#include "ziv/core/logs/logs.h"

namespace common::mesh {

namespace logs = ziv::core::logs;

namespace {

constexpr int32_t kHangUp = 0x10;

struct Registry {
  std::mutex mu;
  std::unordered_map<int32_t, ClientPtr> clients;
};
Registry& Reg() {
  static auto* r = new Registry;  // lives as long as the process
  return *r;
}

void Register(int32_t fd, ClientPtr c) {
  std::lock_guard<std::mutex> lk(Reg().mu);
  Reg().clients[fd] = std::move(c);
}

std::mutex g_initMu;
std::atomic<int32_t> g_recvEpfd{-1};

}  // namespace

Error InitEpoll() {
  std::lock_guard<std::mutex> lk(g_initMu);
  if (g_recvEpfd.load() >= 0) return {};
  if (int ret = init_socket_recv_epoll(&g_recvEpfd)) {
    g_recvEpfd.store(-1);
    logs::Error("init mesh socket err, ret=%d", ret);
    return Error("init mesh socket err");
  }
  return {};
}

bool UnRegistClient(int32_t fd) {
  std::lock_guard<std::mutex> lk(Reg().mu);
  return Reg().clients.erase(fd) > 0;
}

ClientPtr LookupClient(int32_t fd) {
  std::lock_guard<std::mutex> lk(Reg().mu);
  auto it = Reg().clients.find(fd);
  return it == Reg().clients.end() ? nullptr : it->second;
}

int32_t onCommonRecvMsg(int32_t fd, int32_t events) {
  ClientPtr c = LookupClient(fd);
  if (!c) {
    logs::Error("mesh can not find related client");
    return 1;
  }
  if (events & kHangUp) {
    logs::Error("Mesh server hup. mesh client: %d", fd);
    c->IsConnected.store(false);
    c->Reconnect();
    return 0;
  }
  if (RecvCallBack cb = c->OnRecv()) {
    cb(fd);
  } else {
    logs::Error("mesh nil on call back");
  }
  return 0;
}

RecvCallBack Client::OnRecv() const {
  std::lock_guard<std::mutex> lk(mu_);
  return onRecv_;
}

Error Client::InitClient(const std::string& clientIp, int32_t clientPort) {
  ClientIP = clientIp;
  ClientPort = clientPort;
  int32_t fd = mesh_socket();
  if (fd == -1) return Error("create sock failed");
  if (int32_t ret = bind_fd(ClientIP.c_str(), ClientPort, fd)) {
    logs::Error("bind fd error, ret=%d", ret);
    MESH_Close(fd);
    return Error("bind sock failed");
  }
  Register(fd, shared_from_this());
  SockFd.store(fd);
  return {};
}

Error Client::connectFd(int32_t fd) {
  if (int32_t ret = connect_server(ServerIP.c_str(), ServerPort, fd)) {
    logs::Error("connect failed, ret=%d", ret);
    return Error("connect failed");
  }
  return {};
}

Error Client::Connect() {
  if (auto err = connectFd(SockFd.load())) return err;
  IsConnected.store(true);
  logs::Info("connect mesh server success.");
  return {};
}

Error Client::AddEpoll(RecvCallBack onRecv) {
  // The callback is in place before the first event can ask for it.
  RecvCallBack previous;
  {
    std::lock_guard<std::mutex> lk(mu_);
    previous = std::exchange(onRecv_, std::move(onRecv));
  }
  if (int32_t ret = add_epoll(SockFd.load())) {
    logs::Error("add epoll failed, ret=%d", ret);
    std::lock_guard<std::mutex> lk(mu_);
    onRecv_ = std::move(previous);
    return Error("mesh add epoll failed");
  }
  return {};
}

void Client::RemoveFromEpoll() {
  int32_t fd = SockFd.load();
  remove_from_epoll(fd);
  UnRegistClient(fd);
}

void Client::Reconnect() {
  int32_t fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (reconnecting_) return;  // one reconnection task per client
    reconnecting_ = true;
    IsConnected.store(false);
    fd = SockFd.exchange(-1);
  }
  // Out of the receive machinery and the registry before the number is given back to the system,
  // so a new socket that gets it is never taken for this one. A send blocked on the socket is woken
  // by the shutdown; the descriptor is closed only under the send lock, so no sender can write to a
  // closed or reused number.
  if (fd >= 0) {
    remove_from_epoll(fd);
    UnRegistClient(fd);
    shutdown_fd(fd);
    std::lock_guard<std::mutex> lk(SendLock);
    MESH_Close(fd);
  }
  auto self = shared_from_this();
  if (!common::rt::Go(common::rt::Format("MeshReconnect(%d)", ServerPort), [self] { self->reconnectRuntime(); })) {
    logs::Error("start mesh reconnect task failed");
    std::lock_guard<std::mutex> lk(mu_);
    reconnecting_ = false;
  }
}

void Client::reconnectRuntime() {
  for (;;) {
    std::this_thread::sleep_for(common::rt::Seconds(1));
    // The socket is built aside and published only once every step has succeeded.
    int32_t fd = mesh_socket();
    if (fd == -1) {
      logs::Error("create sock failed.");
      continue;
    }
    logs::Info("create sock success.");
    if (int32_t ret = bind_fd(ClientIP.c_str(), ClientPort, fd)) {
      logs::Error("Mesh bind fd ret is : %d", ret);
      MESH_Close(fd);
      continue;
    }
    if (auto err = connectFd(fd)) {
      logs::Error("Mesh reconnect failed : %s", err);
      MESH_Close(fd);
      continue;
    }
    logs::Info("connect mesh server success.");
    logs::Info("reconnect succeed.");
    Register(fd, shared_from_this());
    if (add_epoll(fd) != 0) {
      logs::Error("add epoll failed");
      UnRegistClient(fd);
      MESH_Close(fd);
      continue;
    }
    logs::Info("mesh reconnect succeed.");
    std::lock_guard<std::mutex> lk(mu_);
    SockFd.store(fd);
    IsConnected.store(true);
    reconnecting_ = false;
    return;
  }
}

}  // namespace common::mesh
