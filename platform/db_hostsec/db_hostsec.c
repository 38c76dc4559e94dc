/* Host-security link-up sub-session table calls over libqodbwrap (see db_hostsec.h). */
#include "db_hostsec.h"

#include <string.h>

int db_create_hsec_linkup_sub_session_obj(uint32_t mode, uint32_t flags, db_obj_t **obj) {
  /* Nonzero flags are refused here, so the call below only ever passes 0. */
  if (flags != 0) return DB_ERR_REFUSED;
  return db_create_obj(DB_TABLE_HSEC_LINKUP_SUB_SESSION, mode, flags, obj);
}

int db_set_hsec_linkup_sub_session_vrfid(db_obj_t *obj, uint32_t v) { return db_set_field_uint(obj, "vrfid", v); }

static int set_ip(db_obj_t *obj, const char *field, const uint8_t *ip, uint32_t len) {
  /* Addresses must be exactly 16 bytes, the same length the getter below demands when it reads
     them back. */
  if (len != 16) return DB_ERR_REFUSED;
  return db_set_field_hex(obj, field, ip, len);
}

int db_set_hsec_linkup_sub_session_srcIp(db_obj_t *obj, const uint8_t *ip, uint32_t len) { return set_ip(obj, "srcIp", ip, len); }
int db_set_hsec_linkup_sub_session_dstIp(db_obj_t *obj, const uint8_t *ip, uint32_t len) { return set_ip(obj, "dstIp", ip, len); }
int db_set_hsec_linkup_sub_session_srcPort(db_obj_t *obj, uint16_t v) { return db_set_field_uint(obj, "srcPort", v); }
int db_set_hsec_linkup_sub_session_dstPort(db_obj_t *obj, uint16_t v) { return db_set_field_uint(obj, "dstPort", v); }
int db_set_hsec_linkup_sub_session_protocol(db_obj_t *obj, uint8_t v) { return db_set_field_uint(obj, "protocol", v); }
int db_set_hsec_linkup_sub_session_appProtoId(db_obj_t *obj, uint16_t v) { return db_set_field_uint(obj, "appProtoId", v); }
int db_set_hsec_linkup_sub_session_msgType(db_obj_t *obj, uint32_t v) { return db_set_field_uint(obj, "msgType", v); }

/* Writes the low n bytes of v, least significant first, whatever the host's byte order: 0x1234
   with n = 2 gives 34 12. */
static void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* Packs the key without gaps: vrfid at 0, srcIp at 4, dstIp at 20, srcPort at 36, dstPort at 38,
   protocol at 40, appProtoId at 41 and 42. msgType is not part of it. */
int db_get_hsec_linkup_sub_session_all_fields(const db_obj_t *obj, void *buf, uint32_t len) {
  if (!obj || !buf || len != HSEC_KEY_LEN) return DB_ERR_REFUSED;
  uint8_t key[HSEC_KEY_LEN];
  /* The key is built in a local copy, so a field that fails halfway leaves the caller's buffer
     untouched. */
  memset(key, 0, sizeof key);
  uint64_t v = 0;
  int code;
  if ((code = db_get_field_uint(obj, "vrfid", UINT32_MAX, &v))) return code;
  put_le(key, v, 4);
  /* n carries the room in and the length out, so it is set to 16 again before the second address. */
  uint32_t n = 16;
  /* A read that succeeds with another length has code 0, which would look like success; it becomes
     DB_ERR_BAD_ANSWER. */
  if ((code = db_get_field_hex(obj, "srcIp", key + 4, &n)) || n != 16) return code ? code : DB_ERR_BAD_ANSWER;
  n = 16;
  if ((code = db_get_field_hex(obj, "dstIp", key + 20, &n)) || n != 16) return code ? code : DB_ERR_BAD_ANSWER;
  if ((code = db_get_field_uint(obj, "srcPort", UINT16_MAX, &v))) return code;
  put_le(key + 36, v, 2);
  if ((code = db_get_field_uint(obj, "dstPort", UINT16_MAX, &v))) return code;
  put_le(key + 38, v, 2);
  if ((code = db_get_field_uint(obj, "protocol", UINT8_MAX, &v))) return code;
  key[40] = (uint8_t)v;
  if ((code = db_get_field_uint(obj, "appProtoId", UINT16_MAX, &v))) return code;
  put_le(key + 41, v, 2);
  memcpy(buf, key, sizeof key);
  return DB_OK;
}

void db_release_hsec_linkup_sub_session_object(db_obj_t *obj) { db_release_obj(obj); }
