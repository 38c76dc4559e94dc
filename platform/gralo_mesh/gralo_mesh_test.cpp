/*
 * Checks the mesh library's sockets and epoll sets against a plain TCP peer on loopback, so that a
 * test decides which bytes arrive and in what pieces. The receive tests write encoded frames at
 * the peer and read them through Recv, which also checks that count, pointers and lengths agree.
 * The send tests go the other way and look at the raw bytes the peer gets. The epoll tests watch
 * such a socket and compare the record handed back with the one registered. Tests make their own
 * sockets, but within a test the steps depend on what earlier ones left unread or registered.
 */
#include "gralo_mesh.h"
#include "platform/gralo_mesh/testing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace gralo_mesh_testing;

struct Got {
  int rc;
  int err;
  std::vector<std::pair<uint32_t, std::string>> msgs;
};

// One MESH_RecvMsg call with its result unpacked. count goes in as the number of vectors free and
// comes back as the number filled, which must equal rc, or 0 when rc is 0 or negative.
Got Recv(int fd, uint32_t buflen, uint32_t room) {
  // At least one element, so that data() is a real pointer even for a length of 0.
  std::vector<char> buf(buflen ? buflen : 1);
  std::vector<MESH_MSG_VEC_S> vecs(room ? room : 1);
  uint32_t count = room;
  Got g;
  g.rc = MESH_RecvMsg(fd, buf.data(), buflen, vecs.data(), &count);
  // Taken straight after the call, before another library call on this thread can change the last
  // error.
  g.err = g.rc < 0 ? MESH_GetErrorNo() : 0;
  EXPECT_EQ(count, g.rc > 0 ? uint32_t(g.rc) : 0u);
  for (uint32_t i = 0; i < count; ++i) {
    // The payloads must lie inside the caller's buffer: the vectors point into buf, so the strings
    // are copied out before it goes away.
    EXPECT_GE(vecs[i].pscMsgBuf, buf.data());
    EXPECT_LE(vecs[i].pscMsgBuf + vecs[i].uiMsgLen, buf.data() + buflen);
    g.msgs.emplace_back(vecs[i].uiMsgID, std::string(vecs[i].pscMsgBuf, vecs[i].uiMsgLen));
  }
  return g;
}

using Msgs = std::vector<std::pair<uint32_t, std::string>>;

