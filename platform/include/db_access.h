/* Generated table calls of the AAA objects (stand-in of the device's libdb_access), built on
 * libqodbwrap's object calls. Codes as in qodbwrap.h. */
#ifndef WORKER_PLATFORM_DB_ACCESS_H
#define WORKER_PLATFORM_DB_ACCESS_H
#include <stdint.h>

#include "qodbwrap.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Table "aaa_navigator_firstlogin", row {"first_login": 0-255}. */
#define DB_TABLE_AAA_NAVIGATOR_FIRSTLOGIN "aaa_navigator_firstlogin"

/* A first-login object for the mode (the first creation argument); reserved must be NULL. */
int db_create_aaa_navigator_firstlogin_data_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved);
/* The first_login byte of the object's row. */
int db_get_aaa_navigator_firstlogin_data_first_login(const db_obj_t *obj, uint8_t *first_login);
void db_release_aaa_navigator_firstlogin_data_object(db_obj_t *obj);

/* Table "aaa_lam_user", row {"szUserName": text}: the administrators. */
#define DB_TABLE_AAA_LAM_USER "aaa_lam_user"

/* An administrator object for the mode (the first creation argument); reserved must be NULL. */
int db_create_aaa_lam_user_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved);
/* The szUserName text of the object's row (not terminated; valid while the object holds the row). */
int db_get_aaa_lam_user_szUserName(const db_obj_t *obj, const char **name, uint32_t *len);
void db_release_aaa_lam_user_object(db_obj_t *obj);

/* Table "aaa_global_data", read with mode 3 by the key descriptor 0x00010004 and the virtual-system id
 * (4 bytes, little-endian); a missing row is the code DB_ERR_GLOBAL_NO_RECORD. The row's child node
 * "g_stAdminUserPwdPolicy" holds the administrators' password policy. */
#define DB_TABLE_AAA_GLOBAL_DATA "aaa_global_data"
#define DB_ERR_GLOBAL_NO_RECORD 15005
#define DB_NODE_ADMIN_PWD_POLICY "g_stAdminUserPwdPolicy"

int db_create_aaa_global_data_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved);
/* Fields of the policy node (db_create_child_node(obj, DB_NODE_ADMIN_PWD_POLICY) first). */
int db_get_aaa_global_data_g_stAdminUserPwdPolicy_ucPwdMinLen(const db_obj_t *obj, uint8_t *v);
int db_get_aaa_global_data_g_stAdminUserPwdPolicy_pwdComplexityCheck(const db_obj_t *obj, uint8_t *v);
int db_get_aaa_global_data_g_stAdminUserPwdPolicy_nameSimilarCheck(const db_obj_t *obj, uint8_t *v);
void db_release_aaa_global_data_object(db_obj_t *obj);

/* ---- task rights (one pool request each; wire in qodbwrap.h) ----
 * Each returns the service's "ret"; -1 when the request fails (no service, no pool, a bad answer). */

/* The access right of the user group for the task (bit 1 read, bit 2 write) into *right (on ret 0). */
int cfg_get_taskaccess(const char *taskName, uint32_t groupId, uint8_t *right);
/* The user group's name into name (33 bytes, zeroed first; at most 32 bytes written, on ret 0). */
int cfg_usergroup_get_name_by_id(uint32_t groupId, char *name);
/* 1 when the task group exists; 0 otherwise, also when the request fails. */
int cfg_is_task_group_exist(const char *name);

/* A task group of a user group (44 bytes). A name fills its field and then has no terminator. */
typedef struct {
  uint32_t task_group_id;
  char task_group_name[33];
  uint32_t access;
} cfg_taskgroup_info_t;
WORKER_FIXED_SIZE(cfg_taskgroup_info_t, 44);
WORKER_FIXED_AT(cfg_taskgroup_info_t, task_group_name, 4);
WORKER_FIXED_AT(cfg_taskgroup_info_t, access, 40);

/* A relation between two task groups (80 bytes). */
typedef struct {
  uint32_t task_group_id;
  char task_group_name[33];
  uint32_t target_tg_id;
  char target_tg_name[33];
  uint8_t access;
  uint8_t target_access;
  uint8_t action;
} cfg_tgrelation_info_t;
WORKER_FIXED_SIZE(cfg_tgrelation_info_t, 80);
WORKER_FIXED_AT(cfg_tgrelation_info_t, task_group_name, 4);
WORKER_FIXED_AT(cfg_tgrelation_info_t, target_tg_id, 40);
WORKER_FIXED_AT(cfg_tgrelation_info_t, target_tg_name, 44);
WORKER_FIXED_AT(cfg_tgrelation_info_t, access, 77);
WORKER_FIXED_AT(cfg_tgrelation_info_t, target_access, 78);
WORKER_FIXED_AT(cfg_tgrelation_info_t, action, 79);

/* The task groups of the user group: *records (from tolv_malloc_f, released with tolv_free_f; NULL for
 * none) and *count, on ret 0. */
int cfg_get_taskgroup_info(uint32_t group, void **records, uint32_t *count);
/* Every relation between task groups, as above. */
int cfg_get_tgrelation_info(void **records, uint32_t *count);

#ifdef __cplusplus
}
#endif
#endif
