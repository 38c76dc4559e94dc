#pragma once
// The messages exchanged with the AAA service, in the form the worker works with, and their
// conversion to and from the native records of the message library (mesh_admin_auth.h), which does
// the byte encoding on the mesh socket.
//
//   auto req = std::make_shared<AdminAuthenReqMsg>();   // filled by a request builder
//   Error err = req->Send();                             // only the AAA send task calls Send
//
// Every record implements authMsg: the key under which its answer is awaited or delivered
// (GetTransId), its transaction number, Send, and the two setters. Records holding a password or a
// user's input overwrite those texts with zero bytes when destroyed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mesh/mesh.h"
#include "common/rt/error.h"
#include "mesh_admin_auth.h"

namespace service::auth::processreq {

using common::rt::Error;

class authMsg {
 public:
  virtual ~authMsg() = default;
  // The key of the answer's wait or delivery.
  virtual uint32_t GetTransId() const = 0;
  virtual uint32_t GetTransNumber() const = 0;
  // Converts to the native record and sends it over the mesh socket.
  virtual Error Send() = 0;
  virtual void SetTransId(uint32_t v) = 0;
  virtual void SetTransNumber(uint32_t v) = 0;
  // The type name for logs ("CAdminAuthenReqMsg", ...); logs never show a message's fields.
  virtual const char* TypeName() const = 0;
};
using AuthMsgPtr = std::shared_ptr<authMsg>;

// A record whose answer is keyed by its TransID.
struct transIdMsg : authMsg {
  uint32_t TransNumber = 0, TransID = 0;
  uint32_t GetTransId() const override { return TransID; }
  uint32_t GetTransNumber() const override { return TransNumber; }
  void SetTransId(uint32_t v) override { TransID = v; }
  void SetTransNumber(uint32_t v) override { TransNumber = v; }
};

// A record without a TransID: keyed by its TransNumber; SetTransId does nothing.
struct transNumberMsg : authMsg {
  uint32_t TransNumber = 0;
  uint32_t GetTransId() const override { return TransNumber; }
  uint32_t GetTransNumber() const override { return TransNumber; }
  void SetTransId(uint32_t) override {}
  void SetTransNumber(uint32_t v) override { TransNumber = v; }
};

// A client address: 4 bytes (IPv4) or 16 bytes (IPv6); empty when there is none.
using IPAddr = std::vector<uint8_t>;
// The address of a dotted IPv4 or an IPv6 text; empty for anything else.
IPAddr ParseIP(std::string_view text);

// worker -> AAA: a login or a challenge answer.
struct AdminAuthenReqMsg final : transIdMsg {
  uint32_t VrID = 0, VsysID = 0, TaskID = 0, SourceIndex = 0, DestIndex = 0, AuthenType = 0;
  std::string UserName, Password;
  uint32_t AccessType = 0;
  IPAddr IP;
  uint32_t UserLevel = 0, LineIndex = 0, Result = 0, VpnID = 0, PortType = 0, AuthorType = 0;
  bool IsReAuthen = false, IsSupportVsys = false;

  ~AdminAuthenReqMsg() override;
  Error Send() override;
  const char* TypeName() const override { return "CAdminAuthenReqMsg"; }
};

// AAA -> worker: the verdict on a login or a challenge answer.
struct AdminAuthenAckMsg final : transIdMsg {
  uint32_t VrID = 0, VsysID = 0, TaskID = 0, DestIndex = 0, Result = 0, SourceIndex = 0;
  uint32_t UserLevel = 0, AuthenMethod = 0, FileAuthorType = 0, FtpDirLen = 0;
  std::string FtpDir;  // not read: stays empty
  uint32_t DelayTime = 0;
  std::string ReplyMessage;  // not read: stays empty
  uint32_t UserAuthorMode = 0, IdleTimeout = 0;
  std::string UserName, LastLoginIp;
  uint32_t LastLoginTime = 0, LoginFailCnt = 0, FailReason = 0, UserGroupID = 0;

  static std::shared_ptr<AdminAuthenAckMsg> FromNative(const Nac_AdminAuthenAckMsg_struct& n);
  Error Send() override;
  const char* TypeName() const override { return "CAdminAuthenAckMsg"; }
};

// AAA -> worker: a prompt of the password dialogue.
struct UserInteractReqMsg final : transIdMsg {
  uint32_t VrID = 0, VsysID = 0, TaskID = 0, SourceIndex = 0, DestIndex = 0;
  std::string InteractPrompt;
  uint32_t MaxInputLen = 0, InteractType = 0;  // not read: stay 0
  uint32_t InteractReason = 0, AccessType = 0, InteractTimeout = 0;
  std::string UserName;
  uint32_t MinPwdLen = 0, ComplexType = 0;

