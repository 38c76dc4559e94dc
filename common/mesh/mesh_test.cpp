#include "common/mesh/mesh.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mesh/mesh_glue.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "gralo_mesh.h"
#include "platform/gralo_mesh/testing.h"
#include "common/rt/eventually.h"

using namespace common::mesh;
using namespace std::chrono_literals;

namespace {

using common::rt::Eventually;
using gralo_mesh_testing::Frame;

// A TCP server on loopback that records the peer port of every connection it accepts.
struct Server {
  int lfd;
  int port;
  std::mutex mu;
  std::vector<int> peers;  // peer ports, in order
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::thread th;
  Server() {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(lfd, 8);
    th = std::thread([this] {
      while (!stop) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        int fd = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &pl);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lk(mu);
        peers.push_back(ntohs(peer.sin_port));
        fds.push_back(fd);
      }
    });
  }
  ~Server() {
    stop = true;
    th.join();
    for (int fd : fds) ::close(fd);
    ::close(lfd);
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> lk(mu);
    return peers.size();
  }
  int Fd(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    return fds.at(i);
  }
  int Peer(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    return peers.at(i);
  }
};

// A local port nobody holds right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A connected client whose callback counts its calls and drains the socket.
struct Connected {
  Server server;
  ClientPtr c = NewClient();
  int localPort = FreePort();
  std::atomic<int> calls{0};
  Connected() {
    EXPECT_FALSE(InitEpoll());
    EXPECT_FALSE(c->InitClient("127.0.0.1", localPort));
    c->ServerIP = "127.0.0.1";
    c->ServerPort = server.port;
    EXPECT_FALSE(c->Connect());
    EXPECT_TRUE(c->IsConnected);
    EXPECT_FALSE(c->AddEpoll([this](int32_t fd) {
      ++calls;
      char buf[256];
      MESH_MSG_VEC_S v[4];
      uint32_t n = 4;
      while (MESH_RecvMsg(fd, buf, sizeof buf, v, &n) > 0) n = 4;
    }));
    EXPECT_TRUE(Eventually([&] { return server.Accepted() == 1; }));
  }
  ~Connected() {
    c->RemoveFromEpoll();
    if (c->SockFd >= 0) MESH_Close(c->SockFd);
  }
};

TEST(MeshClient, MessagesReachTheCallbackAndUnknownDescriptorsNothing) {
  Connected k;
  std::string f = Frame(1, "hi");
  ASSERT_EQ(::send(k.server.Fd(0), f.data(), f.size(), 0), ssize_t(f.size()));
  ASSERT_TRUE(Eventually([&] { return k.calls == 1; }));
  EXPECT_EQ(onCommonRecvMsg(123456, 0x01), 1);
  EXPECT_FALSE(UnRegistClient(123456));
  EXPECT_EQ(LookupClient(k.c->SockFd), k.c);
  EXPECT_EQ(k.calls, 1);
}

TEST(MeshClient, HangUpReconnectsFromTheSameLocalPortUnderTheNewDescriptorOnly) {
  Connected k;
  const int oldFd = k.c->SockFd;
  EXPECT_EQ(k.server.Peer(0), k.localPort);
  // A hang-up report with the readable bit also set is a hang-up only.
  EXPECT_EQ(onCommonRecvMsg(oldFd, 0x11), 0);
  EXPECT_FALSE(k.c->IsConnected);
  ASSERT_TRUE(Eventually([&] { return k.server.Accepted() == 2 && k.c->IsConnected; }));
  EXPECT_EQ(k.calls, 0);
  EXPECT_EQ(k.server.Peer(1), k.localPort);
  const int newFd = k.c->SockFd;
  EXPECT_GE(newFd, 0);
  EXPECT_EQ(LookupClient(newFd), k.c);
  if (newFd != oldFd) {
    EXPECT_EQ(LookupClient(oldFd), nullptr);
  }
  // The receive callback survived the reconnection.
  std::string g = Frame(2, "again");
  ::send(k.server.Fd(1), g.data(), g.size(), 0);
  ASSERT_TRUE(Eventually([&] { return k.calls == 1; }));
  // The server hangs up: the receive thread reconnects, again from the same port.
  ::shutdown(k.server.Fd(1), SHUT_RDWR);
  ASSERT_TRUE(Eventually([&] { return k.server.Accepted() == 3 && k.c->IsConnected; }));
  EXPECT_EQ(k.server.Peer(2), k.localPort);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(k.server.Accepted(), 3u);
}

TEST(MeshClient, ReconnectWhileOneRunsDoesNothing) {
  Connected k;
  k.c->Reconnect();
  EXPECT_FALSE(k.c->IsConnected);
  EXPECT_EQ(k.c->SockFd, -1);
  k.c->Reconnect();
  k.c->Reconnect();
  EXPECT_LE(common::rt::RunningTasks()["MeshReconnect(" + std::to_string(k.server.port) + ")"], 1);
  ASSERT_TRUE(Eventually([&] { return k.c->IsConnected.load(); }));
  std::this_thread::sleep_for(common::rt::Seconds(1) + 300ms);  // a second task would have connected by now
  EXPECT_EQ(k.server.Accepted(), 2u);
  EXPECT_EQ(k.server.Peer(1), k.localPort);
}

TEST(MeshClient, ReconnectWakesABlockedSendAndClosesOnlyAfterIt) {
  Connected k;  // the server never reads
  std::atomic<bool> sending{false}, sendDone{false};
  int rc = 0, err = 0;
  std::thread sender([&] {
    std::string big(64 << 20, 'b');  // far more than the socket buffers take
    std::lock_guard<std::mutex> lk(k.c->SendLock);
    int fd = k.c->SockFd;  // read under the lock, as every sender does
    sending = true;
    rc = MESH_SendMsg(fd, 1, big.data(), uint32_t(big.size()));
    err = MESH_GetErrorNo();
    sendDone = true;
  });
  ASSERT_TRUE(Eventually([&] { return sending.load(); }));
  k.c->Reconnect();
  // Reconnect returned: the send had let go of the lock, woken by the shutdown (not by its 5 s limit).
  EXPECT_TRUE(sendDone);
  sender.join();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err, ETIMEDOUT);
  // One reconnection (the server takes it a little after the client's connect returns).
  ASSERT_TRUE(Eventually([&] { return k.c->IsConnected.load() && k.server.Accepted() == 2; }));
}

TEST(MeshClient, FailuresLeaveNoSocket) {
  ASSERT_FALSE(InitEpoll());
  auto c = NewClient();
  struct Case {
    const char* ip;
    int port;
  } bad[] = {{"localhost", 0}, {"1.2.3", 0}, {"255.255.255.255x", 0}, {"127.0.0.1", 70000}, {"", 0}};
  for (auto& b : bad) {
    auto err = c->InitClient(b.ip, b.port);
    EXPECT_EQ(err.Text(), "bind sock failed") << b.ip;
    EXPECT_EQ(c->SockFd, -1);
  }
  ASSERT_FALSE(c->InitClient("127.0.0.1", 0));
  c->ServerIP = "127.0.0.1";
  c->ServerPort = FreePort();  // nobody listens
  EXPECT_EQ(c->Connect().Text(), "connect failed");
  EXPECT_FALSE(c->IsConnected);
  c->ServerIP = "not an address";
  EXPECT_EQ(c->Connect().Text(), "connect failed");
  c->RemoveFromEpoll();
  EXPECT_EQ(LookupClient(c->SockFd), nullptr);
  MESH_Close(c->SockFd);
}

}  // namespace
