#pragma once
// Native glue between the channel pool and libfex_client: library start, channel creation with the
// administrator's identity and channel id, raw sends, closes, the library's log lines and the callback
// entry points of the library's threads. 0 for success, else the library's result.
#include <cstdint>

namespace common::fex {

// The parameters of one channel, filled by the pool.
struct fex_conn_param {
  int32_t conn_type;         // 0 NetConf, 1 WebCLI, 2 WebConsole
  int32_t socket_type;       // 0
  const char* socket_path;   // the service's socket
  int32_t send_timeout;      // 0; not passed on
  uint32_t lr_id;            // 0
  uint32_t vr_id;            // 0
  uint32_t channel_id;       // index 1..1023
  uint32_t vpn_id;
  const char* user_name;
  const char* local_ip;      // "127.0.0.1"
  const char* remote_ip;
  uint32_t auth_session_id;  // the session's "destIndex"
  uint32_t user_group_id;
  uint32_t user_level;
  uint32_t user_id;          // 0; not passed on
};

// Initialises the library client once ("TOLV_FEX"; memory functions, open hook, log callback level 2).
int fex_init();
// Opens, configures and connects a channel; its handle goes into *cell. A failure closes what was opened.
int fex_create(void** cell, const fex_conn_param* p);
int fex_send(void* chan, const char* text);
// 0 for a null handle.
int fex_close(void* chan);
// 0x80000000 | (index & 0x3FF) << 5 | 0x10000 for WebConsole, 0x8000 for the others.
uint32_t fex_generate_channel_id(uint32_t index, int32_t type);
// The 24-byte address record of a text (IPv4 host order at 0, IPv6 at 4, 1 at 20 for IPv6).
void fex_fill_ip_record(const char* text, uint8_t rec[24]);
// One log line of at most 511 characters: level 2 to Info, 4 to Error, others dropped.
void fex_pruk_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The library handle (null until fex_init succeeded).
void* fex_handle();

}  // namespace common::fex

extern "C" {
// Given to the library: the channel callbacks (to RecvConnected, RecvMsg, RecvQuit), the log callback
// and the open hook.
int fex_recv_connected_cb(void* chan, int kind, const void* data, int len);
int fex_recv_msg_cb(void* chan, int kind, const void* data, int len);
int fex_recv_quit_cb(void* chan, int kind, const void* data, int len);
void fex_log_cb(void* ctx, int level, const char* text);
void fex_noop_callback(void* chan);
}
