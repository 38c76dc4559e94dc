#include "service/security/security_service.h"

#include <atomic>
#include <cstring>
#include <functional>

#include <boost/json.hpp>

#include "common/omsyslog/omsyslog.h"
#include "common/rt/format.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "service/security/captcha.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace service::security {

namespace logs = ziv::core::logs;
using common::rt::Error;
using ziv::core::context::Transaction;

namespace {

std::unique_ptr<RE2> Compile(const std::string& expr, Error& err, const char* listName) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(false);
  auto re = std::make_unique<RE2>(expr, o);
  if (!re->ok()) {
    err = Error(common::rt::Format("invalid regular expression in %s: \"%s\": %s", listName, expr, re->error()));
    return nullptr;
  }
  return re;
}

// A refused request loses its session (the browser must log in again) and ends with the status.
// The filter returns right after.
void Refuse(Transaction& t, int64_t status) {
  ziv::DestroyRequestSession(t);
  t.Stop(status);
}

}  // namespace

SecurityServiceConfig& ProcessSecurityServiceConfig() {
  static auto* r = new SecurityServiceConfig;
  return *r;
}

void RegexList::Join() {
  static std::atomic<uint64_t> lastGen{0};
  gen = lastGen.fetch_add(1, std::memory_order_relaxed) + 1;
  any.reset();
  if (items.size() < 2) return;
  std::string joined;
  for (const auto& re : items) {
    // A quotation left open ("\Q" without "\E") would take in what follows it.
    if (re->pattern().find("\\Q") != std::string::npos) return;
    if (!joined.empty()) joined += '|';
    joined += "(?:";
    joined += re->pattern();
    joined += ')';
  }
  Error err;
  any = Compile(joined, err, "");
}

Error CompileList(const std::vector<std::string>& entries, const char* listName, RegexList& plain, RegexList* stars) {
  for (const auto& e : entries) {
    Error err;
    const bool star = stars && e.find("*.") != std::string::npos;
    auto re = Compile(star ? e + "$" : e, err, listName);
    if (!re) return err;
    (star ? *stars : plain).items.push_back(std::move(re));
  }
  plain.Join();
  if (stars) stars->Join();
  return {};
}

namespace {

bool MatchAnyUncached(const RegexList& l, std::string_view path) {
  if (l.any) return RE2::PartialMatch(path, *l.any);
  for (const auto& re : l.items) {
    if (RE2::PartialMatch(path, *re)) return true;
  }
  return false;
}

// Answers of MatchAny by (list generation, path), one table per thread. Direct-mapped with a fixed
// number of slots of fixed size and no allocation: paths come from the network, and a flood of
// distinct ones only replaces answers, never grows the table. Longer paths are not kept.
class MatchCache {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxPath = 86;

  // The kept answer, or -1.
  int Find(uint64_t gen, std::string_view path, size_t h) const {
    const Slot& s = slots_[h % kSlots];
    if (s.gen != gen || s.len != path.size() || path.compare(0, path.size(), s.path, s.len) != 0) return -1;
    return s.match;
  }
  void Keep(uint64_t gen, std::string_view path, size_t h, bool match) {
    Slot& s = slots_[h % kSlots];
    s.gen = gen;
    s.len = static_cast<uint8_t>(path.size());
    s.match = match;
    path.copy(s.path, path.size());
  }

