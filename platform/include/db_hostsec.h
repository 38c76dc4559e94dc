/* Generated table calls of the host-security link-up sub-session table (stand-in of the device's
 * libdb_hostsec), built on libqodbwrap's object calls. Codes as in qodbwrap.h.
 *
 * Table "hsec_linkup_sub_session", row {"vrfid","srcIp","dstIp","srcPort","dstPort","protocol",
 * "appProtoId","msgType"}: integers, the two addresses as the lower-case hex of their 16 bytes as set.
 * Its key (43 bytes, integers little-endian, no gaps): vrfid u32, srcIp 16, dstIp 16, srcPort u16,
 * dstPort u16, protocol u8, appProtoId u16; removal passes the descriptor HSEC_KEYDESC. */
#ifndef WORKER_PLATFORM_DB_HOSTSEC_H
#define WORKER_PLATFORM_DB_HOSTSEC_H
#include <stdint.h>

#include "qodbwrap.h"
#ifdef __cplusplus
extern "C" {
#endif

#define DB_TABLE_HSEC_LINKUP_SUB_SESSION "hsec_linkup_sub_session"
#define HSEC_KEY_LEN 43
#define HSEC_KEYDESC ((1u << 16) | HSEC_KEY_LEN) /* key number 1, length 43 */

/* Object modes: 0 write, 4 remove, 5 walk. flags must be 0. */
int db_create_hsec_linkup_sub_session_obj(uint32_t mode, uint32_t flags, db_obj_t **obj);
int db_set_hsec_linkup_sub_session_vrfid(db_obj_t *obj, uint32_t v);
int db_set_hsec_linkup_sub_session_srcIp(db_obj_t *obj, const uint8_t *ip, uint32_t len);
int db_set_hsec_linkup_sub_session_dstIp(db_obj_t *obj, const uint8_t *ip, uint32_t len);
int db_set_hsec_linkup_sub_session_srcPort(db_obj_t *obj, uint16_t v);
int db_set_hsec_linkup_sub_session_dstPort(db_obj_t *obj, uint16_t v);
int db_set_hsec_linkup_sub_session_protocol(db_obj_t *obj, uint8_t v);
int db_set_hsec_linkup_sub_session_appProtoId(db_obj_t *obj, uint16_t v);
int db_set_hsec_linkup_sub_session_msgType(db_obj_t *obj, uint32_t v);
/* The key of the object's current row into buf (len must be 43). */
int db_get_hsec_linkup_sub_session_all_fields(const db_obj_t *obj, void *buf, uint32_t len);
void db_release_hsec_linkup_sub_session_object(db_obj_t *obj);

#ifdef __cplusplus
}
#endif
#endif
