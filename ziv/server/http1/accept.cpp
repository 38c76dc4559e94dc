// The accept loop of a listening socket and the server's set of connections.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/rt/duration.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/http1/connection.h"

namespace ziv::server::http1 {

namespace logs = ziv::core::logs;

namespace {

// How long accepting waits for descriptors asked back when none was left.
const std::chrono::nanoseconds kGiveWayWait = common::rt::Millis(100);

}  // namespace

void HttpServer::State::Sweep(int64_t nowNs) {
  std::vector<std::shared_ptr<Connection>> expired;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [p, c] : conns)
      if (c->MarkExpired(nowNs)) expired.push_back(c);
  }
  for (auto& c : expired) poll::Pool::Get().Post(poll::FuncTask([c] { c->Kick(poll::kNoteTimer); }));
}

HttpServer::HttpServer(Options o) : st_(std::make_shared<State>()) {
  st_->opt = std::move(o);
  poll::Pool::Get().AddSweeper(st_.get());
}

HttpServer::~HttpServer() {
  Close();
  poll::Pool::Get().RemoveSweeper(st_.get());
}

size_t HttpServer::ConnCount() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->conns.size();
}

std::shared_ptr<ServerConn> HttpServer::ShedOldestWaiting() {
  // Another thread may complete the oldest request meanwhile: the next oldest is tried then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::shared_ptr<Connection> oldest;
    int64_t since = 0;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      for (auto& [p, c] : st_->conns) {
        int64_t w = c->WaitingSince();
        if (w > 0 && (!oldest || w < since)) {
          oldest = c;
          since = w;
        }
      }
    }
    if (!oldest) return nullptr;
    if (oldest->Shed(since)) return oldest;
  }
  return nullptr;
}

Error HttpServer::Serve(int listenFd) {
  auto st = st_;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->closed) {
      ::close(listenFd);
      return Error("http: Server closed");
    }
    st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wakeFd < 0) {
      // Without it Close could never end the loop: the listener, its socket and this task would stay.
      const int e = errno;
      ::close(listenFd);
      return Error(std::string("http: cannot serve: ") + std::strerror(e));
    }
    st->serving = true;
  }
  sockaddr_storage self{};
  socklen_t selfLen = sizeof self;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&self), &selfLen);
  bool isUnix = self.ss_family == AF_UNIX;
  Error result;
  int backoffMs = 5;
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents) break;
    // A listening socket that reports an error or a hang-up accepts nothing more (its reads would
    // only say "try again", for ever).
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      result = Error("accept: listener failed");
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    // Everything that is waiting, in the order it came.
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        const int err = errno;
        if (err == EMFILE || err == ENFILE) {
          // No descriptor left (the limit may have been lowered meanwhile): accepting goes on once a
          // stalled client has given its own back.
          auto& descriptors = poll::Descriptors::Get();
          descriptors.Refresh();
          descriptors.Arm();
          // The client that has left its answer quiet for the longest gives way, else the connection
          // that has waited longest for the rest of its request (as at the connection ceiling).
          const bool asked = descriptors.Shed() || ShedOldestWaiting() != nullptr;
          (void)descriptors.AwaitGiveBack(asked ? kGiveWayWait : std::chrono::nanoseconds(0));
          if (asked) continue;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          logs::Error("http: Accept error: %s; retrying in %dms", std::strerror(err), backoffMs);
          ::usleep(static_cast<useconds_t>(backoffMs) * 1000);
          backoffMs = std::min(backoffMs * 2, 1000);
          break;
        }
        result = Error(std::string("accept: ") + std::strerror(err));
        goto done;
      }
      backoffMs = 5;
      // Its descriptor counts among those clients hold: beyond the budget a stalled client gives way (a
      // quiet answer's, else a connection waiting for the rest of its request), and with none to, the
      // newcomer is refused.
      if (!poll::Descriptors::Get().Add() && !ShedOldestWaiting()) {
        logs::Warn("http: no descriptor left for a new connection (limit %d): closed", poll::Descriptors::Get().Limit());
        ::close(fd);
        poll::Descriptors::Get().Give();
        continue;
      }
      std::string peer, identity;
      if (isUnix) {
        peer = ziv::server::conn::UnixPeerName(ss, len);
        identity = peer;
      } else {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pport, lport;
        std::string pip = ziv::server::conn::AddrText(reinterpret_cast<sockaddr*>(&ss), &pport);
        sockaddr_storage local{};
        socklen_t llen = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
        std::string lip = ziv::server::conn::AddrText(reinterpret_cast<sockaddr*>(&local), &lport);
        peer = (pip.find(':') != std::string::npos ? "[" + pip + "]" : pip) + ":" + pport;
        identity = pip + "#" + pport + "#0#" + lip + "#" + lport;
      }
      auto conn = std::make_shared<Connection>(st, fd, std::move(peer), std::move(identity));
      // The open hook runs here, in accept order, before any thread can serve the connection.
      conn->Report(ConnState::kNew);
      {
        std::lock_guard<std::mutex> lk(st->mu);
        st->conns.emplace(conn.get(), conn);
        if (st->closed) conn->Shutdown();
      }
      conn->ArmFirstDeadline();
      if (!conn->Register()) {
        logs::Error("http: cannot watch a connection: %s", std::strerror(errno));
        {
          std::lock_guard<std::mutex> lk(st->mu);
          st->conns.erase(conn.get());
        }
        conn->Shutdown();
        ::close(fd);
        poll::Descriptors::Get().Give();
        conn->Report(ConnState::kClosed);
      }
    }
  }
done:
  const int closeErrno = ::close(listenFd) == 0 ? 0 : errno;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->closeErrno = closeErrno;
    st->serving = false;
    ::close(st->wakeFd);
    st->wakeFd = -1;
  }
  st->acceptDone.TrySend(1);
  return result;
}

Error HttpServer::Close() {
  bool wait = false;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (!st_->closed) {
      st_->closed = true;
      if (st_->wakeFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(st_->wakeFd, &one, sizeof one);
        wait = st_->serving;
      }
      for (auto& [p, c] : st_->conns) c->Shutdown();
    }
  }
  if (wait) (void)st_->acceptDone.Recv();
  std::lock_guard<std::mutex> lk(st_->mu);
  const int e = std::exchange(st_->closeErrno, 0);
  if (e != 0) return Error(std::string("close listener: ") + std::strerror(e));
  return {};
}

}  // namespace ziv::server::http1