  static std::shared_ptr<UserInteractReqMsg> FromNative(const Nac_UserInteractReqMsg_struct& n);
  Error Send() override;
  const char* TypeName() const override { return "CUserInteractReqMsg"; }
};

// worker -> AAA: the answer to a prompt.
struct UserInteractAckMsg final : transIdMsg {
  uint32_t VrID = 0, VsysID = 0, TaskID = 0, SourceIndex = 0, DestIndex = 0;
  uint32_t InteractReason = 0, Result = 0;
  std::string UserInput;

  ~UserInteractAckMsg() override;
  Error Send() override;
  const char* TypeName() const override { return "CUserInteractAckMsg"; }
};

// worker -> AAA: a logout (down reason 1, or 5 for a destroyed session); AAA -> worker: a forced
// logout (handled on its native record).
struct AdminDownReqMsg final : transIdMsg {
  uint32_t VrID = 0, VsysID = 0, TaskID = 0, SourceIndex = 0, DestIndex = 0, DownReason = 0;

  Error Send() override;
  const char* TypeName() const override { return "CAdminDownReqMsg"; }
};

// AAA -> worker: the answer to a logout, delivered under its TransNumber.
struct AdminDownAckMsg final : transNumberMsg {
  uint32_t VrID = 0, VsysID = 0, TaskID = 0, SourceIndex = 0, DestIndex = 0, Result = 0;

  static std::shared_ptr<AdminDownAckMsg> FromNative(const Nac_AdminDownAckMsg_struct& n);
  Error Send() override;
  const char* TypeName() const override { return "CAdminDownAckMsg"; }
};

// worker -> AAA: the first administrator account of the device.
struct AdminDefaultUserCreateReqMsg final : transNumberMsg {
  std::string UserName, Password, PasswordConfirm;
  uint32_t ServiceType = 0;  // sent with bit 0x200 added
  uint8_t IsForceChangePwd = 0;

  ~AdminDefaultUserCreateReqMsg() override;
  Error Send() override;
  const char* TypeName() const override { return "CAdminDefaultUserCreateReqMsg"; }
};

// AAA -> worker: the answer to an account creation, delivered under its TransNumber.
struct AdminDefaultUserCreateAckMsg final : transNumberMsg {
  uint32_t Result = 0;

  static std::shared_ptr<AdminDefaultUserCreateAckMsg> FromNative(const Nac_AdminDefaultUserCreateAckMsg_struct& n);
  Error Send() override;
  const char* TypeName() const override { return "CAdminDefaultUserCreateAckMsg"; }
};

// One entry of a reconciliation list.
struct ReconciliationTbl {
  uint32_t VsysId = 0, TaskId = 0, SourceIndex = 0, DestIndex = 0, TransId = 0, AccessType = 0;
};

// ---- the mesh link the records are sent on ----

// The mesh client of the AAA link (nullptr before the link is brought up).
common::mesh::ClientPtr AuthMeshClient();
void SetAuthMeshClient(common::mesh::ClientPtr c);
// True while the link stands.
bool IsMeshConnected();
// Runs send(fd) under the client's send lock with the descriptor read under it; "mesh client not
// ready" when there is no client or it is not connected. The result of send is returned in rc.
Error SendOnMesh(const std::function<int(int fd)>& send, int& rc);

// ---- the library's calls, replaceable (tests watch what reaches the library) ----
struct NativeCalls {
  int (*sendAuthenReq)(int, const Nac_AdminAuthenReqMsg_struct*, int) = &Nac_AdminAuthenReqMsg__sendmsg;
  int (*sendInteractAck)(int, const Nac_UserInteractAckMsg_struct*, int) = &Nac_UserInteractAckMsg__sendmsg;
  int (*sendDownReq)(int, const Nac_AdminDownReqMsg_struct*, int) = &Nac_AdminDownReqMsg__sendmsg;
  int (*sendCreateReq)(int, const Nac_AdminDefaultUserCreateReqMsg_struct*,
                       int) = &Nac_AdminDefaultUserCreateReqMsg__sendmsg;
  void (*freeAuthenReq)(Nac_AdminAuthenReqMsg_struct*) = &Nac_AdminAuthenReqMsg_free__unpacked;
  void (*freeInteractAck)(Nac_UserInteractAckMsg_struct*) = &Nac_UserInteractAckMsg_free__unpacked;
  void (*freeDownReq)(Nac_AdminDownReqMsg_struct*) = &Nac_AdminDownReqMsg_free__unpacked;
  void (*freeCreateReq)(Nac_AdminDefaultUserCreateReqMsg_struct*) = &Nac_AdminDefaultUserCreateReqMsg_free__unpacked;
};
NativeCalls& Native();

// A received text: the first len - 1 bytes at p; "" (logged "invalid input point or length.") for a
// missing pointer or a length of 0 or 1.
std::string NativeText(const char* p, uint32_t len);
// The text of the last failed login's address: IPv6 when ipv4 is 0xFFFF, else the IPv4 number.
std::string LastLoginIpText(uint32_t ipv4, const Nac_Ipv6Addr_struct& ipv6);

}  // namespace service::auth::processreq
