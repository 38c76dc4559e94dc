// Mesh sockets: message frames over TCP/IPv4, and an epoll wrapper carrying 32-byte records.
#include "gralo_mesh.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/gralo_mesh/frames.h"

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kReadChunk = 65536;

// Kept per thread, so a failure on one thread does not replace the error another is about to read.
// Successful calls leave it as it is.
thread_local int t_lastError = 0;

int Fail(int e) {
  t_lastError = e;
  errno = e;
  return -1;
}

// Sending and receiving have separate locks, so a sender waiting for room does not hold up a
// receiver. Calls hold a shared_ptr, which keeps the object alive when MESH_Close takes it out of
// the table.
struct Sock {
  std::mutex sendMu;
  int sendTimeoutMs = 0;  // 0: none; guarded by sendMu
  std::mutex recvMu;
  gralo_mesh::RecvBuffer recv;
  // Guarded by recvMu. Once set, no further read is made, but whole frames already received are
  // still handed out first.
  bool eof = false;
};

// The caller's full record for each watched descriptor. The kernel's event carries only the
// descriptor, so MESH_EpollWait looks up the rest here.
struct EpSet {
  std::mutex mu;
  std::unordered_map<int, MESH_EPOLL_EVENT_S> recs;
};

// Never destroyed: event threads of the caller may still close sockets while the process exits.
std::mutex& g_mu = *new std::mutex;  // guards both tables
auto& g_socks = *new std::unordered_map<int, std::shared_ptr<Sock>>;
auto& g_sets = *new std::unordered_map<int, std::shared_ptr<EpSet>>;

std::shared_ptr<Sock> FindSock(int fd) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_socks.find(fd);
  return it == g_socks.end() ? nullptr : it->second;
}

std::shared_ptr<EpSet> FindSet(int epfd) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_sets.find(epfd);
  return it == g_sets.end() ? nullptr : it->second;
}

bool ToSockaddr(const MESH_SOCKADDR_S* a, uint32_t len, sockaddr_in& out) {
  if (!a || len < sizeof(MESH_SOCKADDR_S) || a->ucFamily != MESH_AF) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  // Port and address are copied unchanged, so the caller must give them in network byte order.
  out.sin_port = a->usPort;
  out.sin_addr.s_addr = a->uiAddr;
  return true;
}

uint32_t ToEpoll(uint32_t mask) {
  uint32_t e = 0;
  if (mask & MESH_EPOLLIN) e |= EPOLLIN;
  if (mask & MESH_EPOLLOUT) e |= EPOLLOUT;
  // Only the peer's half-close has to be asked for; epoll reports EPOLLHUP and EPOLLERR unasked,
  // and FromEpoll folds all three into MESH_EPOLLHUP.
  if (mask & MESH_EPOLLHUP) e |= EPOLLRDHUP;
  return e;
}

uint32_t FromEpoll(uint32_t e) {
  uint32_t m = 0;
  if (e & EPOLLIN) m |= MESH_EPOLLIN;
  if (e & EPOLLOUT) m |= MESH_EPOLLOUT;
  if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) m |= MESH_EPOLLHUP;
  return m;
}

// Writes the low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01. Le32 in
// frames.cpp reads it back.
void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

extern "C" {

int MESH_Socket(int domain, int type, int protocol) {
  if (domain != 0 || type != 0 || protocol != 0) return Fail(EAFNOSUPPORT);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errno);
  std::lock_guard<std::mutex> lk(g_mu);
  g_socks[fd] = std::make_shared<Sock>();
  return fd;
}

int MESH_SetSockOpt(int fd, int level, int optname, const void* optval, uint32_t optlen) {
  auto s = FindSock(fd);
  if (!s) return Fail(EBADF);
  if (level != MESH_SOL_SOCKET || optname != MESH_SO_SNDTIMEO || optlen != 4 || !optval) return Fail(ENOPROTOOPT);
  int32_t ms = 0;
  // Copied bytewise, so optval need not be aligned.
  std::memcpy(&ms, optval, 4);
  if (ms < 0) return Fail(EINVAL);
  // Waits for a send in progress; the new limit applies from the next one.
  std::lock_guard<std::mutex> lk(s->sendMu);
  s->sendTimeoutMs = ms;
  return 0;
}

