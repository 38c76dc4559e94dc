/*
 * Builds the channel errors as values that carry both a structured record and its JSON text, and
 * maps some of them to result numbers. The fixed errors and FormatErrno both go through NewErrno,
 * so text and record agree. Each fixed error lives in a function-local static, which gives it one
 * lasting identity for RstMapping to compare.
 */
#include "common/fex/errno.h"

#include "common/rt/format.h"
#include "common/rt/json_writer.h"

namespace common::fex {

std::string ErrnoJson(const Errno& e) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("errorCode").String(e.ErrorCode).Key("errorMsg").String(e.ErrorMsg).EndObject();
  return out;
}

Error NewErrno(std::string code, std::string msg) {
  Errno e{std::move(code), std::move(msg)};
  // The text must be made before the record is moved into the error, since a moved-from record
  // would give empty or unspecified strings.
  std::string text = ErrnoJson(e);
  return Error::With(std::move(text), std::move(e));
}

const Errno* AsErrno(const Error& e) { return e.As<Errno>(); }

Error FormatErrno(const Error& e, std::string_view arg) {
  const Errno* n = AsErrno(e);
  // An error without a record comes back unchanged. Otherwise the result is a new error: ErrSend()
  // with "5" gives code 7010 and "failure to send, err=5".
  if (!n) return e;
  return NewErrno(n->ErrorCode, common::rt::Format(n->ErrorMsg, arg));
}

// The static is initialised once, on the first call, even when threads race for it, so callers in
// other static initialisers may use it.
#define FEX_ERRNO(name, code, msg)       \
  const Error& name() {                  \
    static const Error e = NewErrno(code, msg); \
    return e;                            \
  }

FEX_ERRNO(ErrPoolInitialized, "7000", "pool was initialized")
FEX_ERRNO(ErrPoolNotInitialized, "7001", "pool not initialized")
FEX_ERRNO(ErrOverMaxConn, "7002", "unable to get available conn, the total number of connections has reached the maximum")
FEX_ERRNO(ErrGetConnTimeout, "7003", "unable to get available conn, get connection timeout")
FEX_ERRNO(ErrNewConn, "7004", "failure to new conn, err=%s")
FEX_ERRNO(ErrRecvConnectedTimeout, "7005", "failure to new conn, recv connected timeout")
FEX_ERRNO(ErrRecvConnectedUnexpected, "7006", "failure to new conn, recv unexpected msg")
FEX_ERRNO(ErrNetconfNotEnable, "7007", "failure to new conn, netconf not enable")
FEX_ERRNO(ErrCliNotEnable, "7008", "failure to new conn, cli not enable")
FEX_ERRNO(ErrInvalidCtx, "7009", "failure to new conn, invalid ctx")
FEX_ERRNO(ErrSend, "7010", "failure to send, err=%s")
FEX_ERRNO(ErrRecvTimeout, "7011", "failure to send, recv timeout")
FEX_ERRNO(ErrRecvUnexpected, "7012", "failure to send, recv unexpected msg")
FEX_ERRNO(ErrInvalidTlv, "7013", "failure to send, invalid tlv")
FEX_ERRNO(ErrConnClosed, "7015", "conn was closed")
FEX_ERRNO(ErrHttpConnClosed, "7016", "http conn was closed")
FEX_ERRNO(ErrOverChunkedSize, "7017", "over chunked total size")
FEX_ERRNO(ErrChunkedUnexpected, "7017", "recv unexpected msg")

#undef FEX_ERRNO

std::optional<int> RstMapping(const Error& e) {
  if (e.Is(ErrRecvTimeout())) return 2;
  // Code 7017 stands for two errors with different results, 1 here and 5 below, so the code alone
  // could not choose.
  if (e.Is(ErrOverChunkedSize())) return 1;
  if (e.Is(ErrChunkedUnexpected()) || e.Is(ErrHttpConnClosed())) return 5;
  return std::nullopt;
}

}  // namespace common::fex
