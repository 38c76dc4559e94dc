/*
 * Turns the worker's messages into native records and back, and sends the outgoing ones over one
 * shared mesh client. An outgoing Send fills a zeroed record, copies the texts to the heap, sends
 * under the client's lock, wipes passwords and user input, and then frees the record, whether or
 * not the send worked. Incoming records take the opposite way through FromNative, and their Send
 * only returns an error. The client pointer has its own mutex, and callers work on a copy of it,
 * so it can be replaced while a send is running.
 */
#include "service/auth/processreq/auth_msg.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/tolvutils/convert.h"
#include "ziv/core/logs/logs.h"

namespace service::auth::processreq {

namespace logs = ziv::core::logs;
using common::tolvutils::ClearStringMemory;

namespace {

// Guards the pointer only. The socket behind it is guarded by the client's own SendLock.
std::mutex g_clientMu;
common::mesh::ClientPtr g_client;

// A fresh NUL-terminated copy for a native record; its length field counts the NUL.
char* CopyText(const std::string& s, uint32_t& len) {
  // "admin" gives 6 bytes and a length of 6; an empty text still gives one byte, the NUL, and a
  // length of 1. The caller owns the copy until the record's free call releases it.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.c_str(), s.size() + 1);
  len = static_cast<uint32_t>(s.size() + 1);
  return p;
}

// Overwrites a native text with zero bytes over its whole length, the NUL included.
void WipeText(char* p, uint32_t len) {
  // Has to run before the record's free call, while the memory still belongs to the record.
  if (p) ClearStringMemory(p, len);
}

// The answer of Send for records that only ever arrive from the AAA service.
Error NotSent() { return Error("message of the AAA service is not sent by the worker"); }

// Sends a native record through the library; a negative result is the record's failure text.
template <class Rec>
Error SendNative(int (*send)(int, const Rec*, int), const Rec& rec, const char* failText) {
  // Two kinds of failure are kept apart: when the link is not ready its error is returned and rc
  // is not looked at; when the library was called, a negative rc becomes failText.
  int rc = -1;
  if (Error err = SendOnMesh([&](int fd) { return send(fd, &rec, 1); }, rc)) return err;
  return rc < 0 ? Error(failText) : Error();
}

}  // namespace

IPAddr ParseIP(std::string_view text) {
  // inet_pton needs a NUL-terminated text, which a string_view does not promise.
  std::string s(text);
  IPAddr out(16);
  if (::inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return {};
}

common::mesh::ClientPtr AuthMeshClient() {
  // Returns a copy of the shared pointer, so the client lives on for the caller even if
  // SetAuthMeshClient replaces it right after.
  std::lock_guard<std::mutex> lk(g_clientMu);
  return g_client;
}

void SetAuthMeshClient(common::mesh::ClientPtr c) {
  std::lock_guard<std::mutex> lk(g_clientMu);
  g_client = std::move(c);
}

bool IsMeshConnected() {
  // Only a snapshot: the link can drop straight afterwards, which is why SendOnMesh tests the flag
  // again under the send lock.
  auto c = AuthMeshClient();
  return c && c->IsConnected.load();
}

Error SendOnMesh(const std::function<int(int fd)>& send, int& rc) {
  auto c = AuthMeshClient();
  if (!c) return Error("mesh client not ready");
  // Under the lock the descriptor cannot be closed or handed to another socket (Reconnect closes
  // the old one only under it), and sends never interleave on the stream.
  std::lock_guard<std::mutex> lk(c->SendLock);
  int fd = c->SockFd.load();
  if (!c->IsConnected.load() || fd < 0) return Error("mesh client not ready");
  // Runs with SendLock held, so the callback must not call SendOnMesh itself: the mutex is not
  // recursive. On the error returns above, rc keeps the caller's value.
  rc = send(fd);
  return {};
}

NativeCalls& Native() {
  // One table for the whole process, built on first use. Its entries are read without a lock, so
  // they must be replaced before another thread sends.
  static NativeCalls calls;
  return calls;
}

std::string NativeText(const char* p, uint32_t len) {
  // The length counts the NUL, as in CopyText: 6 stands for 5 characters. A length of 1 is an
  // empty text and is logged like a missing one.
  if (!p || len <= 1) {
    logs::Error("invalid input point or length.");
    return "";
  }
  return std::string(p, len - 1);
}

std::string LastLoginIpText(uint32_t ipv4, const Nac_Ipv6Addr_struct& ipv6) {
  // Zeroed, so the result is an empty text if the conversion fails. The size fits the longest IPv6
  // text and therefore IPv4 too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ipv4 == 0xFFFF) {
    ::inet_ntop(AF_INET6, ipv6.u6_ucaddr, buf, sizeof buf);
    return buf;
  }
  uint32_t net = htonl(ipv4);  // the first octet is the most significant byte
  ::inet_ntop(AF_INET, &net, buf, sizeof buf);
  return buf;
}

// ---- AdminAuthenReqMsg ----

AdminAuthenReqMsg::~AdminAuthenReqMsg() { ClearStringMemory(Password); }

Error AdminAuthenReqMsg::Send() {
  // Zeroed, so the address field of the family that is not used stays 0.
  Nac_AdminAuthenReqMsg_struct n{};
  // The address decides the record's address fields before anything is built.
  if (IP.empty()) return Error("invalid remote ip");
  // The prefix of an IPv4 address written as IPv6. Such a client is reported with its IPv4 number,
  // the same as one that came in over IPv4.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (IP.size() == 4 || (IP.size() == 16 && std::memcmp(IP.data(), kMapped, 12) == 0)) {
    const uint8_t* v4 = IP.data() + IP.size() - 4;
    n.ipv4_addr = uint32_t(v4[0]) << 24 | uint32_t(v4[1]) << 16 | uint32_t(v4[2]) << 8 | v4[3];
  } else if (IP.size() == 16) {
    std::memcpy(n.ipv6_addr.u6_ucaddr, IP.data(), 16);
  } else {
    // Returning here is free of clean-up because no text has been copied yet; a new early return
    // further down would have to free the record.
    return Error("can not specify ip type");
  }
  n.vr_id = VrID, n.vsys_id = VsysID, n.task_id = TaskID, n.trans_number = TransNumber;
  n.source_index = SourceIndex, n.dest_index = DestIndex, n.authen_type = AuthenType;
  n.access_type = AccessType, n.user_level = UserLevel, n.line_index = LineIndex, n.result = Result;
  n.trans_id = TransID, n.vpn_id = VpnID, n.port_type = PortType, n.author_type = AuthorType;
  n.is_reauthen = IsReAuthen ? 1 : 0, n.is_support_vsys = IsSupportVsys ? 1 : 0;
  n.user_name = CopyText(UserName, n.user_name_len);
  n.password = CopyText(Password, n.password_len);
  // The error is kept and returned last, so that a failed send also wipes and frees the copies.
  Error err = SendNative(Native().sendAuthenReq, n, "send CAdminAuthenReqMsg request message failed");
  WipeText(n.password, n.password_len);
  Native().freeAuthenReq(&n);
  return err;
}

