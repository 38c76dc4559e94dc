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

#ifdef __cplusplus
}
#endif
#endif
