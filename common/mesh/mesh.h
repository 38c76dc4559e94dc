#pragma once
// Mesh socket client: a client socket bound to a local address and connected to a server, watched
// for input by one receive thread ("tolv-mesh-clt") shared by all clients, and rebuilt in the
// background every second after the server hangs up, from the same local address, with the same
// receive callback.
//
//   InitEpoll();
//   auto c = NewClient();
//   c->InitClient("127.0.0.1", 22399);
//   c->ServerIP = "127.0.0.1"; c->ServerPort = 20103;
//   c->Connect();                     // retried by the owner until it succeeds
//   c->AddEpoll([](int32_t fd) { /* MESH_RecvMsg until EAGAIN; Reconnect on 0 or an error */ });
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/rt/error.h"

namespace common::mesh {

using common::rt::Error;

// Called on the receive thread with the socket descriptor whenever messages wait.
using RecvCallBack = std::function<void(int32_t fd)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  std::atomic<int32_t> SockFd{-1};         // replaced by every reconnection; -1 while there is none
  std::atomic<bool> IsConnected{false};    // the owner sends only while it is true
  std::string ServerIP;                    // set by the owner before Connect
  int32_t ServerPort = 0;                  // set by the owner before Connect
  std::string ClientIP;                    // set by InitClient
  int32_t ClientPort = 0;                  // set by InitClient
  // Every send on the socket holds it and reads IsConnected and SockFd under it; Reconnect closes
  // the old descriptor only under it.
  std::mutex SendLock;

  // Creates and binds the socket and registers the client under it. Errors: "create sock failed",
  // "bind sock failed" (logged "bind fd error, ret=%d"); SockFd stays -1 then.
  Error InitClient(const std::string& clientIp, int32_t clientPort);
  // Connects SockFd to ServerIP:ServerPort. Error "connect failed" (logged "connect failed, ret=%d").
  Error Connect();
  // Watches the socket and stores the callback. Error "mesh add epoll failed".
  Error AddEpoll(RecvCallBack onRecv);
  // Stops watching the socket and unregisters the client.
  void RemoveFromEpoll();
  // Drops the socket (not connected, SockFd -1; shut down at once, closed under SendLock) and starts
  // the reconnection task "MeshReconnect(<server port>)". While one runs, further calls do nothing.
  void Reconnect();

  RecvCallBack OnRecv() const;

 private:
  void reconnectRuntime();
  Error connectFd(int32_t fd);

  mutable std::mutex mu_;  // guards onRecv_ and reconnecting_
  RecvCallBack onRecv_;
  bool reconnecting_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

inline ClientPtr NewClient() { return std::make_shared<Client>(); }

// Creates the receive descriptor and starts the receive thread; after a success later calls return
// at once. Error "init mesh socket err" (logged "init mesh socket err, ret=%d").
Error InitEpoll();

// Removes the registry entry of fd; false when there was none.
bool UnRegistClient(int32_t fd);
// The client registered under fd, or nullptr.
ClientPtr LookupClient(int32_t fd);

// The callback of every watched socket, on the receive thread: 1 for a descriptor without a client;
// a hang-up (0x10) reconnects; otherwise the client's receive callback runs. 0 then.
int32_t onCommonRecvMsg(int32_t fd, int32_t events);

}  // namespace common::mesh
