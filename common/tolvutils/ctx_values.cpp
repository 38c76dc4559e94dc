/*
 * Reads and writes the values that a request's session holds, and works out the request's
 * language. The typed getters all end in getValFromSession, which checks the destination, the
 * session, the stored value and the type in that order. The login extension data is a shared map
 * stored as one session value, so saving and resetting work on the map itself. The fallbacks
 * differ by purpose: language and address getters return a default, while token and name getters
 * return the error.
 */
#include "common/tolvutils/ctx_values.h"

#include <climits>
#include <memory>
#include <optional>

#include "common/tolvutils/convert.h"
#include "common/tolvutils/language.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace common::tolvutils {

namespace logs = ziv::core::logs;
namespace sessions = ziv::core::sessions;

const Error& ErrNonPointer() {
  // The static local is built once, on the first call, so each caller gets a reference to the same
  // object and can compare with Is.
  static const Error e("non-pointer passed to GetValFromCtx");
  return e;
}
const Error& ErrNilSession() {
  static const Error e("nil session");
  return e;
}
const Error& ErrNilValue() {
  static const Error e("nil value to key");
  return e;
}
const Error& ErrUnsupportedType() {
  static const Error e("unsupported type");
  return e;
}
const Error& ErrInvalidCtx() {
  static const Error e("invalid ctx");
  return e;
}
const Error& ErrInvalidInput() {
  static const Error e("invalid input");
  return e;
}
const Error& ErrNilInputCtx() {
  static const Error e("nil input ctx");
  return e;
}

namespace {

const char* const kLoginExtendData = "loginExtendData";

// Points at the transaction's own session pointer instead of taking a share, so use the result
// only while the transaction keeps that session.
const sessions::SessionPtr* sessionOf(const Transaction* t) {
  if (!t || !t->GetSession()) return nullptr;
  return &t->GetSession();
}

// The session's login extension map; null when there is none (or something else is stored there).
std::shared_ptr<sessions::ConcurrentMap> extendMap(const sessions::Session& s) {
  std::shared_ptr<sessions::ConcurrentMap> m;
  auto v = s.Get(kLoginExtendData);
  // The steps depend on their order: ReadMap runs only on a value that exists, and m counts only
  // if that read gave no error.
  if (!v || v->ReadMap(m) || !m) return nullptr;
  return m;
}

}  // namespace

namespace detail {

Error getValFromCtx(const Transaction* t, const std::string& key, DestKind kind, void* dest) {
  const sessions::SessionPtr* s = sessionOf(t);
  return getValFromSession(s ? s->get() : nullptr, key, kind, dest);
}

Error getValFromSession(const sessions::Session* s, const std::string& key, DestKind kind, void* dest) {
  // Comes before the session check, so a null destination is reported even without a session, and
  // no read below writes through a null dest.
  if (kind == DestKind::kNone) return ErrNonPointer();
  if (!s) return ErrNilSession();
  return s->Read(key, [&](const sessions::Value* v) -> Error {
    // Looked at before the type, so a missing key read into an int64_t gives ErrNilValue, not
    // ErrUnsupportedType.
    if (!v) return ErrNilValue();
    switch (kind) {
      case DestKind::kBool:
        return v->ReadBool(*static_cast<bool*>(dest));
      case DestKind::kInt: {
        // Read into a local first, so dest is untouched if the number is refused; 1 << 40, for
        // example, is far above INT_MAX.
        int64_t i = 0;
        if (Error err = v->ReadInt(i)) return err;
        if (i < INT_MIN || i > INT_MAX) return sessions::ErrDataTypeAssert();  // would not fit
        *static_cast<int*>(dest) = static_cast<int>(i);
        return Error();
      }
      case DestKind::kUint32:
        return v->ReadUint32(*static_cast<uint32_t*>(dest));
      case DestKind::kText:
        return v->ReadText(*static_cast<std::string*>(dest));
      default:
        return ErrUnsupportedType();
    }
  });
}

}  // namespace detail

