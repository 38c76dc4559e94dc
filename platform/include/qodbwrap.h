/* Configuration-database client library (stand-in of the device's libqodbwrap): connections to the
 * database service, the connection pool, the heartbeat, subscriptions, event handling and the generic
 * object calls on which the generated table calls (libdb_access, libdb_fwd, ...) are built.
 *
 * Every call returns 0 for success or one of the codes below.
 *
 * Transport. The service listens on a Unix stream socket in the abstract namespace, named by the
 * locator's text after "shm:" ("shm:unix_qodbhub" -> "\0unix_qodbhub"); the environment variable
 * QODB_HUB, when set, replaces that name. Each frame is
 *
 *     u32 length L (little-endian, 1 <= L <= 1 MiB) | one JSON object of L bytes
 *
 * and anything else closes the connection. A connection opens with
 *     {"op":"hello","role":"pool"|"hb"|"sub","locator":<locator>,"user":<user>}
 * answered {"code":0,"conn":<id>}; a non-zero code fails the call with that code and closes it.
 * Requests carry {"op","seq",...} and are answered {"seq","code",...}, one at a time per connection:
 *     "pool"  {"type","min","max","ival","async"}           the pool's record, on its first connection
 *     "hbreg" {}                                             on the heartbeat connection
 *     "read"  {"table","mode","keydesc","key"}            -> {"row":{...}}
 *     "iter"  {"table","mode","desc","filter"}            -> {"rows":[{...},...]} (every match)
 *     "sub"   {"conn","table","events":[...],"push"}      -> {"sub":<subscription id>}
 *     "cfg_get_taskaccess" {"task","group"}               -> {"ret","right"}   task rights (libdb_access)
 *     "cfg_usergroup_get_name_by_id" {"group"}            -> {"ret","name"}    (name at most 32 bytes)
 *     "cfg_is_task_group_exist" {"name"}                  -> {"ret"}
 *     "write"  {"table","mode","row"}                      -> {}   writes (adds or replaces) the row
 *     "remove" {"table","mode","keydesc","key"}            -> {}   removes the row of the key
 *     "cfg_get_taskgroup_info" {"group"}                  -> {"ret","records":[{"id","name","access"}]}
 *     "cfg_get_tgrelation_info" {}                        -> {"ret","records":[{"id","name","target_id",
 *                                                             "target_name","access","target_access","action"}]}
 * All but "hbreg" go on pool connections. "mode" is the object's first creation argument, "desc" the
 * iterator's description word (a number), "keydesc" of "remove" the key descriptor (a number), "conn" the id of the subscription connection; byte fields
 * ("keydesc", "key", "filter") are the lower-case hex of exactly the caller's bytes. The service
 * pushes {"ev":"ping","n":...} on the heartbeat connection, answered {"op":"pong","n":...} by
 * db_handle_event, and {"ev":"change","sub","event","row"} on the subscription connection, delivered
 * to the subscription's callback ("sub" and "event" unsigned 32-bit; a change without them, with a
 * number beyond, or without an object "row" is ignored).
 *
 * Connections. The heartbeat and subscription connections are handed to the caller's epoll-control
 * callback (descriptor, 0 = add / 1 = remove); the caller watches them and calls db_handle_event with
 * each ready descriptor. A lost one is removed through the callback and closed, never reopened. A
 * pool connection that failed, timed out or was lost is closed and replaced at the next call.
 */
#ifndef WORKER_PLATFORM_QODBWRAP_H
#define WORKER_PLATFORM_QODBWRAP_H
#include <stdbool.h>
#include <stdint.h>

#include "fixed_layout.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- codes ---- */
#define DB_OK 0
#define DB_ERR_NO_RECORD 110012    /* no such row; also the end of an iteration */
#define DB_ERR_UNREACHABLE 180001  /* the service cannot be reached, or the connection was lost */
#define DB_ERR_BAD_ANSWER 180002   /* a malformed or oversize frame or answer */
#define DB_ERR_TIMEOUT 180003      /* no answer within 5 s */
#define DB_ERR_REFUSED 180004      /* a locator without "shm:", a descriptor the epoll callback refused, a bad argument */
#define DB_ERR_NO_HEARTBEAT 180015 /* heartbeat registration: the service needs no heartbeat */