 private:
  struct Slot {
    uint64_t gen = 0;  // 0: empty (no joined list has it)
    uint8_t len = 0;
    bool match = false;
    char path[kMaxPath];
  };
  Slot slots_[kSlots];
};

// Spreads (list, path) over the cache's slots: 8 bytes of the path at a time, mixed by multiplying.
// A slot names no answer by itself (the path is compared on a hit), so only the spread matters.
size_t SlotHash(std::string_view path, uint64_t gen) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = (gen * kMul) ^ path.size();
  const char* p = path.data();
  size_t n = path.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  h = (h ^ tail) * kMul;
  return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace

bool MatchAny(const RegexList& l, std::string_view path) {
  if (l.gen == 0 || l.empty() || path.size() > MatchCache::kMaxPath) return MatchAnyUncached(l, path);
  // On the heap, made by a thread's first match: the threads that never match hold none of it.
  thread_local std::unique_ptr<MatchCache> cache;
  if (!cache) cache = std::make_unique<MatchCache>();
  const size_t h = SlotHash(path, l.gen);
  if (int kept = cache->Find(l.gen, path, h); kept >= 0) return kept != 0;
  const bool match = MatchAnyUncached(l, path);
  cache->Keep(l.gen, path, h, match);
  return match;
}

Error tokenWhiteList::init(const SecurityServiceConfig& c) {
  CommonException = c.CommonException;
  CommonReqUrl = common::rt::ToLower(c.CommonReqUrl);
  for (const auto& p : c.HitWhiteListButNeedCheck) {
    needCheckLengths |= LengthBit(p.size());
    needCheckUrls.insert(common::rt::ToLower(p));
  }
  return CompileList(c.TokenCheckExceptUrl, "TokenCheckExceptUrl", plainRegs, &starRegs);
}

bool tokenWhiteList::isException(std::string_view path, std::string_view body) const {
  if ((needCheckLengths & LengthBit(path.size())) && needCheckUrls.find(path) != needCheckUrls.end()) {
    if (path != CommonReqUrl) return false;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return false;
    const auto& o = v.get_object();
    return o.size() == 1 && o.contains(CommonException);
  }
  // Mostly no entry has "*.": the empty list is not asked.
  return (!starRegs.empty() && MatchAny(starRegs, path)) || MatchAny(plainRegs, path);
}

Error getHostFromReferer(std::string_view referer, std::string& host) {
  const size_t p = referer.find("//");
  if (p == std::string_view::npos) return Error("url format error");
  std::string_view rest = referer.substr(p + 2);
  // The second piece of the split at every "//" ends at the next "//".
  rest = rest.substr(0, rest.find("//"));
  host.assign(rest.substr(0, rest.find('/')));
  return {};
}

ReferVerdict CheckReferer(std::string_view referer, std::string_view host, bool excepted) {
  if (referer.empty()) return excepted ? ReferVerdict::kPass : ReferVerdict::kEmptyNotExcepted;
  std::string referHost;
  if (getHostFromReferer(referer, referHost)) return ReferVerdict::kMalformed;
  return !host.empty() && host == referHost ? ReferVerdict::kPass : ReferVerdict::kForeignHost;
}

Error SecurityService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return Error("the security service config is nil");
  }
  auto* c = dynamic_cast<SecurityServiceConfig*>(conf);
  if (!c) {
    return Error("Security service config format err ");
  }
  app_ = &app;
  // Connection data into the session, with the per-session connection limit, for every request.
  if (app.Filter("/*", ziv::core::FilterBeforeRoute, [](Transaction& t) {
        if (t.GetSession()) ziv::SetSession(t);
      })) {
    return Error("session socket limit hook fail");
  }
  if (Error err = InitReferCheck(app, *c)) return err;
  if (Error err = InitTokenCheck(app, *c)) return err;
  auto ctl = std::make_shared<SecurityController>();
  ctl->AddAction("Captcha", [ctl = ctl.get()](Transaction& t) { ctl->Captcha(t); });
  return app.Router("/captche/", ctl, {"get:Captcha"});
}

Error SecurityService::InitReferCheck(ziv::Application& app, const SecurityServiceConfig& c) {
  auto list = std::make_shared<RegexList>();
  if (Error err = CompileList(c.ReferCheckExceptUrl, "ReferCheckExceptUrl", *list, nullptr)) return err;
  referExceptList_ = list;
  return app.Filter("/*", ziv::core::FilterBeforeAction, [list](Transaction& t) {
    std::string_view referer = t.Input.Referer();
    std::string_view path = t.Input.RoutePath();
    const std::string& host = t.Input.HttpRequest->Host;
    switch (CheckReferer(referer, host, referer.empty() && MatchAny(*list, path))) {
      case ReferVerdict::kPass:
        return;
      case ReferVerdict::kEmptyNotExcepted:
        logs::Error("[refer] empty refer and not csrf Exception, url=%s", t.Input.URL());
        break;
      case ReferVerdict::kMalformed:
        logs::Error("[refer] %s", "url format error");
        break;
      case ReferVerdict::kForeignHost: {
        std::string referHost;
        (void)getHostFromReferer(referer, referHost);
        logs::Error("[refer] referer check failed host: %s, referHost: %s, url :%s", host, referHost, t.Input.URL());
        break;
      }
    }
    Refuse(t, 400);
  });
}

Error SecurityService::InitTokenCheck(ziv::Application& app, const SecurityServiceConfig& c) {
  auto white = std::make_shared<tokenWhiteList>();
  if (Error err = white->init(c)) return err;
  tokenWhiteList_ = white;
  return app.Filter("/*", ziv::core::FilterBeforeAction, [white](Transaction& t) {
    if (white->isException(t.Input.RoutePath(), t.Input.RequestBody)) return;
    std::string reqToken(t.Input.Header("token"));
    if (reqToken.empty()) reqToken = t.GetForm("Token");
    std::string sessToken;
    (void)common::tolvutils::GetTokenFromCtx(&t, sessToken);
    if (!reqToken.empty() && !sessToken.empty() && reqToken == sessToken) return;
    logs::Error("[token] failure to check token, req=%s, session=%s, url=%s", ziv::core::utils::Anonymize(reqToken),
                ziv::core::utils::Anonymize(sessToken), t.Input.URL());
    std::string user, ip, port, vpn;
    (void)common::tolvutils::GetAdminNameFromCtx(&t, user);
    ziv::GetClientIp(*t.Input.HttpRequest, ip, port, vpn);
    common::omsyslog::Print("ILLEGAL_SESSION", "%s %s", user, ip, common::omsyslog::SetOptionBySession(t.GetSession()));
    Refuse(t, 401);
  });
}

void SecurityService::HandleSessionDestroyEvent(const ziv::SessionPtr& s) {
  if (s) ziv::SessionOnAging(s->SessionID());
}

}  // namespace service::security
