#pragma once
// Typed reading of a request's session values (GetValFromCtx and its fixed-key getters), the session
// token, the login extension data kept in the session, the virtual-system check test and the
// language of a request and of its session.
//
//   int status = 0;
//   if (auto err = GetValFromCtx(&t, "loginStatus", &status)) { ... err.Text() ... }
//
// The destination's type decides the read: bool, int (the session's integers), uint32_t or
// std::string; the stored value must be of exactly that kind. Any other destination type (int64_t
// included) gives ErrUnsupportedType().
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/rt/error.h"

namespace ziv::core::context {
class Transaction;
}
namespace ziv::core::sessions {
class Session;
}

namespace common::tolvutils {

using Error = common::rt::Error;
using ziv::core::context::Transaction;

// Fixed errors, comparable with Error::Is. A stored value of another kind than the destination gives
// ziv::core::sessions::ErrDataTypeAssert() ("data type assert failed").
const Error& ErrNonPointer();       // "non-pointer passed to GetValFromCtx"
const Error& ErrNilSession();       // "nil session"
const Error& ErrNilValue();         // "nil value to key"
const Error& ErrUnsupportedType();  // "unsupported type"
const Error& ErrInvalidCtx();       // "invalid ctx"
const Error& ErrInvalidInput();     // "invalid input"
const Error& ErrNilInputCtx();      // "nil input ctx"

namespace detail {
enum class DestKind { kNone, kBool, kInt, kUint32, kText, kOther };
Error getValFromCtx(const Transaction* t, const std::string& key, DestKind kind, void* dest);
Error getValFromSession(const ziv::core::sessions::Session* s, const std::string& key, DestKind kind, void* dest);
template <class T>
constexpr DestKind DestKindOf() {
  return std::is_same_v<T, bool>          ? DestKind::kBool
         : std::is_same_v<T, int>         ? DestKind::kInt
         : std::is_same_v<T, uint32_t>    ? DestKind::kUint32
         : std::is_same_v<T, std::string> ? DestKind::kText
                                          : DestKind::kOther;
}
}  // namespace detail

// Reads the session value under key into *dest. Errors, checked in this order: ErrNonPointer() for a
// null dest, ErrNilSession() without a transaction or session, ErrNilValue() when nothing is stored,
// ErrUnsupportedType() for another destination type, ErrDataTypeAssert() for a stored value of another
// kind (also a store's error value, or an integer that does not fit an int); dest then stays unchanged.
template <class T>
Error GetValFromCtx(const Transaction* t, const std::string& key, T* dest) {
  using detail::DestKind;
  constexpr DestKind kind = detail::DestKindOf<T>();
  return detail::getValFromCtx(t, key, dest ? kind : DestKind::kNone, const_cast<std::remove_cv_t<T>*>(dest));
}
inline Error GetValFromCtx(const Transaction*, const std::string&, std::nullptr_t) { return ErrNonPointer(); }

// GetValFromCtx on a session itself (ErrNilSession() for none), for code that holds no request.
template <class T>
Error GetValFromSession(const ziv::core::sessions::Session* s, const std::string& key, T* dest) {
  using detail::DestKind;
  constexpr DestKind kind = detail::DestKindOf<T>();
  return detail::getValFromSession(s, key, dest ? kind : DestKind::kNone, const_cast<std::remove_cv_t<T>*>(dest));
}

// "token"; ErrInvalidCtx() without a transaction, otherwise GetValFromCtx's error.
Error GetTokenFromCtx(const Transaction* t, std::string& out);
// "userName"; ErrInvalidInput() without a transaction, otherwise GetValFromCtx's error.
Error GetAdminNameFromCtx(const Transaction* t, std::string& out);
// "lang"; on an error the warning "get lang err:%s" and "zh_CN".
std::string GetLangFromCtx(const Transaction* t);
// "remoteIP"; on an error the warning "get remote ip err:%s" and "".
std::string GetRemoteIpFromCtx(const Transaction* t);

// Stores a new 44-character random token under "token". The random source's error is returned as it
// is; ErrNilSession() without a session.
Error SetToken(const Transaction* t);

// Whether the request's virtual system must be checked: always while the gateway's CheckVsysEnable
// switch is on; otherwise unless the session's "vsysName" is exactly "public".
bool NeedToCheckVsys(const Transaction* t);

// The login extension data: a concurrent text map kept in the session under "loginExtendData".
// Without a session Save and Reset do nothing and Get gives "" and false.
void SaveLoginExtendData(const Transaction* t, const std::string& key, const std::string& value);
// Empties the map (the map itself stays in the session).
void ResetLoginExtendData(const Transaction* t);
bool GetLoginExtendData(const Transaction* t, const std::string& key, std::string& out);

// ---- language ----
// From the request's "Accept-Language": "zh_CN", "es-la", "pt-br" or "en" (absent transaction or
// request: warning "invalid context" and "en").
std::string GetLanguageByHead(const Transaction* t);
// Stores under "lang" "zh_CN" for "zh_CN" and "zh", the text itself otherwise (nothing without a session).
void SetSessionLanguage(const Transaction* t, std::string_view lang);
// The form field "language" when it is "zh_CN" or "en"; otherwise (and without a transaction) "zh_CN".
std::string GetLanguageByForm(Transaction* t);
// The member "language" of the saved JSON object body when it is "zh_CN" or "en"; otherwise "zh_CN".
std::string GetLanguageByJsonBody(const Transaction* t);
// The form field "language" as a signed decimal number: its conversion error (also for an empty
// field), "invalid language" above 1; ErrNilInputCtx() without a transaction.
Error CheckRequestLanguage(Transaction* t);

}  // namespace common::tolvutils
