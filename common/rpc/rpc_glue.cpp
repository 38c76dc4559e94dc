/*
 * Starts the client library, links servers, fetches their registration lists and gives library
 * memory back to the allocator it came from. tolv_init_vekt_rpc must succeed before
 * tolv_vekt_link_server is called, because it creates the response descriptor and writes it into
 * the shared record g_attr, which each link then copies. The response thread runs the callbacks
 * that arrive on that descriptor. Texts handed to callers are malloc copies or one static empty
 * text, so a caller never holds library memory.
 */
#include "common/rpc/rpc_glue.h"

#include <dlfcn.h>
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/mesh/mesh_glue.h"
#include "common/rpc/server.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "ddm_osal.h"
#include "gralo_mesh.h"

// These records cross into the library in binary form, so a header that moves a member must stop
// the build here.
static_assert(sizeof(VEKT_INVOKE_ATTR_S) == 80 && offsetof(VEKT_INVOKE_ATTR_S, uiTimeOutS) == 8 &&
                  offsetof(VEKT_INVOKE_ATTR_S, uiReserved) == 12 && offsetof(VEKT_INVOKE_ATTR_S, uiSrcCid) == 28 &&
                  offsetof(VEKT_INVOKE_ATTR_S, aucReserved) == 32,
              "call attributes: 80 bytes");
static_assert(sizeof(wrpc_callback_param_struct) == 64 && offsetof(wrpc_callback_param_struct, requestParam) == 16 &&
                  offsetof(wrpc_callback_param_struct, sessionIndex) == 32 &&
                  offsetof(wrpc_callback_param_struct, asynExportSwitch) == 48 &&
                  offsetof(wrpc_callback_param_struct, fileName) == 56,
              "call request: 64 bytes");
static_assert(sizeof(wrpc_callback_rst_struct) == 64 && offsetof(wrpc_callback_rst_struct, fileState) == 16 &&
                  offsetof(wrpc_callback_rst_struct, fileTypeSizeLimit_len) == 32 &&
                  offsetof(wrpc_callback_rst_struct, fileTypeSizeLimit) == 40 &&
                  offsetof(wrpc_callback_rst_struct, deleteUploadFileFlag) == 56,
              "call result: 64 bytes");
static_assert(sizeof(VEKT_CONN_ATTR_S) == 128, "connection attributes: 128 bytes");
static_assert(sizeof(MESH_EPOLL_EVENT_S) == 32, "epoll record: 32 bytes");

namespace common::rpc {

namespace {

constexpr const char* kClientName = "tolv_wrpc";
constexpr size_t kUrlSize = 100;

// Guards the attribute writes and the copy of g_attr during a link.
std::mutex g_attrMu;  // links of several servers may be set up at once
VEKT_CONN_ATTR_S g_attr;
std::atomic<int32_t> g_siclient_epoll_fd{-1};

// Recognised by its address, not its content: is_static_empty compares pointers, and this text
// must never reach free.
const char kEmpty[1] = {'\0'};

// ---- release of library memory: one choice per group ----

using ReleaseFn = void (*)(void* p, uint32_t module, const char* tag);

void SystemFree(void* p, uint32_t, const char*) { std::free(p); }

// A block must return to the allocator that made it. The platform release is taken when the flag
// for this module is 1 and both its allocate and release functions are found in the process;
// otherwise free is used.
ReleaseFn ChooseRelease() {
  auto flag = reinterpret_cast<DDM_OsalMemUseFlagGet_PF>(::dlsym(RTLD_DEFAULT, "DDM_OsalMemUseFlagGet"));
  if (!flag || flag(DDM_MODULE_TOLV) != 1) return &SystemFree;
  void* alloc = ::dlsym(RTLD_DEFAULT, "DDM_OsalMemCacheAlloc");
  auto release = reinterpret_cast<ReleaseFn>(::dlsym(RTLD_DEFAULT, "DDM_OsalMemFree"));
  if (!alloc || !release) return &SystemFree;
  return release;
}

// The choice is made at the first release and then kept, so later blocks of the group go the same
// way. The lock covers the choice, not the release itself.
struct ReleaseGroup {
  std::mutex mu;
  ReleaseFn fn = nullptr;
  ReleaseFn Get() {
    std::lock_guard<std::mutex> lk(mu);
    if (!fn) fn = ChooseRelease();
    return fn;
  }
};
ReleaseGroup g_callGroup, g_regGroup;

void Release(ReleaseGroup& g, void* p, const char* tag) {
  if (p) g.Get()(p, DDM_MODULE_TOLV, tag);
}

// Fractions are cut and the result is at least 1: 2.9 s gives 2, 0.4 s gives 1.
uint32_t WholeSeconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<uint32_t>(s);
}

}  // namespace

uint32_t RegListTimeoutS() { return WholeSeconds(common::rt::Seconds(300)); }
uint32_t CallTimeoutS() { return WholeSeconds(common::rt::Seconds(180)); }

int32_t rpc_epoll_fd() { return g_siclient_epoll_fd.load(); }

// The descriptor must exist before init_rpc_to_conn stores it in the connection attributes, so
// these steps cannot be swapped. The first failure ends the start.
int tolv_init_vekt_rpc(VEKT_NOTIFY_PF notify) {
  (void)VEKT_RegisterPeerQuitNotifyFunc(VEKT_NOTIFY_PEER_QUIT, notify);
  if (int rc = init_rpc_client()) return rc;
  if (int rc = init_rpc_rsp_recv()) return rc;
  return init_rpc_to_conn();
}

