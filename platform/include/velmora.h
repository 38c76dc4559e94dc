/* Deployment-link decipher library (stand-in of the device's libvelmora.so). The worker opens it by
 * file name and looks the two functions up; it never links it.
 *
 * The link's query parameter "ztp" holds base64url without padding of salt (16 bytes) || ciphertext
 * (at least 1 byte) || tag (32 bytes). With k = PBKDF2-HMAC-SHA256(code, salt, 1000 rounds, 64 bytes):
 * tag = HMAC-SHA256(k[32..64], salt || ciphertext); plaintext = ciphertext XOR the blocks
 * SHA-256(k[0..32] || i as u32 big-endian), i = 0, 1, ...
 *
 * ulErrMessage: 1 no "ztp", bad base64url, under 49 bytes or a NUL in the plaintext; 2 tag mismatch
 * (wrong code); 0 success: pcURLPlaint points to the plaintext, held until ZTP_UrlPostProc wipes and
 * frees it. ZTP_UrlOpenDecipher returns 0 (-1 for a null record).
 *
 * VELMORA_TRACE=<file>: every call appends one JSON line, {"op":"decipher","url","urlLen","codeLen",
 * "client":<8 hex digits of the number>,"server":<8 hex digits of the 4 bytes as in memory>,"err"}
 * (never the code) or {"op":"postproc","held":<whether a plaintext was held>}. */
#ifndef WORKER_PLATFORM_VELMORA_H
#define WORKER_PLATFORM_VELMORA_H
#include <stdint.h>

#include "fixed_layout.h"
#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  char *pcURLInfo;          /* the link URL, NUL-terminated */
  char *password;           /* the typed code, NUL-terminated */
  uint32_t pcURLInfolength; /* bytes of the URL without the NUL */
  uint32_t passwordLength;  /* bytes of the code */
  uint32_t ulClientIpAddr;  /* the client's IPv4 address as a number, first octet most significant */
  uint32_t ulServerIpAddr;  /* the device's IPv4 address, its octets in network order in memory */
} ZTP_URL_DECIPHER_REQ_S;
WORKER_FIXED_SIZE(ZTP_URL_DECIPHER_REQ_S, 32);
WORKER_FIXED_AT(ZTP_URL_DECIPHER_REQ_S, pcURLInfolength, 16);
WORKER_FIXED_AT(ZTP_URL_DECIPHER_REQ_S, ulServerIpAddr, 28);

typedef struct {
  char *pcURLPlaint;     /* the deciphered text */
  uint32_t ulErrMessage; /* 0: success */
} ZTP_URL_DECIPHER_RES_S;
WORKER_FIXED_SIZE(ZTP_URL_DECIPHER_RES_S, 16);
WORKER_FIXED_AT(ZTP_URL_DECIPHER_RES_S, ulErrMessage, 8);

int ZTP_UrlOpenDecipher(ZTP_URL_DECIPHER_REQ_S *req, ZTP_URL_DECIPHER_RES_S *res);
void ZTP_UrlPostProc(void);

typedef int (*ZTP_UrlOpenDecipher_fn)(ZTP_URL_DECIPHER_REQ_S *, ZTP_URL_DECIPHER_RES_S *);
typedef void (*ZTP_UrlPostProc_fn)(void);

#ifdef __cplusplus
}
#endif
#endif