// ---- AdminAuthenAckMsg ----

std::shared_ptr<AdminAuthenAckMsg> AdminAuthenAckMsg::FromNative(const Nac_AdminAuthenAckMsg_struct& n) {
  // The texts are copied into the message, which therefore does not depend on the native record
  // afterwards. The record itself is neither changed nor freed here.
  auto m = std::make_shared<AdminAuthenAckMsg>();
  m->VrID = n.vr_id, m->VsysID = n.vsys_id, m->TaskID = n.task_id, m->TransNumber = n.trans_number;
  m->DestIndex = n.dest_index, m->Result = n.result, m->SourceIndex = n.source_index;
  m->UserLevel = n.user_level, m->AuthenMethod = n.authen_method, m->FileAuthorType = n.file_author_type;
  m->FtpDirLen = n.ftp_dir_len, m->DelayTime = n.delay_time, m->UserAuthorMode = n.user_author_mode;
  m->IdleTimeout = n.idle_timeout, m->TransID = n.trans_id;
  m->UserName = NativeText(n.user_name, n.user_name_len);
  m->LastLoginIp = LastLoginIpText(n.lastlogin_ipv4, n.lastlogin_ipv6);
  m->LastLoginTime = n.lastlogin_time, m->LoginFailCnt = n.loginfail_cnt, m->FailReason = n.fail_reason;
  m->UserGroupID = n.user_group_id;
  return m;
}

Error AdminAuthenAckMsg::Send() { return NotSent(); }

// ---- UserInteractReqMsg ----

