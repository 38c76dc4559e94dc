/*
 * Turns non-blocking socket calls into a small set of outcomes, and builds blocking reads and
 * writes on them by trying the transport first and polling the descriptor only when it asks to
 * wait. The deadline is an absolute time, so retries and partial writes do not extend it. The
 * remaining functions turn socket addresses and connection names into text.
 */
#include "ziv/server/conn/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/rt/go.h"

namespace ziv::server::conn {

// n must be above 0: a zero-length recv returns 0, which would be reported as the end of the
// stream.
IoResult PlainTransport::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    // A stream socket's read comes back short only when it has taken all there was.
    drained_ = r >= 0 && static_cast<size_t>(r) < n;
    if (r > 0) return {Io::kOk, static_cast<size_t>(r)};
    if (r == 0) return {Io::kEof};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The test above gives false for a failed recv, yet "try again" does mean that the socket is
      // empty.
      drained_ = true;
      return {Io::kWantRead};
    }
    err_ = std::strerror(errno);
    return {Io::kError};
  }
}

// May take fewer than n bytes; the caller sends the rest. MSG_NOSIGNAL makes a peer that has gone
// an ordinary error instead of a SIGPIPE, which by default ends the process.
IoResult PlainTransport::Write(const char* data, size_t n) {
  for (;;) {
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (r >= 0) return {Io::kOk, static_cast<size_t>(r)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWantWrite};
    err_ = std::strerror(errno);
    return {Io::kError};
  }
}

// For "web/host#1#0#local#2" the first field is "web/host" and the result "host". It is a view
// into name, which must outlive it.
std::string_view ClientAddressOf(std::string_view name) {
  if (std::count(name.begin(), name.end(), '#') != 4) return {};
  std::string_view ip = name.substr(0, name.find('#'));
  if (auto slash = ip.rfind('/'); slash != std::string_view::npos) ip.remove_prefix(slash + 1);
  return ip;
}

bool WaitFd(int fd, short events, std::optional<Clock::time_point> deadline) {
  // A wait whose deadline has passed already does not wait (nor hand its loop to another thread).
  if (deadline && *deadline <= Clock::now()) return false;
  common::rt::WillBlock();
  for (;;) {
    int ms = -1;
    if (deadline) {
      // Worked out anew in each round, so an interrupted poll does not restart the full wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The cast cuts off fractions, so 2.7 ms left becomes 2 and poll gets 3, which keeps it from
      // waking before the deadline. The cap keeps the value within an int.
      ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

// The read comes before any look at the deadline, so data already there is returned even when the
// deadline has passed.
long BlockingRead(Transport& t, char* buf, size_t n, std::optional<Clock::time_point> deadline, std::string& err) {
  for (;;) {
    IoResult r = t.Read(buf, n);
    switch (r.io) {
      case Io::kOk:
        return static_cast<long>(r.n);
      case Io::kEof:
        return 0;
      case Io::kError:
        err = t.LastError().empty() ? "read error" : t.LastError();
        return -1;
      case Io::kWantRead:
      case Io::kWantWrite:
        // The wait follows what the transport asked for, not the call's direction: a TLS read may
        // first need to write.
        if (!WaitFd(t.Fd(), r.io == Io::kWantRead ? POLLIN : POLLOUT, deadline)) {
          err = "i/o timeout";
          return -1;
        }
        break;
    }
  }
}

// Empty data succeeds without touching the transport. After a false, part of the data may already
// have been sent.
bool BlockingWrite(Transport& t, std::string_view data, std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    IoResult r = t.Write(data.data(), data.size());
    switch (r.io) {
      case Io::kOk:
        // If 4 of 10 bytes were taken, the next round offers the remaining 6.
        data.remove_prefix(r.n);
        break;
      case Io::kEof:
      case Io::kError:
        return false;
      case Io::kWantRead:
      case Io::kWantWrite:
        if (!WaitFd(t.Fd(), r.io == Io::kWantRead ? POLLIN : POLLOUT, deadline)) return false;
        break;
    }
  }
  return true;
}

// Another address family gives "" and leaves *port as it was.
std::string AddrText(const sockaddr* sa, std::string* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (port) *port = std::to_string(ntohs(in->sin_port));
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (port) *port = std::to_string(ntohs(in6->sin6_port));
    // A mapped address holds its IPv4 address in the last 4 of 16 bytes, hence the offset of 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return buf;
  }
  return "";
}

std::string UnixPeerName(const sockaddr_storage& ss, socklen_t len) {
  auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
  size_t off = offsetof(sockaddr_un, sun_path);
  // An unnamed peer's length covers no path byte; returning here also keeps p[0] below from
  // reading an empty view.
  if (len <= off) return "";
  size_t n = std::min<size_t>(len - off, sizeof un->sun_path);
  std::string_view p(un->sun_path, n);
  // A leading zero byte marks a Linux abstract name. Its length alone bounds it, so later zero
  // bytes are kept and only the first is shown as "@".
  if (p[0] == '\0') {
    std::string r = "@";
    r.append(p.substr(1));
    return r;
  }
  // A file path's length may include its terminator, which is cut off here; a path that fills the
  // array has none.
  if (auto z = p.find('\0'); z != std::string_view::npos) p = p.substr(0, z);
  return std::string(p);
}

}  // namespace ziv::server::conn
