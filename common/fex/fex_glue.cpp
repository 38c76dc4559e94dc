/*
 * Wraps the messaging library's C interface for the channel pool. One process-wide client handle
 * is made by fex_init, on demand from fex_create, and is then used to open and close channels.
 * fex_create takes a channel through open, options, callbacks and connect, in that order, and
 * closes it again when a step fails. Events come back through the C callbacks at the end, which
 * pass them unchanged to RecvConnected, RecvMsg and RecvQuit.
 */
#include "common/fex/fex_glue.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/fex/internal.h"
#include "fex_client.h"
#include "tolvvekt_base.h"

namespace common::fex {

namespace {

// Null until fex_init succeeds; atomic because it is read and replaced without a lock here.
std::atomic<void*> g_fex_handle{nullptr};

constexpr uint32_t kConnectTimeoutMs = 600000;

// The first non-zero result of a group of calls (every call is made).
struct FirstFailure {
  int ret = 0;
  void operator+=(int r) {
    if (ret == 0) ret = r;
  }
};

int SetU32(void* chan, uint32_t option, uint32_t v) { return FexClientChannelSetoption(chan, option, 4, &v); }
int SetI32(void* chan, uint32_t option, int32_t v) { return FexClientChannelSetoption(chan, option, 4, &v); }
int SetText(void* chan, uint32_t option, const char* s) {
  // A null text is sent as an empty one, because strlen needs a valid pointer; the length passed
  // on leaves out the terminator.
  if (!s) s = "";
  return FexClientChannelSetoption(chan, option, static_cast<uint32_t>(std::strlen(s)), s);
}
int SetIp(void* chan, uint32_t option, const char* s) {
  uint8_t rec[24];
  fex_fill_ip_record(s, rec);
  return FexClientChannelSetoption(chan, option, sizeof rec, rec);
}
int SetCallback(void* chan, uint32_t option, FEX_CHANNEL_CB_PF cb) {
  // The function pointer itself is the value, with length 0, unlike the other options, which pass
  // the address of their data.
  return FexClientChannelSetoption(chan, option, 0, reinterpret_cast<const void*>(cb));
}

}  // namespace

void* fex_handle() { return g_fex_handle.load(); }

int fex_init() {
  FEX_CLIENT_INFO_S info{};
  std::snprintf(info.name, sizeof info.name, "%s", "TOLV_FEX");
  info.flag = 1;
  FEX_MEMORY_FUNCS_S memory{&tolv_fex_malloc, &tolv_fex_free};
  FEX_OPEN_HOOK_PF hook = &fex_noop_callback;
  FEX_LOG_CFG_S log{&fex_log_cb, 2};
  FirstFailure cfg;
  cfg += FexSetConfig(FEX_CFG_MEMORY, &memory, sizeof memory);
  cfg += FexSetConfig(FEX_CFG_OPEN_HOOK, &hook, sizeof hook);
  cfg += FexSetConfig(FEX_CFG_LOG, &log, sizeof log);
  int ret = cfg.ret;
  if (ret != 0) {
    fex_pruk_log(4, "[fex]failure to set cfg, ret=%d", ret);
  } else {
    void* h = nullptr;
    ret = FexClientInitialize(&info, &h);
    if (ret == 0) {
      g_fex_handle.store(h);
      fex_pruk_log(2, "[fex]init fex success, ret=%d", 0);
      return 0;
    }
    fex_pruk_log(4, "[fex]failure to init, ret=%d", ret);
  }
  // The exchange empties the global before the handle is finalised, so later loads see null and
  // two callers cannot both finalise it.
  if (void* h = g_fex_handle.exchange(nullptr)) FexClientFinalize(h);
  return ret;
}

int fex_create(void** cell, const fex_conn_param* p) {
  if (!g_fex_handle.load()) (void)fex_init();
  *cell = nullptr;
  // The handle is in the caller's cell before the connect starts; every failure below sets the
  // cell back to null.
  int ret = FexClientOpenChannel(g_fex_handle.load(), cell);
  if (ret != 0) {
    fex_pruk_log(4, "[fex]failure to open channel, ret=%d", ret);
  } else {
    void* c = *cell;
    FirstFailure opts;
    opts += SetI32(c, 0x301, p->socket_type);
    opts += SetText(c, FEX_OPT_SOCKET_PATH, p->socket_path);
    opts += SetU32(c, FEX_OPT_TIMEOUT_MS, kConnectTimeoutMs);
    opts += SetU32(c, 0x304, p->vr_id);
    opts += SetU32(c, 0x305, p->lr_id);
    // The option takes the composed id, not the bare index that the pool works with.
    opts += SetU32(c, 0x306, fex_generate_channel_id(p->channel_id, p->conn_type));
    opts += SetU32(c, 2, p->user_level);
    opts += SetU32(c, 0x308, p->user_group_id);
    opts += SetU32(c, 0x309, p->auth_session_id);
    opts += SetText(c, 0x30A, p->user_name);
    opts += SetIp(c, 0x30B, p->local_ip);
    opts += SetIp(c, 0x401, p->remote_ip);
    if (p->conn_type != 0) opts += SetU32(c, 0x316, p->vpn_id);
    if (p->conn_type == 1) opts += SetU32(c, 0x31A, 8);
    if (opts.ret != 0) {
      ret = opts.ret;
      fex_pruk_log(4, "[fex]failure to set conn option, ret=%d", ret);
    } else {
      // The callbacks are set before the connect, so that an event raised while connecting already
      // finds its handler.
      FirstFailure cbs;
      cbs += SetCallback(c, FEX_OPT_CONNECTED_CB, &fex_recv_connected_cb);
      cbs += SetCallback(c, FEX_OPT_MESSAGE_CB, &fex_recv_msg_cb);
      cbs += SetCallback(c, FEX_OPT_QUIT_CB, &fex_recv_quit_cb);
      if (cbs.ret != 0) {
        ret = cbs.ret;
        fex_pruk_log(4, "[fex]failure to set cb option, ret=%d", ret);
      } else {
        ret = FexClientChannelConnect(c);
        if (ret == 0) return 0;
        fex_pruk_log(4, "[fex]failure to connect server, ret=%d", ret);
      }
    }
  }
  (void)fex_close(*cell);
  *cell = nullptr;
  // This is the result of the step that failed; the result of the clean-up close is dropped.
  return ret;
}

int fex_send(void* chan, const char* text) { return FexClientChannelRawSend(chan, text); }

int fex_close(void* chan) {
  // Lets the failure path of fex_create close its cell even when the open produced no handle.
  if (!chan) return 0;
  return FexClientCloseChannel(g_fex_handle.load(), chan);
}

uint32_t fex_generate_channel_id(uint32_t index, int32_t type) {
  // The index fills bits 5 to 14, at most 0x7FE0, so it cannot touch the type bit at 15 or 16.
  // Index 5 gives 0x800080A0 for WebCLI and 0x800100A0 for WebConsole. An index above 1023 would
  // lose its high bits and repeat another channel's id.
  return 0x80000000u | (index & 0x3FFu) << 5 | (type == 2 ? 0x10000u : 0x8000u);
}

void fex_fill_ip_record(const char* text, uint8_t rec[24]) {
  std::memset(rec, 0, 24);
  if (!text || !*text) return;
  // A colon marks the text as IPv6, as it cannot occur in a dotted IPv4 address.
  if (std::strchr(text, ':')) {
    rec[20] = 1;
    (void)inet_pton(AF_INET6, text, rec + 4);
    return;
  }
  uint32_t v = ntohl(inet_addr(text));  // an unparsable text gives 0xFFFFFFFF
  std::memcpy(rec, &v, 4);
}

void fex_pruk_log(int level, const char* format, ...) {
  char buf[512] = {};
  va_list ap;
  va_start(ap, format);
  // A longer line is cut to 511 characters and still logged; only a formatting error, reported as
  // a negative count, drops it.
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (level == 2) PrukLogInfo(buf);
  else if (level == 4) PrukLogErr(buf);
}

}  // namespace common::fex

extern "C" {

// The library gets 0 whatever the handler did, as the handlers return nothing; the same holds for
// the next two callbacks.
int fex_recv_connected_cb(void* chan, int kind, const void* data, int len) {
  common::fex::RecvConnected(chan, kind, data, len);
  return 0;
}

int fex_recv_msg_cb(void* chan, int kind, const void* data, int len) {
  common::fex::RecvMsg(chan, kind, data, len);
  return 0;
}

int fex_recv_quit_cb(void* chan, int kind, const void* data, int len) {
  common::fex::RecvQuit(chan, kind, data, len);
  return 0;
}

// The library's text is logged as it stands, never used as a format.
void fex_log_cb(void*, int level, const char* text) {
  try {
    common::fex::fex_pruk_log(level, "%s", text ? text : "");
  } catch (...) {  // nothing unwinds into the library
  }
}

// Does nothing on purpose: fex_init registers it as the library's open hook.
void fex_noop_callback(void*) {}

}  // extern "C"