#define DB_DEFAULT_LOCATOR "shm:unix_qodbhub"
#define DB_DEFAULT_USER "yvd"
#define DB_MAX_FRAME (1u << 20)
#define DB_ANSWER_TIMEOUT_MS 5000

/* Event kinds of subscriptions and change pushes. */
#define DB_EVENT_DELETE 4u

typedef struct db_obj db_obj_t;    /* an object of one table: creation mode, current row, iteration */
typedef struct db_iter db_iter_t;  /* an iteration, owned by its object */
typedef struct db_conn db_conn_t;  /* a subscription connection; lives until the process ends */

/* Epoll control asked of the caller: add (remove 0) or remove (remove non-zero) the descriptor.
 * A non-zero result refuses it. */
typedef int (*db_epoll_ctl_fn)(int fd, int remove);

/* ---- connections ---- */

/* The locator and user of later connections; until set, DB_DEFAULT_LOCATOR and DB_DEFAULT_USER. */
int db_set_current_server_locator(const char *locator);
int db_set_current_user_name(const char *user);

/* Opens the heartbeat connection, sends "hbreg" and hands the descriptor to ctl (add). A non-zero
 * code of "hbreg" closes the connection and is returned (DB_ERR_NO_HEARTBEAT: no heartbeat needed).
 * reserved must be NULL. */
int db_heartbeat_reg(db_epoll_ctl_fn ctl, void *reserved);

/* Serves one ready descriptor of the heartbeat or a subscription connection without blocking:
 * answers pings, delivers change pushes to their callbacks. A connection found lost, sending a bad
 * frame or unable to take its answer at once is removed through its epoll callback and closed. */
int db_handle_event(int fd);

/* The pool record. */
typedef struct {
  uint16_t min_num;
  uint16_t max_num;
  uint16_t async_check_time_ival;
  bool is_async_check;
} db_conn_pool_para_t;

/* Creates the process's connection pool: opens min_num connections and sends "pool" on the first.
 * More connections open on demand up to max_num. The pool exists afterwards even when this failed;
 * until "pool" has been answered 0 it is sent again on the next connection that opens. A second call
 * returns 0 and changes nothing. reserved must be NULL. */
int db_create_connection_pool(const char *locator, const char *user, uint32_t conn_type,
                              const db_conn_pool_para_t *para, void *reserved);

/* The record of a subscription connection; NULL texts take the current locator and user. */
typedef struct {
  const char *server_locator;
  const char *user_name;
  uint32_t flags;    /* 0 */
  uint32_t timeout;  /* 0 */
} db_conn_para_t;

/* Opens a subscription connection and hands its descriptor to ctl (add). */
int db_create_sub_connect(const db_conn_para_t *para, db_epoll_ctl_fn ctl, db_conn_t **conn);

/* One request on a pool connection: request is a JSON object text holding "op" and its members (no
 * "seq"). With code 0 *answer receives the answer object's JSON text (from malloc; release it with
 * free). The codes of the pool calls otherwise (DB_ERR_UNREACHABLE without a pool). */
int db_pool_call(const char *request, char **answer);

/* ---- objects (the layer under the generated table calls) ---- */

/* An object of the table for the given mode (the creation's first argument), without a row. */
int db_create_obj(const char *table, uint32_t mode, uint32_t flags, db_obj_t **obj);
/* Releases the object and its iteration (NULL does nothing). */
void db_release_obj(db_obj_t *obj);
/* The table name of an object (valid while it lives). */
const char *db_obj_table(const db_obj_t *obj);

/* Reads the object's row. keydesc is 16 bytes; the low 16 bits of its first (little-endian) 32-bit
 * word are the length of key. DB_ERR_NO_RECORD: no such row. */
