#pragma once
// The Transaction: one HTTP request and its answer, as every filter, controller action and status
// handler sees it. The router takes one from its pool per request, prepares it with Init, starts the
// session, parses the body (PostParse), runs filters and the action, turns a raised status or a fault
// into an answer (RecoverPanic) and returns it to the pool.
//
// Typical router use:
//   auto& t = pooled;                       // from NewTransaction()
//   t.Init(w, r, config);
//   try { ...StartSession, PostParse, filters, action... } catch (...) { t.RecoverPanic(std::current_exception()); }
//   (RecoverPanic(nullptr) when nothing was raised answers a status set by Stop, else does nothing)
#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/rt/error.h"
#include "common/rt/json_writer.h"
#include "ziv/core/config/config.h"
#include "ziv/core/context/json.h"
#include "ziv/core/context/response.h"
#include "ziv/core/http/http.h"

namespace ziv::core::sessions {
class Session;
class SessionManager;
}  // namespace ziv::core::sessions

namespace ziv::core::context {

using SessionPtr = std::shared_ptr<sessions::Session>;
using config::WebConfig;

// What Abort raises: the status that ends the request's handling. Deliberately not derived from
// std::exception, so a handler's catch (const std::exception&) does not swallow it.
class AbortStatus {
 public:
  explicit AbortStatus(int64_t status) : status_(status) {}
  int64_t Status() const { return status_; }

 private:
  int64_t status_;
};

// The status that a raised value stands for: an AbortStatus, a raised integer, or a raised text
// (std::string, const char*, std::string_view, common::rt::Error, std::exception::what()) that is a
// whole decimal number with an optional sign. nullopt for anything else (a fault: answered 500).
std::optional<int64_t> RaisedStatus(std::exception_ptr raised);

// The slow-attack error of the guard ("SlowAttack Find "), compared by identity.
const Error& ErrSlowAttack();

// Result of the body readers: the bytes (a view into RequestBody, valid until the next Init), their
// length and an error.
struct BodyResult {
  std::string_view Bytes;
  int64_t Length = 0;
  Error Err;
};

// Exception runs the status handler of ziv/core/errno (errno_::FindHandler) after writing the status.
// StartSession, RenewSessionID and DestroySession use sessions::ProcessSessionManager() (none: sessions
// are disabled and they do nothing).

// The request view (the transaction's Input).
class Request {
 public:
  static constexpr size_t kParamRoom = 50;
  Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The HTTP layer's request (set by Init).
  http::Request* HttpRequest = nullptr;
  Transaction* transaction = nullptr;
  // The copy of the request body kept by PostParse; empty until a copy is made.
  std::string RequestBody;

  void Init(Transaction& t, http::Request& r, const WebConfig& c);
  void Release();

  // The request target exactly as received.
  const std::string& URI() const { return HttpRequest->RequestURI; }
  // The decoded path of the request URL.
  const std::string& URL() const { return HttpRequest->Path; }
  // The lower-cased path that routes and filters are matched with. Configured paths are compared
  // with it (lower-cased too), never with URL(), so that a change of letter case cannot take a
  // request past a check that its route ignores.
  std::string_view RoutePath() const;
  // Set by the router before the filters run (a view of its own text, valid for the request).
  void SetRoutePath(std::string_view p) { routePath_ = p; }
  // Overwrites every copy of the request body and of the parsed form fields with zero bytes (after
  // a password was read from them); the body reads as empty afterwards.
  void WipeBody();
  const std::string& Method() const { return HttpRequest->Method; }
  // The host without its port; the whole value without a valid host:port form; "localhost" when none.
  std::string Host() const;
  // First value of the request header (case-insensitive), "" when absent.
  std::string_view Header(std::string_view name) const { return HttpRequest->Header.Value(name); }
  std::string_view Referer() const { return Header("Referer"); }
  std::string Cookie(std::string_view name) const;
  // "multipart/form-data" anywhere in Content-Type (case-sensitive).
  bool IsUpload() const;

  // Route parameters, in capture order. SetParam replaces the value of an existing name in place.
  void SetParam(std::string_view name, std::string_view value);
  std::map<std::string, std::string> Params() const;
  void ResetParams() {
    nParams_ = 0;
    ++paramChanges_;
  }
  size_t ParamCount() const { return nParams_; }
  std::string_view ParamName(size_t i) const { return names_[i]; }
  std::string_view ParamValue(size_t i) const { return values_[i]; }
  // The value of a route parameter, "" when absent.
  std::string_view Param(std::string_view name) const;
  // Drops the parameters from position n on (for restoring a saved count).
  void TruncateParams(size_t n) {
    if (n < nParams_) {
      nParams_ = n;
      ++paramChanges_;
    }
  }
  // Raised by every change of the parameters (never lowered): the same count, the same parameters.
  uint64_t ParamChanges() const { return paramChanges_; }

  // The per-request scratch map (emptied by Init; the framework stores nothing in it).
  std::unordered_map<std::string, std::any>& Data() { return data_; }

  bool CopyPostBody() const { return copyPostBody_; }
  int64_t PostMaxMemory() const { return postMaxMemory_; }

  BodyResult CopyRequestBody();
  BodyResult SlowAttackCopyRequestBody(int64_t limit, Transaction& t);
  Error ParseForm();

