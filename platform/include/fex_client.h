/* Management-object messaging library (stand-in of the device's libfex_client): channels to the
 * device's NETCONF, command-line and console services over Unix stream sockets.
 *
 * Wire of a channel. Each frame is
 *
 *     type (1 byte) | payload length L (u32 big-endian, L <= 16 MiB) | payload (L bytes)
 *
 *   0x01 OPEN     to the service, first frame: records of u16 BE option, u16 BE length, value bytes:
 *                 option 0x0000 = the client name given to FexClientInitialize, then every option in
 *                 the order it was set, its value bytes as passed (integers in machine order; texts
 *                 without NUL; 24-byte address records); the callback options 0x30D-0x30F are not sent
 *   0x02 DATA     to the service: one FexClientChannelRawSend, the text without its NUL
 *   0x03 CLOSE    to the service: empty; FexClientCloseChannel
 *   0x81 ACCEPT   to the library: the text of the connected callback (kind 0)
 *   0x82 TEXT     to the library: a text piece: message callback kind 0, a NUL-terminated copy whose
 *                 length argument is the payload length
 *   0x83 CONTROL  to the library: type-length-value bytes: message callback kind 1
 *   0x84 QUIT     to the library: the text of the quit callback; the connection ends
 *
 * Behaviour:
 * - FexClientChannelConnect opens the socket named by option 0x302, sends OPEN, starts the channel's
 *   reader thread and returns. The channel's callbacks come one at a time, in arrival order, on that
 *   thread. No ACCEPT within option 0x310 ms: the connected callback gets the text "timeout"; after a
 *   DATA, no frame within option 0x310 ms: the message callback gets the text "timeout" (kind 0).
 * - End of file gives the quit callback "peer closed"; an unknown frame type or a length above 16 MiB
 *   a log line at level 4 and the quit callback "protocol error". After a quit callback no other
 *   callback of the channel comes.
 * - FexClientCloseChannel sends CLOSE, shuts the socket down and returns at once: it never waits for
 *   the reader thread, so it may be called from inside a callback of the same channel. No callback of
 *   the channel starts after it returned. Handles are never reused; a closed or unknown handle gives 9.
 * - Log lines go to the configured log callback when their level is at or above the configured
 *   level: level 2 for open, close and quit (quoting the service's text), level 4 for failures.
 *
 * Results: 0 on success, else an errno value: 2 no socket file, 111 nobody listening on it, 22 a bad
 * argument, 9 an unknown handle, 107 a channel that is not connected, 32 a connection the peer closed.
 */
#ifndef WORKER_PLATFORM_FEX_CLIENT_H
#define WORKER_PLATFORM_FEX_CLIENT_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Frame types. */
#define FEX_FRAME_OPEN 0x01
#define FEX_FRAME_DATA 0x02
#define FEX_FRAME_CLOSE 0x03
#define FEX_FRAME_ACCEPT 0x81
#define FEX_FRAME_TEXT 0x82
#define FEX_FRAME_CONTROL 0x83
#define FEX_FRAME_QUIT 0x84
#define FEX_MAX_PAYLOAD (16u * 1024u * 1024u)

/* Channel options the library reads itself; the others are only carried in OPEN. */
#define FEX_OPT_SOCKET_PATH 0x302   /* text: the service's socket */
#define FEX_OPT_TIMEOUT_MS 0x310    /* u32: ACCEPT and answer time-out in milliseconds */
#define FEX_OPT_CONNECTED_CB 0x30D  /* the connected callback itself as the value, length 0 */
#define FEX_OPT_MESSAGE_CB 0x30E    /* the message callback, length 0 */
#define FEX_OPT_QUIT_CB 0x30F       /* the quit callback, length 0 */

/* Configuration items of FexSetConfig (set before FexClientInitialize; a later call replaces). */
#define FEX_CFG_MEMORY 0   /* FEX_MEMORY_FUNCS_S, 16 bytes: the library's memory comes from these */
#define FEX_CFG_LOG 1      /* FEX_LOG_CFG_S, 12 bytes: log callback and least level written */
#define FEX_CFG_OPEN_HOOK 2 /* FEX_OPEN_HOOK_PF, 8 bytes: called once for every opened channel */

typedef struct FexMemoryFuncs {
  void *(*alloc)(size_t size);
  void (*release)(void *p);
} FEX_MEMORY_FUNCS_S;

typedef void (*FEX_LOG_PF)(void *ctx, int level, const char *text);
#pragma pack(push, 4)
typedef struct FexLogCfg {
  FEX_LOG_PF log;
  uint32_t level;
} FEX_LOG_CFG_S;
#pragma pack(pop)

typedef void (*FEX_OPEN_HOOK_PF)(void *chan);

/* Channel callbacks: kind 0 a NUL-terminated text, kind 1 type-length-value bytes; len the data's
 * length without the NUL. The result is ignored. */
typedef int (*FEX_CHANNEL_CB_PF)(void *chan, int kind, const void *data, int len);

/* The client record of FexClientInitialize. */
typedef struct FexClientInfo {
  char name[32]; /* NUL-terminated client name, sent as option 0x0000 of every OPEN */
  uint8_t flag;
} FEX_CLIENT_INFO_S;

int FexSetConfig(int item, const void *value, uint32_t len);
int FexClientInitialize(const FEX_CLIENT_INFO_S *info, void **handle);
int FexClientFinalize(void *handle);
int FexClientOpenChannel(void *handle, void **chan);
int FexClientChannelSetoption(void *chan, uint32_t option, uint32_t len, const void *value);
int FexClientChannelConnect(void *chan);
int FexClientChannelRawSend(void *chan, const char *text);
int FexClientCloseChannel(void *handle, void *chan);

/* Tests: channels whose reader thread or handle is still alive. */
int FexClientLiveChannels(void);

#ifdef __cplusplus
}
#endif
#endif
