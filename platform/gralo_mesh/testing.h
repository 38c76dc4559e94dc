#pragma once
// For tests: a mesh socket connected to a plain TCP peer on loopback that the test drives byte by
// byte, and the frame encoding of the mesh library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gralo_mesh.h"

namespace gralo_mesh_testing {

inline MESH_SOCKADDR_S Addr(const char* ip, uint16_t port) {
  MESH_SOCKADDR_S a;
  std::memset(&a, 0, sizeof a);
  a.usPort = htons(port);
  a.uiAddr = inet_addr(ip);
  return a;
}

inline std::string Frame(uint32_t id, const std::string& payload) {
  std::string f(8, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    f[i] = static_cast<char>(id >> (8 * i));
    f[4 + i] = static_cast<char>(len >> (8 * i));
  }
  return f + payload;
}

// A mesh client socket connected to a plain TCP peer that the test drives byte by byte.
struct Pair {
  int mesh = -1;
  int peer = -1;
  Pair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(l, 4);
    mesh = MESH_Socket(0, 0, 0);
    MESH_SOCKADDR_S a = Addr("127.0.0.1", ntohs(sa.sin_port));
    EXPECT_EQ(MESH_Connect(mesh, &a, sizeof a), 0);
    peer = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~Pair() {
    if (mesh >= 0) MESH_Close(mesh);
    if (peer >= 0) ::close(peer);
  }
  void Put(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Waits until the mesh side has the peer's bytes (they are in its receive queue).
  void Settle() {
    pollfd p{mesh, POLLIN, 0};
    ::poll(&p, 1, 2000);
  }
};

// Reads exactly n bytes from a plain socket (fails the test at end of stream).
inline std::string ReadExactly(int fd, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) {
      ADD_FAILURE() << "stream ended after " << got.size() << " of " << n << " bytes";
      break;
    }
    got.append(buf, size_t(r));
  }
  return got;
}

}  // namespace gralo_mesh_testing