 private:
  friend class Transaction;
  // The body stream becomes a reader over RequestBody, limited to limit.
  void replaceBody(int64_t limit);
  std::vector<std::string> names_, values_;
  size_t nParams_ = 0;
  uint64_t paramChanges_ = 0;
  std::string_view routePath_;
  mutable std::string loweredPath_;  // RoutePath without a router
  std::unordered_map<std::string, std::any> data_;
  bool copyPostBody_ = true;
  int64_t postMaxMemory_ = 1048576;
  http::BytesBody memBody_;  // installed as the request's body after a copy
  std::string rawBody_;      // the body bytes as read (what memBody_ delivers)
  std::string tmpBody_;      // the next copy while it is being read
  std::string scratch_;      // decoding buffer
};

class Transaction {
 public:
  Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Request Input;
  Response Output;

  // Prepares the transaction for one request (clears every per-request field).
  void Init(http::ResponseWriter& w, http::Request& r, const WebConfig& c);
  // Lets go of what the request referred to (its session, the values set on it, its exchange) once it
  // has been served, so that an idle transaction keeps none of them alive.
  void Release();

  // Per-request parameters (a concurrent map: safe for several tasks at once).
  void SetParam(const std::string& key, std::any value);
  bool GetParam(const std::string& key, std::any& value) const;
  std::any GetParam(const std::string& key) const;

  // First form value of the name (body fields before query fields); "" when absent.
  std::string GetForm(std::string_view name);
  std::string GetCookie(std::string_view name) const { return Input.Cookie(name); }
  void SetCookie(std::string_view name, std::string_view value, std::initializer_list<std::any> settings = {}) {
    Output.SetCookie(name, value, settings);
  }

  // Sessions (through the process-wide session manager; nothing without one).
  Error StartSession();
  void SetSession(SessionPtr s) { curSession_ = std::move(s); }
  const SessionPtr& GetSession() const { return curSession_; }
  void RenewSessionID();
  void DestroySession();

  // Body handling of a POST request; the only error returned is the slow-attack error.
  Error PostParse();
  BodyResult GetLimitPostBody(int64_t limit);

  // Marks the response started and sends the redirect (status, Location, short HTML for a GET).
  void Redirect(int status, std::string_view url);
  // Ends the handling of the request by raising the status (an AbortStatus); RecoverPanic answers it.
  [[noreturn]] void Abort(int64_t status);
  // Ends the handling of the request with the status without raising anything, for a filter or an
  // action that refuses a request and returns at once: the router runs no further filter or action
  // and RecoverPanic answers the status as it answers an Abort. The first status wins.
  void Stop(int64_t status) {
    if (!stopped_) stopStatus_ = status;
    stopped_ = true;
  }
  bool Stopped() const { return stopped_; }
  // Answers with a status: records it (first status wins) and runs its status handler, if any.
  void Exception(int64_t status);
  // Run by the router last: a raised status becomes that status, any other fault 500; when raised is
  // null, the status set by Stop, if any.
  void RecoverPanic(std::exception_ptr raised);
  // Takes the connection over from the HTTP layer and closes it (under the response record's lock).
  void CloseConn();

  // ---- answer writing (on Output) ----
  // The text as is through the HTTP layer (no security headers, type or length).
  Error WriteString(std::string_view s);
  Error WriteBody(std::string_view s) { return Output.WriteBody(s); }
  void WriteHeader(int status) { Output.WriteHeader(status); }
  void Status(int status) { Output.WriteHeader(status); }
  // Renders r's body with status s (recorded first-wins); an error of r records no status.
  Error Render(int status, Renderer& r);
  // JSON answer of v with the worker's JSON writer (content type "application/json; charset=utf-8").
  template <class T>
  Error JSON(int status, const T& v);
  // JSON with no data: writes nothing.
  Error JSON(int status, std::nullptr_t) { return Error(); }

  // The reusable encoding buffer of JSON answers (kept across requests).
  std::string& JsonBuffer() { return json_; }

 private:
  friend class Request;
  friend class Response;
  Error slowAttackFound();
  SessionPtr curSession_;
  mutable std::mutex paramsMu_;
  std::unordered_map<std::string, std::any> params_;
  std::string json_;
  int64_t stopStatus_ = 0;
  bool stopped_ = false;
};

// Makes a transaction with its request view and response record (links are set by Init).
std::unique_ptr<Transaction> NewTransaction();

// The JSON renderer: Data encoded with EncodeJson (json.h). Holds a pointer to the value; an
// empty renderer (no data) writes nothing.
class JSON : public Renderer {
 public:
  JSON() = default;
  template <class T>
  explicit JSON(const T& v)
      : data_(&v), encode_([](common::rt::JsonWriter& w, const void* p, Error& e) { EncodeJson(w, *static_cast<const T*>(p), e); }) {}
  Error Render(Transaction& t) override;
  void WriteContentType(Transaction& t) override;
  bool Empty() const override { return data_ == nullptr; }

 private:
  const void* data_ = nullptr;
  void (*encode_)(common::rt::JsonWriter&, const void*, Error&) = nullptr;
};

template <class T>
Error Transaction::JSON(int status, const T& v) {
  ::ziv::core::context::JSON r(v);
  return Render(status, r);
}

}  // namespace ziv::core::context
