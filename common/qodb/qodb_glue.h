#pragma once
// Native glue of the configuration-database client over libqodbwrap, libdb_access, libgralo_mesh and
// libkvet_agent: the platform's convention of 0 for success.
#include <cstdint>

#include "qodbwrap.h"

namespace common::qodb {

// Creates the event descriptor, registers the heartbeat and starts the event thread "tolv-qodb".
// The heartbeat code 180015 (no heartbeat needed) closes the descriptor and counts as success.
int epoll_init();
// The epoll control given to the database library: adds (remove 0) or removes the descriptor in the
// event descriptor (mask 1, callback tolv_db_handle_event). The mesh library's result.
int tolv_db_heart_connect_epoll(int fd, int remove);
// The callback of the event records: forwards to db_handle_event.
int tolv_db_handle_event(int fd, uint32_t events, void* context);
// Closes the event descriptor if it is valid and sets it to -1.
void tolv_db_epoll_close();
// Opens a subscription connection with the worker's locator and user.
int create_sub_conn(db_conn_t** conn);
// Reads the first-login byte of the AAA navigator object.
int get_aaa_navigator_first_login(uint8_t* flag);

// The event descriptor (-1 before the set-up, after a failed one and after code 180015).
int qodb_event_fd();

}  // namespace common::qodb
