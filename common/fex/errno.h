#pragma once
// The error values of the management-object channels: an Errno record (a four-digit code and an
// English message) carried by a common::rt::Error whose text is the record's JSON form
// {"errorCode":"7005","errorMsg":"..."}. The fixed values are compared by identity (two share 7017).
//
//   if (const Errno* n = AsErrno(err)) ... n->ErrorCode ...
//   if (auto r = RstMapping(err)) ... *r ...      // the display fetcher's result number
#include <optional>
#include <string>
#include <string_view>

#include "common/rt/error.h"

namespace common::fex {

using common::rt::Error;

struct Errno {
  std::string ErrorCode;  // "errorCode"
  std::string ErrorMsg;   // "errorMsg"
};

// The JSON text of the record.
std::string ErrnoJson(const Errno& e);
// A new error carrying the record.
Error NewErrno(std::string code, std::string msg);
// The record an error carries, or nullptr for any other error.
const Errno* AsErrno(const Error& e);
// A new error with the same code and the message used as a format with the argument (7004, 7010).
Error FormatErrno(const Error& e, std::string_view arg);

const Error& ErrPoolInitialized();       // 7000 "pool was initialized"
const Error& ErrPoolNotInitialized();    // 7001 "pool not initialized"
const Error& ErrOverMaxConn();           // 7002 the pool and its wait list are full
const Error& ErrGetConnTimeout();        // 7003 no channel freed within the wait time-out
const Error& ErrNewConn();               // 7004 "failure to new conn, err=%s"
const Error& ErrRecvConnectedTimeout();  // 7005
const Error& ErrRecvConnectedUnexpected();  // 7006
const Error& ErrNetconfNotEnable();      // 7007
const Error& ErrCliNotEnable();          // 7008
const Error& ErrInvalidCtx();            // 7009
const Error& ErrSend();                  // 7010 "failure to send, err=%s"
const Error& ErrRecvTimeout();           // 7011
const Error& ErrRecvUnexpected();        // 7012
const Error& ErrInvalidTlv();            // 7013
const Error& ErrConnClosed();            // 7015
const Error& ErrHttpConnClosed();        // 7016 (returned by nothing)
const Error& ErrOverChunkedSize();       // 7017 "over chunked total size"
const Error& ErrChunkedUnexpected();     // 7017 "recv unexpected msg"

// The result number of the display fetcher for an error (by identity), or nothing.
std::optional<int> RstMapping(const Error& e);

}  // namespace common::fex
