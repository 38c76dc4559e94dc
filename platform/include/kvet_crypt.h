/* Platform crypto module (stand-in of the device's libkvet_crypt). */
#ifndef WORKER_PLATFORM_KVET_CRYPT_H
#define WORKER_PLATFORM_KVET_CRYPT_H
#ifdef __cplusplus
extern "C" {
#endif
/* Initialises the crypto module; 0 on success. */
int KVET_CryptModuleInit(void);
/* Fills buf with len cryptographic random bytes; 0 on success, an error number otherwise. */
int CRYPT_random(unsigned char *buf, unsigned int len);
#ifdef __cplusplus
}
#endif
#endif
