#pragma once
// Configuration-database client: once per process it registers the database's heartbeat with an
// event descriptor served by the native thread "tolv-qodb", selects the server and user, creates the
// connection pool used by the generated object calls, and opens the subscription connection on which
// other packages subscribe to change events. It also reads the first-login flag.
//
//   InitQodb();                                   // every user calls it before its first database use
//   if (db_conn_t* c = SubConn()) { ... DbSubAddEvent / DbSubAddPushAttr / DbSubscribe ... }
#include <cstdint>

#include "common/rt/error.h"
#include "qodbwrap.h"

namespace common::qodb {

using common::rt::Error;

inline constexpr const char* kServerLocator = "shm:unix_qodbhub";
inline constexpr const char* kUserName = "yvd";

// Runs createQodbConnPool once per process; later (and concurrent) calls return once it has run.
void InitQodb();
// The set-up itself; every failure is logged and the next step still tried.
void createQodbConnPool();

// The subscription connection; nullptr before the set-up and when its creation failed.
db_conn_t* SubConn();

// Opens a subscription connection. Error "db_create_sub_connect failed, and ret=<code>".
Error DbCreateSubConnect(db_conn_t*& conn);
// db_sub_add_event; error "db_sub_add_event failed, and ret=<code>".
Error DbSubAddEvent(db_obj_t* sub, uint32_t event);
// db_sub_add_push_op; error "db_sub_add_push_op failed, and ret=<code>".
Error DbSubAddPushAttr(db_obj_t* sub, uint32_t pushOp);
// db_sub_with_conn; id receives the subscription id. Error "db_subscribe failed, and ret =<code>".
Error DbSubscribe(db_conn_t* conn, db_obj_t* sub, uint32_t& id);

// The first-login flag: true when the byte reads 1. Error "failure to get first login".
Error getFirstLoginFlag(bool& flag);
// The hook through which other packages read the flag (tests replace it).
using FirstLoginFlagFunc = Error (*)(bool& flag);
FirstLoginFlagFunc GetFirstLoginFlag();
void SetFirstLoginFlagFunc(FirstLoginFlagFunc f);

}  // namespace common::qodb
