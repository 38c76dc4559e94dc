#pragma once
// Login from an e-mailed deployment link: the link's entry (MailPortal) remembers the link and sends the
// browser to the decode page; the decode (MailDecode) deciphers the link with the typed code through the
// decipher library (ztp.h), creates the administrator account on a device in first-login state and
// logs the administrator in without the pre-login checks; GetMailParams shows a logged-in administrator
// the decoded parameters without their secrets.
//
// Only one decode runs at a time. A locked client address gets no decipher call, and every code the
// library refuses counts towards the lock-out. The typed code, the deciphered text and the decoded
// password are overwritten with zero bytes once used; "web_password" leaves the session's parameters
// when the decode ends.
#include <cstdint>
#include <string>

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::processreq {

using ziv::core::context::Transaction;

// Answer codes ("errorCode") and failure reasons ("loginExtendErr").
// The longest link the entry keeps in the session (and a decode takes as deciphered text): longer
// ones are refused as malformed.
inline constexpr size_t kMaxMailUrl = 8 * 1024;
inline constexpr uint32_t kMailLoginFailed = 20;
inline constexpr uint32_t kMailBadInput = 21;
inline constexpr uint32_t kMailUnavailable = 22;
inline constexpr uint32_t kMailNoLink = 23;
inline constexpr int kMailErrNoClient = -2, kMailErrNoDevice = -3, kMailErrNoUser = -4, kMailErrNoPassword = -5,
                     kMailErrNoLibrary = -6, kMailErrBadUrl = -7, kMailErrAccount = -8, kMailErrLocked = -9;

void MailPortal(Transaction& t);
void MailDecode(Transaction& t);
void GetMailParams(Transaction& t);
// The decode answer {"url","errorCode","errorExtend","status","kroyToken"} for the code (0: success).
void writeMailResp(uint32_t code, Transaction& t);

// Loads "libvelmora.so" (logged "[mail]load ztp so ret=%d").
void InitMailLink();

// Tests: forgets the last link entry.
void ResetLastMailLink();

}  // namespace service::auth::processreq