std::shared_ptr<UserInteractReqMsg> UserInteractReqMsg::FromNative(const Nac_UserInteractReqMsg_struct& n) {
  auto m = std::make_shared<UserInteractReqMsg>();
  m->VrID = n.vr_id, m->VsysID = n.vsys_id, m->TaskID = n.task_id, m->TransNumber = n.trans_number;
  m->SourceIndex = n.source_index, m->DestIndex = n.dest_index;
  // A prompt or user name that is missing or empty does not reject the record: the field becomes
  // "" and NativeText logs an error.
  m->InteractPrompt = NativeText(n.interact_prompt, n.interact_prompt_len);
  m->InteractReason = n.interact_reason, m->AccessType = n.access_type, m->InteractTimeout = n.interact_timeout;
  m->TransID = n.trans_id;
  m->UserName = NativeText(n.user_name, n.user_name_len);
  m->MinPwdLen = n.min_pwd_len, m->ComplexType = n.pwd_complexity;
  return m;
}

Error UserInteractReqMsg::Send() { return NotSent(); }

// ---- UserInteractAckMsg ----

UserInteractAckMsg::~UserInteractAckMsg() { ClearStringMemory(UserInput); }

Error UserInteractAckMsg::Send() {
  Nac_UserInteractAckMsg_struct n{};
  n.vr_id = VrID, n.vsys_id = VsysID, n.task_id = TaskID, n.trans_number = TransNumber;
  n.source_index = SourceIndex, n.dest_index = DestIndex, n.interact_reason = InteractReason;
  n.result = Result, n.trans_id = TransID;
  n.user_input = CopyText(UserInput, n.user_input_len);
  Error err = SendNative(Native().sendInteractAck, n, "send CUserInteractAckMsg request message failed");
  // The input can be a password, so its native copy is wiped like one.
  WipeText(n.user_input, n.user_input_len);
  Native().freeInteractAck(&n);
  return err;
}

// ---- AdminDownReqMsg ----

Error AdminDownReqMsg::Send() {
  // Filled by position, so the order must follow the native struct's declaration. The values are
  // all uint32_t, and the compiler would not notice two of them swapped.
  Nac_AdminDownReqMsg_struct n{VrID, VsysID, TaskID, TransNumber, SourceIndex, DestIndex, DownReason, TransID};
  Error err = SendNative(Native().sendDownReq, n, "send CAdminDownReqMsg request message failed");
  Native().freeDownReq(&n);
  return err;
}

// ---- AdminDownAckMsg ----

std::shared_ptr<AdminDownAckMsg> AdminDownAckMsg::FromNative(const Nac_AdminDownAckMsg_struct& n) {
  // There is no TransID to take over; the TransNumber copied here is what GetTransId returns and
  // what the waiting logout is found by.
  auto m = std::make_shared<AdminDownAckMsg>();
  m->VrID = n.vr_id, m->VsysID = n.vsys_id, m->TaskID = n.task_id, m->TransNumber = n.trans_number;
  m->SourceIndex = n.source_index, m->DestIndex = n.dest_index, m->Result = n.result;
  return m;
}

Error AdminDownAckMsg::Send() { return NotSent(); }

// ---- AdminDefaultUserCreateReqMsg ----

AdminDefaultUserCreateReqMsg::~AdminDefaultUserCreateReqMsg() {
  ClearStringMemory(Password);
  ClearStringMemory(PasswordConfirm);
}

Error AdminDefaultUserCreateReqMsg::Send() {
  Nac_AdminDefaultUserCreateReqMsg_struct n{};
  n.trans_number = TransNumber;
  // The bit is added whatever the builder chose: 0 is sent as 0x200, and 0x202 stays 0x202.
  n.service_type = ServiceType | 0x200;
  n.isForceChangePwd = IsForceChangePwd;
  n.user_name = CopyText(UserName, n.user_name_len);
  n.password = CopyText(Password, n.password_len);
  n.password_confirm = CopyText(PasswordConfirm, n.password_confirm_len);
  Error err = SendNative(Native().sendCreateReq, n, "send CAdminDefaultUserCreateReqMsg request message failed");
  // Both password copies are wiped, each over its own length, as the confirmation may differ from
  // the password.
  WipeText(n.password, n.password_len);
  WipeText(n.password_confirm, n.password_confirm_len);
  Native().freeCreateReq(&n);
  return err;
}

// ---- AdminDefaultUserCreateAckMsg ----

std::shared_ptr<AdminDefaultUserCreateAckMsg> AdminDefaultUserCreateAckMsg::FromNative(
    const Nac_AdminDefaultUserCreateAckMsg_struct& n) {
  auto m = std::make_shared<AdminDefaultUserCreateAckMsg>();
  // These two fields are the whole answer, and the TransNumber ties it to the account creation
  // that waits for it.
  m->TransNumber = n.trans_number, m->Result = n.result;
  return m;
}

Error AdminDefaultUserCreateAckMsg::Send() { return NotSent(); }

}  // namespace service::auth::processreq
