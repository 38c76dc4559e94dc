/* Run-time platform initialisation (stand-in of the device's libtalex). */
#ifndef WORKER_PLATFORM_TALEX_H
#define WORKER_PLATFORM_TALEX_H
#ifdef __cplusplus
extern "C" {
#endif
/* Initialises the run-time platform; 0 on success. */
int work_talex_init(void);
#ifdef __cplusplus
}
#endif
#endif