int MESH_Bind(int fd, const MESH_SOCKADDR_S* addr, uint32_t addrlen) {
  if (!FindSock(fd)) return Fail(EBADF);
  sockaddr_in sa;
  if (!ToSockaddr(addr, addrlen, sa)) return Fail(EAFNOSUPPORT);
  int one = 1;
  // Lets a restarted service bind its port while old connections still linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Fail(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(errno);
  return 0;
}

int MESH_Connect(int fd, const MESH_SOCKADDR_S* addr, uint32_t addrlen) {
  if (!FindSock(fd)) return Fail(EBADF);
  sockaddr_in sa;
  if (!ToSockaddr(addr, addrlen, sa)) return Fail(EAFNOSUPPORT);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return Fail(errno);
  // Interrupted: the connection goes on in the background; wait for its outcome.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Fail(errno);
  }
  // Being writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(errno);
  return err ? Fail(err) : 0;
}

int MESH_Close(int fd) {
  // Lock order is g_mu, then a set's mu. The other functions release g_mu before they lock a set,
  // and must go on doing so to avoid a deadlock.
  std::lock_guard<std::mutex> lk(g_mu);
  for (auto& [epfd, set] : g_sets) {
    std::lock_guard<std::mutex> sl(set->mu);
    if (set->recs.erase(fd)) ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  }
  // The descriptor may be a socket or an epoll set; erasing it from the table that lacks it does
  // nothing.
  g_socks.erase(fd);
  g_sets.erase(fd);
  // Closed under the lock: the number cannot be handed out again and registered before it is forgotten.
  if (::close(fd) != 0 && errno != EINTR) return Fail(errno);
  return 0;
}

int MESH_GetErrorNo(void) { return t_lastError; }

void MESH_SetErrorNo(int err) { t_lastError = err; }

int MESH_SendMsg(int fd, uint32_t msgId, const void* data, uint32_t len) {
  auto s = FindSock(fd);
  if (!s) return Fail(EBADF);
  // The length is returned as an int, so larger values could not be reported.
  if (len > INT32_MAX) return Fail(EMSGSIZE);
  if (len > 0 && !data) return Fail(EINVAL);
  // Held for the whole frame, so that frames from several threads do not mix in the stream.
  std::lock_guard<std::mutex> lk(s->sendMu);
  unsigned char hdr[kHeader];
  PutLe32(hdr, msgId);
  PutLe32(hdr + 4, len);
  const size_t total = kHeader + len;
  size_t sent = 0;
  using Clock = std::chrono::steady_clock;
  const bool timed = s->sendTimeoutMs > 0;
  // One deadline for the whole frame, not per write. It starts once the lock is held, so waiting
  // for another sender does not count.
  const auto deadline = Clock::now() + std::chrono::milliseconds(s->sendTimeoutMs);
  auto cut = [&](int e) {
    if (sent > 0) ::shutdown(fd, SHUT_RDWR);  // a frame cut short: the stream is no longer usable
    return Fail(e);
  };
  while (sent < total) {
    iovec iov[2];
    int n = 0;
    // Resumes after a partial write: with 11 bytes sent the header is done and the data goes on at
    // offset 3. An empty message sends the header alone.
    if (sent < kHeader) iov[n++] = {hdr + sent, kHeader - sent};
    size_t dataOff = sent < kHeader ? 0 : sent - kHeader;
    if (len > dataOff) iov[n++] = {const_cast<char*>(static_cast<const char*>(data)) + dataOff, len - dataOff};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    // The call must not block, or the time limit in the poll below would have no effect.
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE.
    ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = -1;
      if (timed) {
        // Rounded down to whole milliseconds, so less than one left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return cut(ETIMEDOUT);
        wait = static_cast<int>(left);
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return cut(errno);
      continue;
    }
    return cut(w < 0 ? errno : EPIPE);
  }
  return static_cast<int>(len);
}

