#pragma once
// Native glue of the customisation store over the configuration-database libraries: the deletion
// callbacks of the administrator and virtual-system subscriptions (the platform's 0-for-success
// convention).
#include <cstdint>

#include "qodbwrap.h"

namespace service::customized {

// Register delete_admin_callback / delete_vsys_callback on the subscription object (null context).
int sub_delete_admin_event(db_obj_t* sub);
int sub_delete_vsys_event(db_obj_t* sub);

// Called with the records of one push: every deletion (kind 4) whose name can be read, is not empty
// and fits its buffer (253 bytes for administrators, 33 for virtual systems, no NUL inside) goes to
// DeleteAdminCallback / DeleteVsysCallback.
void delete_admin_callback(const db_sub_event_t* events, uint32_t count, void* ctx);
void delete_vsys_callback(const db_sub_event_t* events, uint32_t count, void* ctx);

}  // namespace service::customized
