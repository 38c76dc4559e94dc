#pragma once
// Native glue of the RPC client over libgralo_vekt and libtolvvekt_base: 0 for success unless said
// otherwise.
#include <atomic>
#include <cstdint>

#include "gralo_vekt.h"
#include "tolvvekt_base.h"

namespace common::rpc {

// ---- client start and links ----

// The client start: the peer-quit function, the client module, the response descriptor with its
// thread "tolv-vekt-clt", the connection attributes. 1 when a step failed.
int tolv_init_vekt_rpc(VEKT_NOTIFY_PF notify);
int init_rpc_client();
int init_rpc_rsp_recv();
int init_rpc_to_conn();
// The response thread: waits for up to 32 records at a time and calls the callback of each.
void rpc_client_epoll_task(std::atomic<int32_t>* fd);
// Sets attributes 1, 2, 3 and 14 on the connection record; the first failing result, else 0.
int set_conn_attr();
// Links "gralo_mesh://peer:ipv4:<addr>" and creates the client "tolv_wrpc" on it.
int tolv_vekt_link_server(const char* addr, VEKT_CLIENT* client, VEKT_CONNECT* conn);
// The response descriptor (-1 until created and after a failed thread start).
int32_t rpc_epoll_fd();
// The call time-outs written into the call attributes (seconds, through the one place of durations).
uint32_t RegListTimeoutS();
uint32_t CallTimeoutS();

// ---- registration lists and call records ----

// The server's registration list, copied into memory of malloc (the caller releases it with free),
// or the static empty text (never released).
char* tolv_init_reg_func_names(VEKT_CLIENT client);
// True for the static empty text of tolv_init_reg_func_names.
bool is_static_empty(const char* p);
// Releases the request's texts (made by the worker with malloc) with free, each set absent.
void wrpc_callback_param_free_unpacked(wrpc_callback_param_struct* p);
// Releases the result's texts and array (library memory) through the chosen release function.
void wrpc_callback_rst_free_unpacked(wrpc_callback_rst_struct* r);
// A native copy (malloc) of the text; nullptr when memory runs out.
char* native_copy(const char* p, size_t n);

// ---- local modules ----

// Calls a module's entry point "wrpc_mod_init".
int wrpc_mod_init_bridge(int (*entry)());

}  // namespace common::rpc

// The peer-quit entry given to the library; runs the worker's reconnectCallback on the library's thread.
extern "C" void reconnectCallback_cgo(VEKT_CONNECT conn);
