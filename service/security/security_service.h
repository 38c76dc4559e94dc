#pragma once
// SecurityService: guards every request of the web interface. Always started. Its start installs, on
// "/*", the session-information filter (before the route look-up), then the Referer check and the
// token check (after it), and the captcha route "/captche/".
//
// Every comparison of a request path with the configured paths and expressions uses the lower-cased
// path of the route look-up (Request::RoutePath); configured paths are lower-cased and expressions
// compiled without regard to letter case, so "/COMMON.html" is the path "/common.html" here as for
// the routes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/describe.hpp>
#include <re2/re2.h>

#include "ziv/application.h"
#include "ziv/service.h"

namespace service::security {

// Configuration record of "SecurityService" (section "SecurityService" of ServiceConf; no built-in
// values).
struct SecurityServiceConfig : ziv::core::config::DescribedRecord<SecurityServiceConfig> {
  // Expressions of paths that may come without a Referer.
  std::vector<std::string> ReferCheckExceptUrl;
  // Expressions of paths that need no token; one containing "*." is anchored at the path's end.
  std::vector<std::string> TokenCheckExceptUrl;
  // Paths that always need the token (but CommonReqUrl with its one-member body).
  std::vector<std::string> HitWhiteListButNeedCheck;
  // The one JSON member name that makes a request to CommonReqUrl exempt.
  std::string CommonException;
  std::string CommonReqUrl;
};
BOOST_DESCRIBE_STRUCT(SecurityServiceConfig, (),
                      (ReferCheckExceptUrl, TokenCheckExceptUrl, HitWhiteListButNeedCheck, CommonException, CommonReqUrl))

// The process-wide record, existing from load time.
SecurityServiceConfig& ProcessSecurityServiceConfig();

// A list of expressions asked one question: does any of them match somewhere in a path.
struct RegexList {
  std::vector<std::unique_ptr<RE2>> items;  // each entry on its own, in order
  // All of them as one alternation (one pass over the path instead of one per entry); null when they
  // cannot be joined without changing what an entry means, or the joined one does not compile.
  std::unique_ptr<RE2> any;
  // Names this list's answers in the per-thread answer cache of MatchAny: given by Join, never given
  // twice (a list built later at the same address gets another); 0 until Join, answers not kept.
  uint64_t gen = 0;
  size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  // Builds `any` from items (after the last entry was added; the list is not changed after it).
  void Join();
};

// Compiles the entries in order (an entry containing "*." with "$" appended when anchorStars);
// an entry that does not compile fails with an error naming the list and the entry.
common::rt::Error CompileList(const std::vector<std::string>& entries, const char* listName, RegexList& plain,
                              RegexList* stars);
// Whether an expression of the list matches anywhere in the path. The answers of a joined list for
// short paths are kept per thread, in a table of fixed size: a path seen again costs no match.
bool MatchAny(const RegexList& l, std::string_view path);

// The exemptions from the token check.
struct tokenWhiteList {
  std::string CommonException;
  std::string CommonReqUrl;  // lower-cased
  RegexList plainRegs;
  RegexList starRegs;
  // Looked up by the path as it is (no copy of it).
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view p) const { return std::hash<std::string_view>{}(p); }
  };
  std::unordered_set<std::string, PathHash, std::equal_to<>> needCheckUrls;  // lower-cased
  // The lengths of needCheckUrls (bit n: a path of n bytes; bit 63: of 63 or more), so that a path of
  // another length is passed by without hashing it.
  uint64_t needCheckLengths = 0;
  static uint64_t LengthBit(size_t n) { return uint64_t{1} << (n < 63 ? n : 63); }

  common::rt::Error init(const SecurityServiceConfig& c);
  // path: lower-cased; body: the request body as read.
  bool isException(std::string_view path, std::string_view body) const;
};

// The referring host of a Referer: the text after its first "//" up to the next "/", port
// included; "url format error" without "//".
common::rt::Error getHostFromReferer(std::string_view referer, std::string& host);
// The Referer rule: an empty Referer passes only on an excepted path; a present one must name the
// request's Host (as sent, port included; never empty).
enum class ReferVerdict { kPass, kEmptyNotExcepted, kMalformed, kForeignHost };
ReferVerdict CheckReferer(std::string_view referer, std::string_view host, bool excepted);

class SecurityService final : public ziv::BaseService {
 public:
  SecurityService() : BaseService("SecurityService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
  // Closes every connection bound to the ended session.
  void HandleSessionDestroyEvent(const ziv::SessionPtr& s) override;

 private:
  ziv::Error InitReferCheck(ziv::Application& app, const SecurityServiceConfig& c);
  ziv::Error InitTokenCheck(ziv::Application& app, const SecurityServiceConfig& c);

  ziv::Application* app_ = nullptr;
  std::shared_ptr<const RegexList> referExceptList_;
  std::shared_ptr<const tokenWhiteList> tokenWhiteList_;
};

}  // namespace service::security
