/* Interface-index look-up of the device's interface manager (stand-in of libif_intf). */
#ifndef WORKER_PLATFORM_IF_INTF_H
#define WORKER_PLATFORM_IF_INTF_H
#ifdef __cplusplus
extern "C" {
#endif
/* The index of the interface with the full name, or 0xFFFFFFFF when there is none. */
unsigned int IF_INTF_GetIfIndexByFullName(const char *name);
#ifdef __cplusplus
}
#endif
#endif
