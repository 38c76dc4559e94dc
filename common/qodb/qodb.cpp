/*
 * Sets up the process's database access and wraps native calls so that a non-zero code becomes a
 * log line and an Error. InitQodb runs createQodbConnPool, which ends by publishing the
 * subscription connection in an atomic pointer for SubConn to read from any thread. The
 * subscription wrappers work on what the caller passes and keep no state. The first-login reader
 * sits behind a second atomic, so it can be replaced while other threads fetch it.
 */
#include "common/qodb/qodb.h"

#include <atomic>
#include <mutex>

#include "common/qodb/qodb_glue.h"
#include "common/rt/format.h"
#include "ziv/core/logs/logs.h"

namespace common::qodb {

namespace logs = ziv::core::logs;

namespace {
std::atomic<db_conn_t*> g_subConn{nullptr};
std::atomic<FirstLoginFlagFunc> g_firstLogin{&getFirstLoginFlag};

Error CodeError(const char* text, int code) { return Error(common::rt::Format("%s%d", text, code)); }
}  // namespace

void InitQodb() {
  static std::once_flag once;
  // createQodbConnPool reports failures only in the log and returns normally, so call_once counts
  // a failed set-up as done and InitQodb does not repeat it.
  std::call_once(once, &createQodbConnPool);
}

void createQodbConnPool() {
  logs::Info("[qodb]init start");
  // Comes first because the subscription connection below is created with an epoll callback that
  // uses the descriptor made here.
  if (int ret = epoll_init()) logs::Error("[qodb]heartbeat register err, code=%d", ret);
  if (int ret = db_set_current_server_locator(kServerLocator))
    logs::Error("[qodb]set current server locator error, code=%d", ret);
  if (int ret = db_set_current_user_name(kUserName)) logs::Error("[qodb]set current user name error, code=%d", ret);
  const db_conn_pool_para_t pool{1, 30, 0, false};
  if (int ret = db_create_connection_pool(kServerLocator, kUserName, 0, &pool, nullptr))
    logs::Error("[qodb]db create connection pool error, code=%d", ret);
  db_conn_t* conn = nullptr;
  if (auto err = DbCreateSubConnect(conn)) logs::Error("[qodb]create sub connect err=%s", err);
  g_subConn.store(conn);
}

db_conn_t* SubConn() { return g_subConn.load(); }

Error DbCreateSubConnect(db_conn_t*& conn) {
  conn = nullptr;
  if (int ret = create_sub_conn(&conn)) {
    // The output may have been written before the call failed; clearing it keeps callers from
    // using such a handle.
    conn = nullptr;
    logs::Error("[qodb]create sub connect error, code=%d", ret);
    return CodeError("db_create_sub_connect failed, and ret=", ret);
  }
  return {};
}

Error DbSubAddEvent(db_obj_t* sub, uint32_t event) {
  if (int ret = db_sub_add_event(sub, event)) {
    logs::Error("[qodb]sub add event error, code=%d", ret);
    return CodeError("db_sub_add_event failed, and ret=", ret);
  }
  return {};
}

Error DbSubAddPushAttr(db_obj_t* sub, uint32_t pushOp) {
  if (int ret = db_sub_add_push_op(sub, pushOp)) {
    logs::Error("[qodb]sub add push attr error, code=%d", ret);
    return CodeError("db_sub_add_push_op failed, and ret=", ret);
  }
  return {};
}

Error DbSubscribe(db_conn_t* conn, db_obj_t* sub, uint32_t& id) {
  id = 0;
  if (int ret = db_sub_with_conn(conn, sub, &id)) {
    id = 0;
    logs::Error("[qodb]subscribe error, code=%d", ret);
    return CodeError("db_subscribe failed, and ret =", ret);
  }
  return {};
}

Error getFirstLoginFlag(bool& flag) {
  flag = false;
  uint8_t byte = 0;
  if (int ret = get_aaa_navigator_first_login(&byte)) {
    logs::Warn("failure to get first login, ret=%d", ret);
    return Error("failure to get first login");
  }
  logs::Info("get aaa navigator first login=%d", byte);
  // Only 1 means true; 0, 2 or another byte gives false without an error.
  flag = byte == 1;
  return {};
}

FirstLoginFlagFunc GetFirstLoginFlag() { return g_firstLogin.load(); }
// Null puts the built-in reader back, so GetFirstLoginFlag never returns a null function.
void SetFirstLoginFlagFunc(FirstLoginFlagFunc f) { g_firstLogin.store(f ? f : &getFirstLoginFlag); }

}  // namespace common::qodb