int MESH_RecvMsg(int fd, char* buf, uint32_t buflen, MESH_MSG_VEC_S* vecs, uint32_t* count) {
  if (!count) return Fail(EINVAL);
  // On entry count is the number of vectors, on return the number filled. It is set to 0 early, so
  // the failures below leave no stale count.
  const uint32_t room = *count;
  *count = 0;
  if (!buf || !vecs || room == 0) return Fail(EINVAL);
  auto s = FindSock(fd);
  if (!s) return Fail(EBADF);
  std::lock_guard<std::mutex> lk(s->recvMu);
  uint32_t filled = 0;
  size_t used = 0;
  int readErr = 0;
  for (;;) {
    // Cutting comes before reading, so frames left from an earlier call go out first and a full
    // result needs no read at all.
    const gralo_mesh::Cut cut = gralo_mesh::CutFrames(s->recv, buf, buflen, vecs, room, filled, used);
    if (cut == gralo_mesh::Cut::kTooLong) return Fail(EMSGSIZE);
    // What waits is in this process's memory, where epoll does not see it. The caller should
    // therefore call again until it gets EAGAIN or 0 rather than wait for another event.
    if (cut == gralo_mesh::Cut::kFull) break;  // the rest waits for the next call
    if (s->eof) break;
    char tmp[kReadChunk];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n > 0) {
      s->recv.in.append(tmp, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      s->eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) readErr = errno;
    break;
  }
  if (filled > 0) {
    *count = filled;
    return static_cast<int>(filled);
  }
  if (readErr) return Fail(readErr);
  // End of file is reported only when no whole frame is left; the start of an unfinished one is
  // not handed out.
  if (s->eof) return 0;
  return Fail(EAGAIN);
}

int MESH_EpollCreate(void) {
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Fail(errno);
  std::lock_guard<std::mutex> lk(g_mu);
  g_sets[epfd] = std::make_shared<EpSet>();
  return epfd;
}

int MESH_EpollCtl(int epfd, int op, int fd, const MESH_EPOLL_EVENT_S* event) {
  auto set = FindSet(epfd);
  if (!set) return Fail(EBADF);
  if (fd < 0) return Fail(EBADF);
  // Held across epoll_ctl and the table change, so a waiter that already has the new event finds
  // its record.
  std::lock_guard<std::mutex> lk(set->mu);
  if (op == MESH_EPOLL_CTL_DEL) {
    if (::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0) return Fail(errno);
    set->recs.erase(fd);
    return 0;
  }
  if ((op != MESH_EPOLL_CTL_ADD && op != MESH_EPOLL_CTL_MOD) || !event) return Fail(EINVAL);
  epoll_event ev{};
  ev.events = ToEpoll(event->uiEvents);
  ev.data.fd = fd;
  if (::epoll_ctl(epfd, op == MESH_EPOLL_CTL_ADD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) return Fail(errno);
  // Stored only after the kernel has accepted the change, so a failed call leaves the old record
  // in place.
  set->recs[fd] = *event;
  return 0;
}

int MESH_EpollWait(int epfd, MESH_EPOLL_EVENT_S* events, int maxEvents, int timeoutMs) {
  auto set = FindSet(epfd);
  if (!set) return Fail(EBADF);
  if (!events || maxEvents <= 0) return Fail(EINVAL);
  constexpr int kBatch = 64;
  epoll_event evs[kBatch];
  // The set is not locked while waiting, so other threads can add and remove descriptors
  // meanwhile. One call returns at most 64 events; further ones are left for the next.
  int n = ::epoll_wait(epfd, evs, std::min(maxEvents, kBatch), timeoutMs);
  if (n < 0) return Fail(errno);
  int out = 0;
  std::lock_guard<std::mutex> lk(set->mu);
  for (int i = 0; i < n; ++i) {
    auto it = set->recs.find(evs[i].data.fd);
    if (it == set->recs.end()) continue;  // removed meanwhile
    events[out] = it->second;
    // The caller gets its own record back, with the requested events replaced by those that
    // occurred.
    events[out].uiEvents = FromEpoll(evs[i].events);
    ++out;
  }
  // May be 0 before the time-out has passed, if the records of all reported descriptors were
  // removed meanwhile.
  return out;
}

}  // extern "C"