Error GetTokenFromCtx(const Transaction* t, std::string& out) {
  // Checked here so that a missing transaction gives its own error; a missing session still gives
  // ErrNilSession.
  if (!t) return ErrInvalidCtx();
  return GetValFromCtx(t, "token", &out);
}

Error GetAdminNameFromCtx(const Transaction* t, std::string& out) {
  if (!t) return ErrInvalidInput();
  return GetValFromCtx(t, "userName", &out);
}

std::string GetLangFromCtx(const Transaction* t) {
  std::string lang;
  if (Error err = GetValFromCtx(t, "lang", &lang)) {
    logs::Warn("get lang err:%s", err.Text());
    return "zh_CN";
  }
  return lang;
}

std::string GetRemoteIpFromCtx(const Transaction* t) {
  std::string ip;
  if (Error err = GetValFromCtx(t, "remoteIP", &ip)) {
    logs::Warn("get remote ip err:%s", err.Text());
    return "";
  }
  return ip;
}

Error SetToken(const Transaction* t) {
  std::string token;
  // Drawn before the session is looked up. If it fails, the old token stays in place and this
  // error is returned even where there is no session.
  if (Error err = ziv::core::utils::RandomHexString(44, token)) return err;
  const sessions::SessionPtr* s = sessionOf(t);
  if (!s) return ErrNilSession();
  (*s)->Set("token", sessions::Value::Text(std::move(token)));
  return Error();
}

bool NeedToCheckVsys(const Transaction* t) {
  if (CheckVsysEnable()) return true;
  std::string vsys;
  // Any failed read asks for the check: no session, no value, or a value that is not text. Only a
  // text that was read and equals "public" exactly avoids it.
  if (GetValFromCtx(t, "vsysName", &vsys)) return true;
  return vsys != "public";
}

void SaveLoginExtendData(const Transaction* t, const std::string& key, const std::string& value) {
  const sessions::SessionPtr* s = sessionOf(t);
  if (!s) return;
  auto m = extendMap(**s);
  if (!m) {
    m = std::make_shared<sessions::ConcurrentMap>();
    (*s)->Set(kLoginExtendData, sessions::Value::Map(m));
  }
  // Goes into the map that the session holds, whether it was found there or has just been put
  // there.
  m->Store(key, value);
}

void ResetLoginExtendData(const Transaction* t) {
  const sessions::SessionPtr* s = sessionOf(t);
  if (!s) return;
  // Emptied in place, so other holders of the same map see it empty too.
  if (auto m = extendMap(**s)) m->Clear();
}

bool GetLoginExtendData(const Transaction* t, const std::string& key, std::string& out) {
  out.clear();
  const sessions::SessionPtr* s = sessionOf(t);
  if (!s) return false;
  auto m = extendMap(**s);
  if (!m || !m->Load(key, out)) {
    // A failed lookup may have touched out, so it is cleared again; false then comes with an empty
    // text.
    out.clear();
    return false;
  }
  return true;
}

// ---- language ----

std::string GetLanguageByHead(const Transaction* t) {
  // The cast picks the overload that takes a request, which also handles the null pointer.
  return GetLanguageByHead(t ? static_cast<const ziv::core::http::Request*>(t->Input.HttpRequest) : nullptr);
}

void SetSessionLanguage(const Transaction* t, std::string_view lang) {
  const sessions::SessionPtr* s = sessionOf(t);
  if (!s) return;
  (*s)->SetIfChanged("lang", sessions::Value::Text(SessionLanguageValue(lang)));
}

std::string GetLanguageByForm(Transaction* t) {
  // GetForm is called only when there is a request to take the field from.
  if (!t || !t->Input.HttpRequest) return "zh_CN";
  return SessionLanguageOr(t->GetForm("language"));
}

std::string GetLanguageByJsonBody(const Transaction* t) {
  if (!t) return "zh_CN";
  return GetLanguageByJsonText(t->Input.RequestBody);
}

Error CheckRequestLanguage(Transaction* t) {
  if (!t || !t->Input.HttpRequest) return ErrNilInputCtx();
  return CheckLanguageField(t->GetForm("language"));
}

}  // namespace common::tolvutils
