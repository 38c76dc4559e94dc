/* Code signatures of device files (stand-in of the device's signature library).
 *
 * A signed file is its payload followed by a trailer:
 *
 *     payload | signature (DER ECDSA P-256 over SHA-256 of the payload) | u32 signature length
 *     (little-endian) | the 8 ASCII bytes "CODESIG1"
 *
 * The public key is a PEM file; no key is built in.
 */
#ifndef WORKER_PLATFORM_CODESIGN_H
#define WORKER_PLATFORM_CODESIGN_H
#ifdef __cplusplus
extern "C" {
#endif

#define CODESIGN_OK 0
#define CODESIGN_UNSIGNED 1      /* no trailer, or a trailer that does not fit the file */
#define CODESIGN_BAD_SIGNATURE 2 /* the signature does not verify */
#define CODESIGN_BAD_KEY 3       /* the key file cannot be read or is not a P-256 public key */
#define CODESIGN_UNREADABLE 4    /* the file cannot be read */

/* Verifies the file against the key, reading the file as a stream. */
int CODESIGN_VerifyFile(const char *path, const char *pubkeyPemPath);

#ifdef __cplusplus
}
#endif
#endif
