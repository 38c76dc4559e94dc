#pragma once
// The JSON RPC gateway: a page posts one JSON object whose members are fetch keys with their
// parameter objects; each key is answered by a local fetcher, by the RPC fetch server that registered
// it, or (two fixed keys on two fixed pages) by the NETCONF relay, and the answer is one JSON object
// with a member per key. Several keys stream: each member goes out as soon as it is ready.
//
//   std::string r = postCommon(&t, "getX", R"({"funcName":"getX","vsys":"public","language":1})");
//
// Members run in request order; a repeated key runs once, at its first place, with its last value. The
// parameter text a fetcher gets is the member value's exact bytes.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "common/rt/json_raw.h"
#include "common/tolvutils/semaphore.h"
#include "ziv/core/router.h"

namespace service::wrpc {

using common::rt::Error;
using ziv::core::context::Transaction;

inline constexpr size_t kMaxFetchKeys = 64;
inline constexpr int kControllerPermits = 20;

// The one controller of the gateway's routes.
class WRpcController : public ziv::core::BaseController {
 public:
  WRpcController();
  // "post:WRpcServe": the gateway.
  void WRpcServe(Transaction& t);
  // "get:GetPreLoginData": the login page's data, without login.
  void GetPreLoginData(Transaction& t);

  common::tolvutils::Semaphore semaphore{kControllerPermits};
};

// The checks of one key's parameter object; the error is the whole request's.
struct FetchDataChecker {
  std::string FuncName;
  bool CheckFuncName = true;
  bool CheckVsys = true;
  bool CheckLang = true;
};
FetchDataChecker checkerOf(const std::string& key);
Error commonValidate(Transaction* t, const std::string& key, std::string_view param);

// One fetch key for the transaction: its result, a JSON value (refusals are results too).
std::string postCommon(Transaction* t, const std::string& key, const std::string& param);

// The members of a request in the order they run: a repeated name once, at its first place, with
// its last value.
std::vector<common::rt::RawMember> uniqueMembers(std::vector<common::rt::RawMember> members);

// The product's branding texts, in both languages.
struct Branding {
  std::string copyright;
  std::string brandEn;
  std::string brandZh;
  std::string companyEn;
  std::string companyZh;
};
const Branding& ProductBranding();

// The response callbacks of "getPreLoginData" and "getDeviceBasicData": the fetcher's answer with the
// members the worker knows itself filled in; an answer that does not parse comes back unchanged.
std::string PreLoginDataCallBack(Transaction* t, const std::string& result);
std::string CommonDataCallBack(Transaction* t, const std::string& result);

// The keys refused by the gateway (written by the start).
void SetBlockList(const std::vector<std::string>& keys);

// ---- per-session serialisation of a key ----

// Begins: an error when the request waited 30 s, or its client went away while it waited; serialised
// tells whether fetcherFinish must follow.
Error fetcherRecord(Transaction* t, const std::string& key, bool& serialised);
void fetcherFinish(Transaction* t, const std::string& key);
// Requests holding or waiting for the session's key (0 without a record).
uint32_t fetcherWaitCount(Transaction* t, const std::string& key);

// Whether the request's client has gone, waiting at most wait.
bool clientGone(Transaction& t, std::chrono::nanoseconds wait);

namespace detail {
// Whether the request's client has gone, waiting at most the time given (tests replace it).
using ClientGoneFunc = std::function<bool(Transaction& t, std::chrono::nanoseconds wait)>;
void SetClientGoneFunc(ClientGoneFunc f);
}  // namespace detail

}  // namespace service::wrpc