TEST(MeshSocket, SendWritesOneFrameLittleEndian) {
  Pair p;
  ASSERT_EQ(MESH_SendMsg(p.mesh, 0x9C1FB6C3u, "abc", 3), 3);
  ASSERT_EQ(MESH_SendMsg(p.mesh, 7, nullptr, 0), 0);
  char buf[64];
  std::string got;
  // 19 bytes is 8 of header plus "abc", then 8 of header with no payload. TCP may deliver them in
  // several pieces, hence the loop.
  while (got.size() < 19) {
    ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  // The lengths 11 and 8 are given because the text holds NUL bytes, at which a plain literal
  // would end.
  EXPECT_EQ(got, std::string("\xC3\xB6\x1F\x9C\x03\0\0\0abc", 11) + std::string("\x07\0\0\0\0\0\0\0", 8));
}

TEST(MeshSocket, ReceiveHandsOutWholeFramesOnly) {
  // Each case: the bytes the peer writes (in pieces, the mesh side reading after each piece), the
  // buffer length and room, and what each read gives.
  struct Step {
    std::string put;
    int rc;
    int err;
    Msgs msgs;
  };
  // buflen counts payload bytes only: a 4-byte payload fits a buflen of 4. With 8, a payload of 5
  // leaves 3, so a following one of 4 waits for the next read. The 100-byte payload makes a frame
  // of 108 bytes, sent as 20, 50 and 38: the first read reports EMSGSIZE from the header, the
  // second drops what came and gives EAGAIN, the third finishes the skip and returns the frame
  // behind it.
  struct Case {
    const char* name;
    uint32_t buflen, room;
    std::vector<Step> steps;
  } cases[] = {
      {"one frame", 64, 4, {{Frame(1, "hello"), 1, 0, {{1, "hello"}}}}},
      {"empty payload", 64, 4, {{Frame(9, ""), 1, 0, {{9, ""}}}}},
      {"batched frames in order", 64, 8,
       {{Frame(1, "a") + Frame(2, "bb") + Frame(3, "ccc"), 3, 0, {{1, "a"}, {2, "bb"}, {3, "ccc"}}}}},
      {"split header and payload", 64, 4,
       {{Frame(5, "split").substr(0, 3), -1, EAGAIN, {}},
        {Frame(5, "split").substr(3, 6), -1, EAGAIN, {}},
        {Frame(5, "split").substr(9), 1, 0, {{5, "split"}}}}},
      {"a frame and the start of the next", 64, 4,
       {{Frame(1, "x") + Frame(2, "yy").substr(0, 9), 1, 0, {{1, "x"}}},
        {Frame(2, "yy").substr(9), 1, 0, {{2, "yy"}}}}},
      {"room in vectors limits the count", 64, 2,
       {{Frame(1, "a") + Frame(2, "b") + Frame(3, "c"), 2, 0, {{1, "a"}, {2, "b"}}}, {"", 1, 0, {{3, "c"}}}}},
      {"a frame not fitting the room left waits", 8, 4,
       {{Frame(1, "12345") + Frame(2, "6789"), 1, 0, {{1, "12345"}}}, {"", 1, 0, {{2, "6789"}}}}},
      {"a frame of exactly buflen", 4, 4, {{Frame(1, "1234"), 1, 0, {{1, "1234"}}}}},
      {"oversize frame skipped, the next one readable", 4, 4,
       {{Frame(1, "too long") + Frame(2, "ok"), -1, EMSGSIZE, {}}, {"", 1, 0, {{2, "ok"}}}}},
      {"oversize frame after a good one is reported next", 4, 4,
       {{Frame(1, "ok") + Frame(2, "too long") + Frame(3, "ok3"), 1, 0, {{1, "ok"}}},
        {"", -1, EMSGSIZE, {}},
        {"", 1, 0, {{3, "ok3"}}}}},
      {"oversize frame whose bytes are still to come", 4, 4,
       {{Frame(1, std::string(100, 'z')).substr(0, 20), -1, EMSGSIZE, {}},
        {Frame(1, std::string(100, 'z')).substr(20, 50), -1, EAGAIN, {}},
        {Frame(1, std::string(100, 'z')).substr(70) + Frame(4, "next"), 1, 0, {{4, "next"}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so bytes left unread by one cannot reach the next.
    Pair p;
    for (auto& s : c.steps) {
      // An empty put means reading again without writing, to see what the previous read left
      // behind.
      if (!s.put.empty()) {
        p.Put(s.put);
        p.Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // loopback delivers at once; a margin only
      }
      Got g = Recv(p.mesh, c.buflen, c.room);
      EXPECT_EQ(g.rc, s.rc);
      // err is 0 in the table for successful reads and is compared only when a failure is
      // expected.
      if (s.rc < 0) {
        EXPECT_EQ(g.err, s.err);
      }
      EXPECT_EQ(g.msgs, s.msgs);
    }
  }
}

TEST(MeshSocket, PeerCloseGivesZeroOnlyAfterTheWholeFrames) {
  Pair p;
  // The second frame is 11 bytes long; 6 of them are the id and half of the length field, so not
  // even its header is complete.
  p.Put(Frame(1, "last") + Frame(2, "cut").substr(0, 6));
  ::shutdown(p.peer, SHUT_WR);
  p.Settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Got g = Recv(p.mesh, 64, 4);
  ASSERT_EQ(g.rc, 1);
  EXPECT_EQ(g.msgs, (Msgs{{1, "last"}}));
  EXPECT_EQ(Recv(p.mesh, 64, 4).rc, 0);  // the partial frame is never handed out
  EXPECT_EQ(Recv(p.mesh, 64, 4).rc, 0);
}

TEST(MeshSocket, BadArgumentsAndOptions) {
  int fd = MESH_Socket(0, 0, 0);
  ASSERT_GE(fd, 0);
  int v = 5000;
  EXPECT_EQ(MESH_SetSockOpt(fd, 0, 29, &v, 4), 0);
  EXPECT_EQ(MESH_SetSockOpt(fd, 0, 30, &v, 4), -1);
  EXPECT_EQ(MESH_GetErrorNo(), ENOPROTOOPT);
  EXPECT_EQ(MESH_SetSockOpt(fd, 1, 29, &v, 4), -1);
  EXPECT_EQ(MESH_SetSockOpt(fd, 0, 29, &v, 8), -1);
  // Port 0 lets the system choose a free port, so the bind below cannot collide with a running
  // service.
  MESH_SOCKADDR_S a = Addr("127.0.0.1", 0);
  // 2 is the number of AF_INET, yet this address record takes 0, the value Addr leaves in it.
  a.ucFamily = 2;
  EXPECT_EQ(MESH_Bind(fd, &a, sizeof a), -1);
  EXPECT_EQ(MESH_GetErrorNo(), EAFNOSUPPORT);
  a.ucFamily = 0;
  EXPECT_EQ(MESH_Bind(fd, &a, 8), -1);
  EXPECT_EQ(MESH_Bind(fd, &a, sizeof a), 0);
  char buf[8];
  MESH_MSG_VEC_S vec;
  uint32_t count = 0;
  EXPECT_EQ(MESH_RecvMsg(fd, buf, sizeof buf, &vec, &count), -1);  // no room
  EXPECT_EQ(MESH_GetErrorNo(), EINVAL);
  EXPECT_EQ(MESH_Socket(2, 1, 0), -1);
  EXPECT_EQ(MESH_Close(fd), 0);
  EXPECT_EQ(MESH_SendMsg(fd, 1, "x", 1), -1);  // no longer a mesh socket
  EXPECT_EQ(MESH_GetErrorNo(), EBADF);
  // The last error belongs to the thread that failed.
  std::thread([] { EXPECT_EQ(MESH_GetErrorNo(), 0); }).join();
}

TEST(MeshSocket, SendTimeOutCutsTheStreamWhenAFrameWentOutInPart) {
  Pair p;
  int ms = 200;
  // 200 ms bounds the send below; the peer reads nothing until that call has failed.
  ASSERT_EQ(MESH_SetSockOpt(p.mesh, 0, 29, &ms, 4), 0);
  std::string big(64 << 20, 'b');  // far more than the socket buffers take; the peer does not read
  EXPECT_EQ(MESH_SendMsg(p.mesh, 1, big.data(), uint32_t(big.size())), -1);
  EXPECT_EQ(MESH_GetErrorNo(), ETIMEDOUT);
  // The peer gets the part that went out and then the end of the stream, never a later frame.
  EXPECT_EQ(MESH_SendMsg(p.mesh, 2, "x", 1), -1);
  size_t total = 0;
  char buf[65536];
  // recv blocks here, so the loop ends only if the mesh side really ended the stream.
  for (;;) {
    ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += size_t(n);
  }
  EXPECT_GT(total, 0u);
  // A whole frame would be the payload plus 8 header bytes; fewer proves that it was cut.
  EXPECT_LT(total, big.size() + 8);
}

TEST(MeshEpoll, RecordsAreCopiedAndReturnedWithTheReadyBits) {
  Pair p;
  int ep = MESH_EpollCreate();
  ASSERT_GE(ep, 0);
  int ctx = 0;
  auto cb = [](int, uint32_t, void*) { return 0; };
  {
    MESH_EPOLL_EVENT_S rec{};
    rec.uiEvents = MESH_EPOLLIN | MESH_EPOLLHUP;
    rec.pfCallback = cb;
    rec.pContext = &ctx;
    rec.iFd = p.mesh;
    ASSERT_EQ(MESH_EpollCtl(ep, MESH_EPOLL_CTL_ADD, p.mesh, &rec), 0);
    std::memset(&rec, 0xAB, sizeof rec);  // the caller's record is gone; the library kept a copy
  }
  MESH_EPOLL_EVENT_S out[4];
  // Nothing has been sent yet, and a timeout of 0 polls without waiting.
  EXPECT_EQ(MESH_EpollWait(ep, out, 4, 0), 0);
  p.Put(Frame(1, "x"));
  ASSERT_EQ(MESH_EpollWait(ep, out, 4, 2000), 1);
  EXPECT_EQ(out[0].uiEvents, MESH_EPOLLIN);
  EXPECT_EQ(out[0].pfCallback, static_cast<MESH_EPOLL_CALLBACK_PF>(cb));
  EXPECT_EQ(out[0].pContext, &ctx);
  EXPECT_EQ(out[0].iFd, p.mesh);
  // Level-triggered: still ready while unread.
  ASSERT_EQ(MESH_EpollWait(ep, out, 4, 0), 1);
  EXPECT_EQ(Recv(p.mesh, 64, 4).rc, 1);
  EXPECT_EQ(MESH_EpollWait(ep, out, 4, 0), 0);
  // Writable when asked for through a modification.
  MESH_EPOLL_EVENT_S mod{};
  mod.uiEvents = MESH_EPOLLOUT;
  mod.iFd = p.mesh;
  ASSERT_EQ(MESH_EpollCtl(ep, MESH_EPOLL_CTL_MOD, p.mesh, &mod), 0);
  ASSERT_EQ(MESH_EpollWait(ep, out, 4, 2000), 1);
  EXPECT_EQ(out[0].uiEvents, MESH_EPOLLOUT);
  EXPECT_EQ(out[0].pfCallback, nullptr);
  // Write readiness would be reported at once on an idle socket, so the set goes back to input and
  // hang-up before the peer closes.
  MESH_EPOLL_EVENT_S back{MESH_EPOLLIN | MESH_EPOLLHUP, 0, cb, nullptr, p.mesh, 0};
  ASSERT_EQ(MESH_EpollCtl(ep, MESH_EPOLL_CTL_MOD, p.mesh, &back), 0);
  // A hang-up of the peer reports 0x10.
  ::close(p.peer);
  // Keeps the destructor of Pair from closing the same number a second time.
  p.peer = -1;
  ASSERT_EQ(MESH_EpollWait(ep, out, 4, 2000), 1);
  // Tested as a bit, since the end of the stream can make the socket readable as well.
  EXPECT_TRUE(out[0].uiEvents & MESH_EPOLLHUP);
  // Removal, and closing through the library, take the descriptor out of the set.
  ASSERT_EQ(MESH_EpollCtl(ep, MESH_EPOLL_CTL_DEL, p.mesh, nullptr), 0);
  EXPECT_EQ(MESH_EpollWait(ep, out, 4, 0), 0);
  EXPECT_EQ(MESH_EpollCtl(ep, MESH_EPOLL_CTL_DEL, p.mesh, nullptr), -1);
  EXPECT_EQ(MESH_EpollCtl(ep, 7, p.mesh, &mod), -1);
  EXPECT_EQ(MESH_EpollCtl(ep, MESH_EPOLL_CTL_ADD, -1, &mod), -1);
  EXPECT_EQ(MESH_Close(ep), 0);
}

TEST(MeshEpoll, CloseRemovesTheDescriptorFromEverySet) {
  Pair p;
  int ep1 = MESH_EpollCreate(), ep2 = MESH_EpollCreate();
  MESH_EPOLL_EVENT_S rec{MESH_EPOLLIN, 0, nullptr, nullptr, p.mesh, 0};
  ASSERT_EQ(MESH_EpollCtl(ep1, MESH_EPOLL_CTL_ADD, p.mesh, &rec), 0);
  ASSERT_EQ(MESH_EpollCtl(ep2, MESH_EPOLL_CTL_ADD, p.mesh, &rec), 0);
  // Another socket takes the number of the closed one: no set may report it under the old record.
  int old = p.mesh;
  ASSERT_EQ(MESH_Close(p.mesh), 0);
  // The number is about to belong to another socket, which the destructor of Pair must not close.
  p.mesh = -1;
  int fresh = MESH_Socket(0, 0, 0);
  // The system hands out the lowest free descriptor number, so the new socket gets the one just
  // released. Without this match the waits below would prove nothing.
  EXPECT_EQ(fresh, old);
  MESH_EPOLL_EVENT_S out[2];
  EXPECT_EQ(MESH_EpollWait(ep1, out, 2, 50), 0);
  EXPECT_EQ(MESH_EpollWait(ep2, out, 2, 0), 0);
  // The number can be added again.
  EXPECT_EQ(MESH_EpollCtl(ep1, MESH_EPOLL_CTL_ADD, fresh, &rec), 0);
  MESH_Close(fresh);
  MESH_Close(ep1);
  MESH_Close(ep2);
}

}  // namespace
