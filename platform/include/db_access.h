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

/* ---- task rights (one pool request each; wire in qodbwrap.h) ----
 * Each returns the service's "ret"; -1 when the request fails (no service, no pool, a bad answer). */

/* The access right of the user group for the task (bit 1 read, bit 2 write) into *right (on ret 0). */
int cfg_get_taskaccess(const char *taskName, uint32_t groupId, uint8_t *right);
/* The user group's name into name (33 bytes, zeroed first; at most 32 bytes written, on ret 0). */
int cfg_usergroup_get_name_by_id(uint32_t groupId, char *name);
/* 1 when the task group exists; 0 otherwise, also when the request fails. */
int cfg_is_task_group_exist(const char *name);

#ifdef __cplusplus
}
#endif
#endif
