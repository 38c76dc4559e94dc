/* Generated table calls of the forwarding tables (stand-in of the device's libdb_fwd), built on
 * libqodbwrap's object calls. The worker opens this library by file name ("libdb_fwd.so") and looks
 * the four calls up by name; it does not link it. Codes as in qodbwrap.h. */
#ifndef WORKER_PLATFORM_DB_FWD_H
#define WORKER_PLATFORM_DB_FWD_H
#include <stdint.h>

#include "qodbwrap.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Table "vrf", row {"vrf_id": 0-4294967295, "vrf_name": text}: the virtual systems. */
#define DB_TABLE_VRF "vrf"

/* A VRF object for the mode (the first creation argument); reserved must be NULL. */
int db_create_vrf_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved);
/* The vrf_name text of the object's row (not terminated; valid while the object holds the row). */
int db_get_vrf_vrf_name(const db_obj_t *obj, const char **name, uint32_t *len);
/* The vrf_id of the object's row. */
int db_get_vrf_vrf_id(const db_obj_t *obj, uint32_t *vrf_id);
void db_release_vrf_object(db_obj_t *obj);

/* Signatures of the four calls, for look-up by name. */
typedef int (*db_create_vrf_obj_fn)(uint32_t, uint32_t, db_obj_t **, void *);
typedef int (*db_get_vrf_vrf_name_fn)(const db_obj_t *, const char **, uint32_t *);
typedef int (*db_get_vrf_vrf_id_fn)(const db_obj_t *, uint32_t *);
typedef void (*db_release_vrf_object_fn)(db_obj_t *);

#ifdef __cplusplus
}
#endif
#endif
