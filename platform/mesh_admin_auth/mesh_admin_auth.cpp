// AAA message records: native records packed into mesh frames and unpacked from them (codec.h).
#include "mesh_admin_auth.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "codec.h"
#include "gralo_mesh.h"

namespace {

// Puts the reason in errno and yields -1, so a C caller sees one form of failure from both sending
// and unpacking.
int Fail(int e) {
  errno = e;
  return -1;
}

// Runs the checks, packing and sending shared by the typed senders below. On success the mesh
// call's return value is passed on; on failure errno is EINVAL for a bad argument, the codec's own
// value if packing fails, or the mesh library's error.
int SendRecord(int fd, const nac::Message& m, const void* rec, int flag, int reserved) {
  // Arguments are checked before anything is packed, so a refused call puts nothing on the socket.
  if (!rec || flag != 1 || reserved != 0) return Fail(EINVAL);
  std::string payload;
  if (int e = nac::Pack(m, rec, payload)) return Fail(e);
  // The cast loses nothing, because Pack has already refused a payload above the largest size with
  // EMSGSIZE.
  int rc = MESH_SendMsg(fd, m.id, payload.data(), static_cast<uint32_t>(payload.size()));
  int e = rc < 0 ? MESH_GetErrorNo() : 0;
  ::explicit_bzero(payload.data(), payload.size());  // it may hold passwords
  // A failed send whose error reads as 0 is reported as EIO, so -1 does not come with an errno of
  // 0.
  return rc < 0 ? Fail(e ? e : EIO) : rc;
}

// The record may be uninitialised, since the codec zeroes it first. For the same reason a record
// that still owns texts must be freed before it is used again, or their pointers are lost.
int UnpackRecord(const nac::Message& m, const uint8_t* data, uint32_t len, void* rec) {
  if (!rec) return Fail(EINVAL);
  if (int e = nac::Unpack(m, data, len, rec)) return Fail(e);
  return 0;
}

// Accepts null. The codec zeroes the lengths and pointers it frees, so a second call on the same
// record finds nothing to free.
void Free(const nac::Message& m, void* rec) {
  if (rec) nac::Release(m, rec);
}

}  // namespace

extern "C" {

// The record travels on as a void pointer, so the compiler can't check that table and struct
// belong together; a wrong pair would be packed with another record's offsets.
int Nac_AdminAuthenReqMsg__sendmsg(int fd, const Nac_AdminAuthenReqMsg_struct* msg, int flag) {
  return SendRecord(fd, nac::AdminAuthenReq(), msg, flag, 0);
}
int Nac_UserInteractAckMsg__sendmsg(int fd, const Nac_UserInteractAckMsg_struct* msg, int flag) {
  return SendRecord(fd, nac::UserInteractAck(), msg, flag, 0);
}
int Nac_AdminDownReqMsg__sendmsg(int fd, const Nac_AdminDownReqMsg_struct* msg, int flag) {
  return SendRecord(fd, nac::AdminDownReq(), msg, flag, 0);
}
int Nac_AdminDefaultUserCreateReqMsg__sendmsg(int fd, const Nac_AdminDefaultUserCreateReqMsg_struct* msg, int flag) {
  return SendRecord(fd, nac::AdminDefaultUserCreateReq(), msg, flag, 0);
}
// The one sender whose caller supplies the reserved argument; it must be 0, which the other
// senders pass themselves.
int Nac_AdminReconciliationMsg__sendmsg(int fd, const Nac_AdminReconciliationMsg_struct* msg, int flag, int reserved) {
  return SendRecord(fd, nac::AdminReconciliation(), msg, flag, reserved);
}

int Nac_AdminAuthenAckMsg__unpack(const uint8_t* data, uint32_t len, Nac_AdminAuthenAckMsg_struct* msg) {
  return UnpackRecord(nac::AdminAuthenAck(), data, len, msg);
}
int Nac_UserInteractReqMsg__unpack(const uint8_t* data, uint32_t len, Nac_UserInteractReqMsg_struct* msg) {
  return UnpackRecord(nac::UserInteractReq(), data, len, msg);
}
int Nac_AdminDownReqMsg__unpack(const uint8_t* data, uint32_t len, Nac_AdminDownReqMsg_struct* msg) {
  return UnpackRecord(nac::AdminDownReq(), data, len, msg);
}
int Nac_AdminDownAckMsg__unpack(const uint8_t* data, uint32_t len, Nac_AdminDownAckMsg_struct* msg) {
  return UnpackRecord(nac::AdminDownAck(), data, len, msg);
}
int Nac_AdminDefaultUserCreateAckMsg__unpack(const uint8_t* data, uint32_t len,
                                             Nac_AdminDefaultUserCreateAckMsg_struct* msg) {
  return UnpackRecord(nac::AdminDefaultUserCreateAck(), data, len, msg);
}
int Nac_AdminReconciliationMsg__unpack(const uint8_t* data, uint32_t len, Nac_AdminReconciliationMsg_struct* msg) {
  return UnpackRecord(nac::AdminReconciliation(), data, len, msg);
}

// These also serve records filled by hand for sending, provided that their texts came from malloc.
void Nac_AdminAuthenReqMsg_free__unpacked(Nac_AdminAuthenReqMsg_struct* msg) { Free(nac::AdminAuthenReq(), msg); }
void Nac_AdminAuthenAckMsg_free__unpacked(Nac_AdminAuthenAckMsg_struct* msg) { Free(nac::AdminAuthenAck(), msg); }
void Nac_UserInteractReqMsg_free__unpacked(Nac_UserInteractReqMsg_struct* msg) { Free(nac::UserInteractReq(), msg); }
void Nac_UserInteractAckMsg_free__unpacked(Nac_UserInteractAckMsg_struct* msg) { Free(nac::UserInteractAck(), msg); }
void Nac_AdminDownReqMsg_free__unpacked(Nac_AdminDownReqMsg_struct* msg) { Free(nac::AdminDownReq(), msg); }
void Nac_AdminDownAckMsg_free__unpacked(Nac_AdminDownAckMsg_struct* msg) { Free(nac::AdminDownAck(), msg); }
void Nac_AdminDefaultUserCreateReqMsg_free__unpacked(Nac_AdminDefaultUserCreateReqMsg_struct* msg) {
  Free(nac::AdminDefaultUserCreateReq(), msg);
}
void Nac_AdminDefaultUserCreateAckMsg_free__unpacked(Nac_AdminDefaultUserCreateAckMsg_struct* msg) {
  Free(nac::AdminDefaultUserCreateAck(), msg);
}
void Nac_AdminReconciliationMsg_free__unpacked(Nac_AdminReconciliationMsg_struct* msg) {
  Free(nac::AdminReconciliation(), msg);
}

}  // extern "C"