int init_rpc_client() {
  VEKT_CLIENT_MODULE_CONFIG_S cfg;
  if (VEKT_InitClientModuleConfig(&cfg) != 0) return 1;
  if (VEKT_ClientModuleInit(&cfg) != 0) return 1;
  return 0;
}

int init_rpc_rsp_recv() {
  int fd = MESH_EpollCreate();
  // Stored before the thread starts, since the thread reads the descriptor from this variable.
  g_siclient_epoll_fd.store(fd);
  if (fd == -1) return 1;
  if (!common::rt::Go("tolv-vekt-clt", [] { rpc_client_epoll_task(&g_siclient_epoll_fd); })) {
    MESH_Close(fd);
    g_siclient_epoll_fd.store(-1);
    return 1;
  }
  return 0;
}

int init_rpc_to_conn() {
  if (VEKT_InitConnectionAttr(&g_attr) != 0) return 1;
  if (VEKT_ConnectionAttrSetEpollFd(g_siclient_epoll_fd.load(), &g_attr) != 0) return 1;
  return 0;
}

void rpc_client_epoll_task(std::atomic<int32_t>* fd) {
  // The same loop as the mesh sockets' thread: 32 records per wait, each callback carried in order,
  // a pause after a failed wait.
  common::mesh::sock_epoll_task_entry(fd->load());
}

int set_conn_attr() {
  static constexpr std::pair<uint32_t, uint32_t> kAttrs[] = {{1, 65536}, {2, 66060288}, {3, 31457280}, {14, 1}};
  for (auto [no, value] : kAttrs) {
    // The setter takes a pointer to a writable value, hence the copy out of the constant table.
    uint32_t v = value;
    if (int rc = VEKT_SetConnAttr(&g_attr, no, &v, sizeof v)) return rc;
  }
  return 0;
}

int tolv_vekt_link_server(const char* addr, VEKT_CLIENT* client, VEKT_CONNECT* conn) {
  VEKT_CONN_ATTR_S attr;
  {
    std::lock_guard<std::mutex> lk(g_attrMu);
    if (int rc = set_conn_attr()) return rc;
    attr = g_attr;  // the library copies the record; a copy keeps concurrent links apart
  }
  char* url = static_cast<char*>(std::malloc(kUrlSize));
  if (!url) return 1;
  std::memset(url, 0, kUrlSize);
  // The prefix takes 23 characters, so an address of up to 76 fits with the closing zero; a longer
  // one is refused rather than connected to in cut form.
  int n = std::snprintf(url, kUrlSize, "gralo_mesh://peer:ipv4:%s", addr);
  if (n < 0 || static_cast<size_t>(n) >= kUrlSize) {
    std::free(url);
    return 1;
  }
  int rc = VEKT_Connect(url, &attr, conn);
  std::free(url);
  if (rc != 0) return rc;
  return VEKT_CreateClient(kClientName, *conn, 0, client);
}

// The text need not end in a zero; one is added. With n 0, p is not read and may be null.
char* native_copy(const char* p, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  if (n) std::memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

bool is_static_empty(const char* p) { return p == kEmpty; }

// The call's own result is not used: a failure shows as a missing or empty text. The static text
// also comes back for a null client or when the copy cannot be made, so callers ask
// is_static_empty before they free.
char* tolv_init_reg_func_names(VEKT_CLIENT client) {
  if (!client) return const_cast<char*>(kEmpty);
  VEKT_INVOKE_ATTR_S attr;
  std::memset(&attr, 0, sizeof attr);
  attr.pClient = client;
  attr.uiTimeOutS = RegListTimeoutS();
  attr.uiReserved = TOLV_WRPC_REGLIST_MARKER;
  void* record = nullptr;
  char* text = nullptr;
  (void)tolv_wrpc_get_callback_infos(&record, &text, &attr);
  Release(g_regGroup, record, "cmn_void_param_free_unpacked");
  char* copy = const_cast<char*>(kEmpty);
  if (text && *text) {
    char* c = native_copy(text, std::strlen(text));
    if (c) copy = c;
  }
  Release(g_regGroup, text, "wrpc_callback_info_rst_free_unpacked");
  return copy;
}

void wrpc_callback_param_free_unpacked(wrpc_callback_param_struct* p) {
  if (!p) return;
  // The request's texts are the worker's own copies (malloc): they go back to free.
  for (char** f : {&p->mappingStr, &p->requestParam, &p->fileQuery, &p->fileName}) {
    // free accepts null, and the cleared member makes a second call harmless. The record itself
    // stays with the caller.
    std::free(*f);
    *f = nullptr;
  }
}

// Clears each member after its release, so a repeated call releases nothing twice; the record
// itself is not freed.
void wrpc_callback_rst_free_unpacked(wrpc_callback_rst_struct* r) {
  if (!r) return;
  Release(g_callGroup, r->getDataResult, "wrpc_callback_rst_free_unpacked");
  r->getDataResult = nullptr;
  Release(g_callGroup, r->filePath, "wrpc_callback_rst_free_unpacked");
  r->filePath = nullptr;
  Release(g_callGroup, r->fileTypeSizeLimit, "wrpc_callback_rst_free_unpacked");
  r->fileTypeSizeLimit = nullptr;
}

int wrpc_mod_init_bridge(int (*entry)()) { return entry(); }

}  // namespace common::rpc

// Has C linkage so that its plain address can be given to the library as the notify function.
extern "C" void reconnectCallback_cgo(VEKT_CONNECT conn) { common::rpc::reconnectCallback(conn); }
