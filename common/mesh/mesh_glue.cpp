/*
 * Wraps the mesh library's socket and epoll calls in plain integer results and runs the loop that
 * hands ready descriptors to their callbacks. init_socket_recv_epoll has to come first: it
 * publishes the place of the receive descriptor, which add_epoll and remove_from_epoll then look
 * up on each call. Sockets made by mesh_socket are passed around by number and stay the caller's
 * to close.
 */
#include "common/mesh/mesh_glue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/mesh/mesh.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "gralo_mesh.h"

namespace common::mesh {

namespace {

constexpr int kMaxEvents = 32;
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kWatchMask = MESH_EPOLLIN | MESH_EPOLLHUP;  // 17

// Points at the caller's own variable, so that variable must outlive every later lookup; in
// return, a -1 stored there is seen at once.
std::atomic<std::atomic<int32_t>*> g_recvEpfdSlot{nullptr};  // where the receive descriptor is kept

// A mesh address from a dotted IPv4 text and a port; false for anything else.
bool MeshAddr(const char* ip, int32_t port, MESH_SOCKADDR_S& out) {
  std::memset(&out, 0, sizeof out);
  in_addr a;
  // The range test comes before the 16-bit cast, which would turn 70000 into port 4464.
  if (!ip || port < 0 || port > 65535 || ::inet_pton(AF_INET, ip, &a) != 1) return false;
  out.ucFamily = MESH_AF;
  out.usPort = htons(static_cast<uint16_t>(port));
  out.uiAddr = a.s_addr;
  return true;
}

// Turns an error number of 0 into -1, so a failed call never reads as success.
int32_t LastError() {
  int e = MESH_GetErrorNo();
  return e ? e : -1;
}

int on_common_recv_msg(int fd, uint32_t events, void*) { return onCommonRecvMsg(fd, static_cast<int32_t>(events)); }

}  // namespace

int init_socket_recv_epoll(std::atomic<int32_t>* epfd) {
  int fd = MESH_EpollCreate();
  epfd->store(fd);
  if (fd < 0) return -1;
  g_recvEpfdSlot.store(epfd);
  if (!common::rt::Go("tolv-mesh-clt", [fd] { sock_epoll_task_entry(fd); })) {
    MESH_Close(fd);
    // The slot still points here, so this store keeps receive_epoll_fd from returning the closed
    // number.
    epfd->store(-1);
    return EAGAIN;
  }
  return 0;
}

void sock_epoll_task_entry(int32_t epfd) {
  MESH_EPOLL_EVENT_S recs[kMaxEvents];
  for (;;) {
    int n = MESH_EpollWait(epfd, recs, kMaxEvents, -1);
    if (n <= 0) {
      // A wait that fails for another reason than a signal is retried after a pause, never in a spin.
      if (n < 0 && MESH_GetErrorNo() != EINTR) std::this_thread::sleep_for(common::rt::Millis(100));
      continue;
    }
    // Callbacks run one after another on this thread, so a slow one delays the rest of the batch.
    for (int i = 0; i < n; ++i)
      if (recs[i].pfCallback) recs[i].pfCallback(recs[i].iFd, recs[i].uiEvents, recs[i].pContext);
  }
}

int32_t mesh_socket() {
  int fd = MESH_Socket(0, 0, 0);
  if (fd == -1) return -1;
  uint32_t timeout = kSendTimeoutMs;
  if (MESH_SetSockOpt(fd, MESH_SOL_SOCKET, MESH_SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    MESH_Close(fd);
    return -1;
  }
  return fd;
}

int32_t bind_fd(const char* ip, int32_t port, int32_t fd) {
  MESH_SOCKADDR_S a;
  if (!MeshAddr(ip, port, a)) return -1;
  return MESH_Bind(fd, &a, sizeof a) == 0 ? 0 : LastError();
}

int32_t connect_server(const char* ip, int32_t port, int32_t fd) {
  MESH_SOCKADDR_S a;
  if (!MeshAddr(ip, port, a)) return -1;
  return MESH_Connect(fd, &a, sizeof a) == 0 ? 0 : LastError();
}

int32_t add_epoll(int32_t fd) {
  MESH_EPOLL_EVENT_S rec;
  std::memset(&rec, 0, sizeof rec);
  rec.uiEvents = kWatchMask;
  rec.pfCallback = &on_common_recv_msg;
  rec.iFd = fd;
  return MESH_EpollCtl(receive_epoll_fd(), MESH_EPOLL_CTL_ADD, fd, &rec) == 0 ? 0 : -1;
}

int32_t remove_from_epoll(int32_t fd) {
  return MESH_EpollCtl(receive_epoll_fd(), MESH_EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : -1;
}

int32_t shutdown_fd(int32_t fd) {
  linger l{1, 0};
  int rc = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // The shutdown stands first in the condition, so it runs even when setting the linger option
  // failed.
  return (::shutdown(fd, SHUT_RDWR) == 0 && rc == 0) ? 0 : -1;
}

int32_t receive_epoll_fd() {
  std::atomic<int32_t>* p = g_recvEpfdSlot.load();
  return p ? p->load() : -1;
}

}  // namespace common::mesh
