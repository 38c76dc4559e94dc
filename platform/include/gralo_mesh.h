/* Mesh socket library (stand-in of the device's libgralo_mesh).
 *
 * Mesh sockets are TCP sockets over IPv4 loopback that carry whole messages. One message is one
 * frame on the stream:
 *
 *     u32 message identifier (little-endian) | u32 payload length L (little-endian) | L payload bytes
 *
 * The library also wraps epoll: each watched descriptor carries a 32-byte record (event mask,
 * callback, context, descriptor) that the wait hands back with the ready bits.
 *
 * Every call that fails returns -1 and sets the calling thread's last error (MESH_GetErrorNo), which is
 * an errno value; successful calls leave it alone.
 */
#ifndef WORKER_PLATFORM_GRALO_MESH_H
#define WORKER_PLATFORM_GRALO_MESH_H
#include <stdint.h>

#include "fixed_layout.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- sockets ---- */

/* The mesh address given to MESH_Bind and MESH_Connect (16 bytes): byte 0 the family (0), bytes 6-7
 * the port (big-endian), bytes 8-11 the IPv4 address in network order; every other byte zero. */
typedef struct tagMeshSockAddr {
  uint8_t ucFamily;        /* 0 */
  uint8_t aucReserved[5];  /* zero */
  uint16_t usPort;         /* network byte order */
  uint32_t uiAddr;         /* network byte order */
  uint8_t aucZero[4];      /* zero */
} MESH_SOCKADDR_S;
WORKER_FIXED_SIZE(MESH_SOCKADDR_S, 16);
WORKER_FIXED_AT(MESH_SOCKADDR_S, usPort, 6);
WORKER_FIXED_AT(MESH_SOCKADDR_S, uiAddr, 8);

#define MESH_AF 0
/* MESH_SetSockOpt level and the one option it takes: the send time-out in milliseconds (4-byte
 * value; 0 or never set: no time-out). */
#define MESH_SOL_SOCKET 0
#define MESH_SO_SNDTIMEO 29

/* A new mesh socket; the arguments must be (0, 0, 0). Returns the descriptor. */
int MESH_Socket(int domain, int type, int protocol);
/* Sets an option of a mesh socket; only (MESH_SOL_SOCKET, MESH_SO_SNDTIMEO) with a 4-byte value is
 * taken, every other option is refused (ENOPROTOOPT). 0 on success. */
int MESH_SetSockOpt(int fd, int level, int optname, const void *optval, uint32_t optlen);
/* Binds the socket to the address (SO_REUSEADDR is set first). addrlen must be at least 16 and the
 * family 0 (EAFNOSUPPORT otherwise). 0 on success. */
int MESH_Bind(int fd, const MESH_SOCKADDR_S *addr, uint32_t addrlen);
/* Connects the socket (blocking). 0 on success. */
int MESH_Connect(int fd, const MESH_SOCKADDR_S *addr, uint32_t addrlen);
/* Removes the descriptor from every epoll set of the library, forgets its state and closes it.
 * Also closes the library's epoll sets. 0 on success. */
int MESH_Close(int fd);
/* The calling thread's last error number, set by every failing call. */
int MESH_GetErrorNo(void);
/* Sets the calling thread's last error number (for the libraries built on this one). */
void MESH_SetErrorNo(int err);

/* Writes one whole frame (id, len, data). A lock per socket keeps concurrent senders apart. Returns
 * len, or -1: ETIMEDOUT when the send time-out passes first; when part of the frame had gone out
 * then, or any other error cuts a frame short, the socket is shut down so the stream never gets out
 * of step. len above INT32_MAX: EMSGSIZE. */
int MESH_SendMsg(int fd, uint32_t msgId, const void *data, uint32_t len);

/* One received message: a pointer into the caller's buffer, its identifier and its length. */
typedef struct tagMeshMsgVec {
  char *pscMsgBuf;
  uint32_t uiMsgID;
  uint32_t uiMsgLen;
} MESH_MSG_VEC_S;
WORKER_FIXED_SIZE(MESH_MSG_VEC_S, 16);
WORKER_FIXED_AT(MESH_MSG_VEC_S, uiMsgID, 8);
WORKER_FIXED_AT(MESH_MSG_VEC_S, uiMsgLen, 12);

/* Hands out whole messages; never blocks. On entry *count is the room in vecs (at least 1). Fills up
 * to that many vectors from whole frames, in order, packing the payloads into buf; a partial frame
 * waits inside the library, and a frame that does not fit the room left in buf waits for the next
 * call. Sets *count to the number filled and returns it, or (with *count 0):
 *   -1, EAGAIN      no whole frame is there yet;
 *    0              the peer closed and no whole frame is left;
 *   -1, EMSGSIZE    the next frame is longer than buflen: it is skipped (also its bytes still to
 *                   come) and never copied in part; later frames are readable;
 *   -1, other       the socket's error. */
int MESH_RecvMsg(int fd, char *buf, uint32_t buflen, MESH_MSG_VEC_S *vecs, uint32_t *count);

/* ---- epoll ---- */

/* Event mask bits. MESH_EPOLLHUP stands for the peer's hang-up, a hang-up and an error alike. The
 * sets are level-triggered. */
#define MESH_EPOLLIN 0x01u
#define MESH_EPOLLOUT 0x04u
#define MESH_EPOLLHUP 0x10u

#define MESH_EPOLL_CTL_ADD 0
#define MESH_EPOLL_CTL_MOD 1
#define MESH_EPOLL_CTL_DEL 2

/* The callback a record carries; the library never calls it, the waiting thread does. */
typedef int (*MESH_EPOLL_CALLBACK_PF)(int fd, uint32_t events, void *context);

/* The 32-byte record: mask at byte 0, callback at byte 8, context at byte 16, descriptor at byte 24. */
typedef struct tagMeshEpollEvent {
  uint32_t uiEvents;
  uint32_t uiReserved;
  MESH_EPOLL_CALLBACK_PF pfCallback;
  void *pContext;
  int32_t iFd;
  uint32_t uiReserved2;
} MESH_EPOLL_EVENT_S;
WORKER_FIXED_SIZE(MESH_EPOLL_EVENT_S, 32);
WORKER_FIXED_AT(MESH_EPOLL_EVENT_S, pfCallback, 8);
WORKER_FIXED_AT(MESH_EPOLL_EVENT_S, pContext, 16);
WORKER_FIXED_AT(MESH_EPOLL_EVENT_S, iFd, 24);

/* A new epoll set; returns its descriptor. */
int MESH_EpollCreate(void);
/* Adds (0), modifies (1) or removes (2) a descriptor of any kind. Add and modify copy the record (it
 * may live on the caller's stack); remove ignores it. 0 on success. */
int MESH_EpollCtl(int epfd, int op, int fd, const MESH_EPOLL_EVENT_S *event);
/* Waits up to timeoutMs (-1: no time-out) and copies up to maxEvents ready records into events, each
 * with uiEvents set to the ready bits. Returns the number copied (0 on time-out) or -1. */
int MESH_EpollWait(int epfd, MESH_EPOLL_EVENT_S *events, int maxEvents, int timeoutMs);

#ifdef __cplusplus
}
#endif
#endif