int db_read_obj(db_obj_t *obj, const void *keydesc, const void *key);

/* Starts an iteration over the rows matching the filter. desc points to a 32-bit description word
 * whose low 16 bits are the length of filter (NULL desc: word 0 and no filter). *iter belongs to the
 * object. */
int db_create_root_iter(db_obj_t *obj, const void *desc, const void *filter, db_iter_t **iter);
/* Loads the next matching row into the iterator's object; DB_ERR_NO_RECORD after the last. */
int db_root_iterator_next(db_iter_t *iter);

/* Fields of the object's current row. DB_ERR_NO_RECORD without a row; DB_ERR_BAD_ANSWER when the
 * field is missing or of another kind (or out of range). A text stays valid while the object lives
 * and its row is not replaced; its length excludes any terminator. */
int db_get_field_uint(const db_obj_t *obj, const char *field, uint64_t max, uint64_t *value);
int db_get_field_text(const db_obj_t *obj, const char *field, const char **text, uint32_t *len);

/* Sets a field of the object's row (the object then holds a row): an unsigned number, or bytes that
 * travel as their lower-case hex text. */
int db_set_field_uint(db_obj_t *obj, const char *field, uint64_t value);
int db_set_field_hex(db_obj_t *obj, const char *field, const void *bytes, uint32_t len);
/* The bytes of a field written by db_set_field_hex (its hex text decoded); *len is the room of buf on
 * entry and the byte count on return. DB_ERR_BAD_ANSWER when the field is not such a text or longer. */
int db_get_field_hex(const db_obj_t *obj, const char *field, void *buf, uint32_t *len);

/* Writes the object's row ("write"). DB_ERR_NO_RECORD when no field was set. */
int db_write_obj(db_obj_t *obj);
/* Removes the row of the key ("remove"). keydesc points to a 32-bit descriptor whose low 16 bits are
 * the length of key. */
int db_remove_obj(db_obj_t *obj, const void *keydesc, const void *key);
/* Opens the child node of the object's row (a member holding an object); DB_ERR_NO_RECORD without a
 * row, DB_ERR_BAD_ANSWER when the row has no such node. */
int db_create_child_node(db_obj_t *obj, const char *node);
/* A field of an opened child node, as db_get_field_uint; DB_ERR_REFUSED when the node is not open. */
int db_get_child_field_uint(const db_obj_t *obj, const char *node, const char *field, uint64_t max, uint64_t *value);

/* ---- subscriptions ---- */

/* One change delivered to a subscription callback (24 bytes): bytes 0-3 the subscription id, bytes
 * 8-15 an object of the subscription's table holding the row (valid during the call only), bytes
 * 16-19 the event kind. */
typedef struct {
  uint32_t sub_id;
  uint32_t reserved1;
  db_obj_t *obj;
  uint32_t event;
  uint32_t reserved2;
} db_sub_event_t;
WORKER_FIXED_SIZE(db_sub_event_t, 24);
WORKER_FIXED_AT(db_sub_event_t, obj, 8);
WORKER_FIXED_AT(db_sub_event_t, event, 16);

/* Called on the thread running db_handle_event with the records of one push (one record each). */
typedef void (*db_sub_callback_fn)(const db_sub_event_t *events, uint32_t count, void *ctx);

/* A subscription is described on an object of its table (created with mode 7): event kinds, push
 * operations (or-ed together) and the callback; db_sub_with_conn copies the description, so the
 * object may be released afterwards. */
int db_sub_add_event(db_obj_t *sub_obj, uint32_t event);
int db_sub_add_push_op(db_obj_t *sub_obj, uint32_t push_op);
int db_sub_reg_callback(db_obj_t *sub_obj, db_sub_callback_fn cb, void *ctx);
/* Sends "sub" for the subscription connection conn; *sub_id (may be NULL) receives the id. */
int db_sub_with_conn(db_conn_t *conn, db_obj_t *sub_obj, uint32_t *sub_id);

#ifdef __cplusplus
}
#endif
#endif
