/* Fixed layouts of the native records that cross a platform library's interface.
 *
 * Each record's header pins its size and the offsets of its fields right after its declaration:
 *
 *     WORKER_FIXED_SIZE(MESH_EPOLL_EVENT_S, 32);
 *     WORKER_FIXED_AT(MESH_EPOLL_EVENT_S, pfCallback, 8);
 *
 * Every file that includes the header checks them, in C and C++, so a build for a target that lays a
 * record out otherwise (the device's aarch64: scripts/test builds build-arm64/) fails to compile. */
#ifndef WORKER_PLATFORM_FIXED_LAYOUT_H
#define WORKER_PLATFORM_FIXED_LAYOUT_H
#include <assert.h> /* static_assert in C */
#include <stddef.h>

#define WORKER_FIXED_SIZE(type, size) static_assert(sizeof(type) == (size), #type " is " #size " bytes")
#define WORKER_FIXED_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " is at byte " #offset)

#endif
