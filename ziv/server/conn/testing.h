#pragma once
// Test support for the transport's packages and the connection records: a connection double, a
// front-end client on a Unix socket, reading one HTTP/1.1 answer, and waiting for a condition.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ziv/server/conn/conn.h"
#include "common/rt/eventually.h"

namespace ziv::server::conn::testing {

// A connection as the records see it; Close and Shutdown only note it (Shutdown fails when failShutdown).
class FakeServerConn : public ServerConn {
 public:
  explicit FakeServerConn(std::string name) : name_(std::move(name)) {}
  std::string PeerName() const override { return name_; }
  std::string IdentityName() const override { return name_; }
  bool IsClosed() override { return shut; }
  void Close() override { shut = true; }
  void NoKeepAlive() override {}
  bool Shutdown() override {
    shut = true;
    return !failShutdown;
  }
  bool IsClosedWithin(std::chrono::nanoseconds) override { return shut; }
  std::atomic<bool> shut{false}, failShutdown{false};

 private:
  std::string name_;
};

// Connects to a Unix socket, bound first to bindName when given (the front end's peer name).
inline int Connect(const std::string& path, const std::string& bindName = "") {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!bindName.empty()) {
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::memcpy(me.sun_path, bindName.data(), bindName.size());
    ::unlink(bindName.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return -1;
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void Send(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// Reads one answer (header and a Content-Length or chunked body); "" at EOF.
inline std::string ReadAnswer(int fd, std::string& rest) {
  auto fill = [&] {
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    rest.append(b, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return "";
  std::string head = rest.substr(0, end + 4);
  rest.erase(0, end + 4);
  std::string body;
  auto clPos = head.find("Content-Length: ");
  if (clPos != std::string::npos) {
    size_t n = std::stoul(head.substr(clPos + 16));
    while (rest.size() < n)
      if (!fill()) break;
    body = rest.substr(0, n);
    rest.erase(0, n);
  } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t le;
      while ((le = rest.find("\r\n")) == std::string::npos)
        if (!fill()) return head + body;
      size_t n = std::stoul(rest.substr(0, le), nullptr, 16);
      while (rest.size() < le + 2 + n + 2)
        if (!fill()) return head + body;
      body += rest.substr(le + 2, n);
      rest.erase(0, le + 2 + n + 2);
      if (n == 0) break;
    }
  }
  return head + body;
}

using common::rt::Eventually;

}  // namespace ziv::server::conn::testing
