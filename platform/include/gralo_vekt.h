/* RPC library (stand-in of the device's libgralo_vekt): client links to RPC servers over TCP/IPv4.
 *
 * Wire of a link. Each frame is
 *
 *     u32 body length L (little-endian, 1 <= L <= attribute 2) | one UTF-8 JSON object of L bytes
 *
 * with a member "op". Unknown members are ignored; a missing number reads 0, a missing text is absent.
 * The client sends
 *     {"op":"connect","conn":C,"attrs":{"1":65536,...}}      first on every link (C is the connection
 *                                                            handle's number, the same after VEKT_Reconnect;
 *                                                            "attrs" holds every attribute set, by number)
 *     {"op":"client","client":K,"name":<name>}               for every client of the connection, after
 *                                                            VEKT_CreateClient and after each reconnect
 *     {"op":<request>,"id":I,"client":K,"timeout":T,...}      a request (VEKT_Invoke)
 * and the server answers a request with
 *     {"op":"reglist_rsp","id":I,"text":...}                 a registration list ("text" optional), or
 *     {"op":"chunk","id":I,"data":...}                       zero or more streamed pieces, then
 *     {"op":"result","id":I,"ok":bool,"errno":E,<result fields>}
 * Result fields: "getDataResult" and "filePath" texts, "fileState" signed 32-bit, "fileTypeBitMap",
 * "deleteExportFileFlag", "deleteUploadFileFlag" signed 64-bit, "fileTypeSizeLimit" an array of signed
 * 64-bit, "fileTypeSizeLimit_len" unsigned 32-bit (only read when the array is absent). A server quits by
 * closing the link.
 *
 * A frame that is not JSON, has an unknown "op", a member of the wrong type, or a length of 0 or above
 * attribute 2, is a protocol error: the link is closed. End of file, hang-up and reset close it too. A
 * closed link fails its waiting requests and delivers the peer-quit notice (type 4) on a thread of the
 * library. Only the callback that a link puts in the attribute record's epoll set reads its socket.
 *
 * Error numbers (the result of a failing call, also MESH_GetErrorNo after a failed link):
 *   111 refused, 22 bad URL or argument (also no client), 110 time-out, 107 link down when called,
 *   104 link lost while waiting, 71 protocol error (also for the requests waiting on that link), 90
 *   request longer than attribute 3.
 */
#ifndef WORKER_PLATFORM_GRALO_VEKT_H
#define WORKER_PLATFORM_GRALO_VEKT_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct VektConnection *VEKT_CONNECT;
typedef struct VektClient *VEKT_CLIENT;

#define VEKT_ERR_REFUSED 111
#define VEKT_ERR_INVALID 22
#define VEKT_ERR_TIMEOUT 110
#define VEKT_ERR_NOT_CONNECTED 107
#define VEKT_ERR_LOST 104
#define VEKT_ERR_PROTOCOL 71
#define VEKT_ERR_TOO_LONG 90

/* ---- module ---- */

/* Notification types; only the peer-quit notice (4) is delivered. */
#define VEKT_NOTIFY_PEER_QUIT 4
typedef void (*VEKT_NOTIFY_PF)(VEKT_CONNECT conn);
/* Registers the function for the notification type (a later one replaces it). 0 on success. */
int VEKT_RegisterPeerQuitNotifyFunc(uint32_t type, VEKT_NOTIFY_PF fn);

/* The client module's configuration block (256 bytes). */
typedef struct {
  uint8_t aucData[256];
} VEKT_CLIENT_MODULE_CONFIG_S;
/* Fills the block with the defaults. */
int VEKT_InitClientModuleConfig(VEKT_CLIENT_MODULE_CONFIG_S *cfg);
/* Starts the client module (once; later calls return 0). */
int VEKT_ClientModuleInit(const VEKT_CLIENT_MODULE_CONFIG_S *cfg);

/* ---- connections ---- */

/* The connection attribute record (128 bytes): the epoll set of the links and attributes 1 to 16. */
typedef struct {
  uint32_t uiMagic;
  int32_t iEpollFd;
  uint32_t uiSetMask;      /* bit n-1: attribute n set */
  uint32_t auiValue[16];   /* attribute n at n-1 */
  uint8_t aucReserved[52];
} VEKT_CONN_ATTR_S;

#define VEKT_ATTR_MAX_FRAME 2    /* longest frame body received */
#define VEKT_ATTR_MAX_REQUEST 3  /* longest request body sent */
#define VEKT_DEFAULT_MAX_FRAME 66060288u
#define VEKT_DEFAULT_MAX_REQUEST 31457280u

int VEKT_InitConnectionAttr(VEKT_CONN_ATTR_S *attr);
/* The epoll set (a MESH_EpollCreate descriptor) into which links put their sockets. */
int VEKT_ConnectionAttrSetEpollFd(int32_t epfd, VEKT_CONN_ATTR_S *attr);
/* Sets attribute attrNo (1 to 16) to the 4-byte unsigned value; size must be 4. */
int VEKT_SetConnAttr(VEKT_CONN_ATTR_S *attr, uint32_t attrNo, const void *value, uint32_t size);

/* Links to "gralo_mesh://peer:ipv4:<ip>:<port>" (TCP, 3 s to connect), sends the connect frame and
 * puts the socket in the record's epoll set. The record is copied. 0 and the handle, or the error. */
int VEKT_Connect(const char *url, const VEKT_CONN_ATTR_S *attr, VEKT_CONNECT *conn);
/* A client of the connection (flags 0); its client frame is sent at once. 0 and the handle. */
int VEKT_CreateClient(const char *name, VEKT_CONNECT conn, uint32_t flags, VEKT_CLIENT *client);
/* Links the same handle again (no-op while it is linked) and sends the connect and client frames. */
int VEKT_Reconnect(VEKT_CONNECT conn);

/* ---- requests (used by the service-bridge library) ---- */

/* The answer of one request. Texts are NUL-terminated, allocated with the caller's function, NULL
 * when absent. */
typedef struct {
  uint32_t uiOk;             /* result "ok" */
  uint32_t uiErrno;          /* result "errno" */
  char *pText;               /* reglist_rsp "text"; result: the chunks followed by "getDataResult" */
  char *pFilePath;
  int32_t iFileState;
  int64_t llFileTypeBitMap;
  uint32_t uiSizeLimitLen;
  int64_t *pSizeLimit;       /* NULL when the array is absent (uiSizeLimitLen may still be set) */
  int64_t llDeleteExportFileFlag;
  int64_t llDeleteUploadFileFlag;
} VEKT_ANSWER_S;

typedef void *(*VEKT_ALLOC_PF)(size_t size);

/* Sends {"op":op,"id":I,"client":K,"timeout":timeoutS,<members>} (members: JSON object members text,
 * may be empty) on the client's link and waits for the answer: up to timeoutS seconds (0: 180 s) for
 * the whole of it, chunks included. 0 with the answer filled, or the error number. */
int VEKT_Invoke(VEKT_CLIENT client, const char *op, uint32_t timeoutS, const char *members, VEKT_ALLOC_PF alloc,
                VEKT_ANSWER_S *answer);

#ifdef __cplusplus
}
#endif
#endif
