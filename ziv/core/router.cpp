#include "ziv/core/router.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/rt/text.h"
#include "ziv/core/errno/errno.h"
#include "ziv/core/logs/logs.h"

namespace ziv::core {

namespace {

std::atomic<bool> g_noExistUrlPolicy{false};

// Idle transactions kept for reuse; more than this are dropped when they come back.
constexpr size_t kMaxPooled = 1024;

using common::rt::ToLower;
using common::rt::ToLowerInto;
using common::rt::ToUpper;
using common::rt::TrimSpace;
using common::rt::UpperAscii;

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

const Error& ErrMappingFormat() {
  static const Error e("method mapping format is invalid");
  return e;
}
const Error& ErrMethodInvalid() {
  static const Error e("method is invalid");
  return e;
}
const Error& ErrMethodNotSupport() {
  static const Error e("not support the method");
  return e;
}
const Error& ErrHookPosition() {
  static const Error e("can not find the hook position");
  return e;
}

const std::vector<std::string>& AllowedMethods() {
  static const std::vector<std::string> m{"GET", "POST"};
  return m;
}

bool IsAllowedMethod(std::string_view method) { return method == "GET" || method == "POST"; }

namespace {
// A 405 names the methods that the router serves (IsAllowedMethod).
void SetAllow(http::Header& h) { h.Set("Allow", "GET, POST"); }
// The controller base's 405, straight to the raw writer.
void NotAllowed(Transaction& t) {
  SetAllow(t.Output.Writer->GetHeader());
  http::Error(*t.Output.Writer, "Method Not Allowed", 405);
}
}  // namespace

bool NoExistUrlPolicy() { return g_noExistUrlPolicy.load(std::memory_order_relaxed); }
void SetNoExistUrlPolicy(bool on) { g_noExistUrlPolicy.store(on, std::memory_order_relaxed); }

// ---- controllers ----

void Controller::AddAction(std::string name, ActionFunc f) { actions_[std::move(name)] = std::move(f); }

bool Controller::HasAction(std::string_view name) const {
  return name == "Get" || name == "Post" || actions_.find(name) != actions_.end();
}

void Controller::RunAction(std::string_view name, Transaction& t) {
  auto it = actions_.find(name);
  if (it != actions_.end()) {
    it->second(t);
  } else if (name == "Get") {
    Get(t);
  } else if (name == "Post") {
    Post(t);
  } else {
    throw std::runtime_error("controller has no action " + std::string(name));
  }
}

void BaseController::Get(Transaction& t) { NotAllowed(t); }
void BaseController::Post(Transaction& t) { NotAllowed(t); }

// ---- method mappings ----

Error splitMappingMethod(const std::vector<std::string>& texts, std::map<std::string, std::string>& out) {
  out.clear();
  if (texts.empty()) return {};
  for (std::string_view mapping : SplitAll(texts[0], ';')) {
    if (std::count(mapping.begin(), mapping.end(), ':') != 1) {
      out.clear();
      return ErrMappingFormat();
    }
    size_t colon = mapping.find(':');
    std::string action(mapping.substr(colon + 1));
    for (std::string_view m : SplitAll(mapping.substr(0, colon), ',')) out[ToUpper(m)] = action;
  }
  return {};
}

// ---- filters ----

Error Filter::insertFilter(std::string_view pattern, int64_t pos, FilterFunc f, const std::vector<bool>& flags) {
  filterHandle h;
  h.router = std::make_unique<RouterTrie>();
  h.filterFunc = std::move(f);
  h.pattern = ToLower(pattern);
  if (!flags.empty()) h.returnOnOutput = flags[0];
  if (flags.size() > 1) h.resetParams = flags[1];
  // A pattern the trie refuses leaves a filter that matches nothing.
  (void)h.router->Insert(h.pattern, true);
  if (pos < 0 || pos > 3) return ErrHookPosition();
  // Patterns are told apart by number while serving.
  uint32_t distinct = 0;
  bool known = false;
  for (const auto& list : filters_) {
    for (const auto& other : list) {
      distinct = std::max(distinct, other.patternId + 1);
      if (!known && other.pattern == h.pattern) {
        h.patternId = other.patternId;
        known = true;
      }
    }
  }
  if (!known) h.patternId = distinct;
  filters_[pos].push_back(std::move(h));
  return {};
}

// ---- the router ----

// Per-request scratch kept with the pooled transaction, so serving reuses its buffers.
struct Router::Slot {
  std::unique_ptr<Transaction> t;
  std::string path;  // the lower-cased decoded path
  SearchResult found;
  std::vector<std::pair<std::string, std::string>> saved;  // parameters saved around a filter
  // What the filters' patterns found for this request's path. A pattern met again, at the same
  // position or a later one (most filters are "/*"), gives the same result and is not searched again.
  struct Seen {
    uint32_t patternId = 0;
    bool matched = false;
    SearchResult found;
  };
  std::array<Seen, 6> seen;
  size_t nSeen = 0;
  // The route trie that `found` holds the search of `path` in, or null. Like `seen`, it is kept from
  // one request to the next on the same path (requests of a thread mostly ask for the path its last
  // one did), for as long as the router's routes and filters stay as they were at `gen`.
  const RouterTrie* searched = nullptr;
  uint64_t gen = 0;
  Seen extra;  // for patterns beyond those kept
  const Seen& Match(const filterHandle& f, std::string_view path) {
    for (size_t i = 0; i < nSeen; ++i)
      if (seen[i].patternId == f.patternId) return seen[i];
    Seen& e = nSeen < seen.size() ? seen[nSeen++] : extra;
    e.patternId = f.patternId;
    e.matched = f.router->Search(path, e.found);
    return e;
  }
};

namespace {
std::atomic<uint64_t> gRouterIds{0};

// The slot a thread served its last request with: the next request on the same thread takes it
// again, its memory still in this CPU's caches (a shared pool hands each thread the slot another CPU
// just used).
struct ThreadSlot {
  uint64_t router = 0;
  std::unique_ptr<Router::Slot> slot;
};
thread_local ThreadSlot tSlot;
}  // namespace

Router::Router(const config::WebConfig& config, NewTransactionFunc newTransaction)
    : config_(config), newTransaction_(std::move(newTransaction)), id_(++gRouterIds) {
  if (!newTransaction_) newTransaction_ = [] { return context::NewTransaction(); };
}

Router::~Router() = default;

std::shared_ptr<Router> NewRouter(const config::WebConfig& config, Router::NewTransactionFunc newTransaction) {
  return std::make_shared<Router>(config, std::move(newTransaction));
}

const RouterTrie* Router::Trie(std::string_view method) const {
  auto it = routers_.find(method);
  return it == routers_.end() ? nullptr : &it->second;
}

Error Router::AddController(std::string_view pattern, ControllerPtr c, const std::vector<std::string>& mappings) {
  return addWithMappingMethod(pattern, std::move(c), mappings);
}

Error Router::addWithMappingMethod(std::string_view pattern, ControllerPtr c, const std::vector<std::string>& mappings) {
  std::map<std::string, std::string> methods;
  if (Error e = splitMappingMethod(mappings, methods)) return e;
  auto node = std::make_shared<RouterNode>();
  node->routerType = 1;
  node->pattern = std::string(pattern);
  node->hasMethods = !mappings.empty();
  node->methods.insert(methods.begin(), methods.end());
  node->controller = c;
  if (!node->hasMethods) return addToAllMethods(pattern, node);
  for (const auto& [method, action] : methods) {
    if (method == "*") {
      if (Error e = addToAllMethods(pattern, node)) return e;
      continue;
    }
    bool valid = IsAllowedMethod(method);
    if (valid && !(c && c->HasAction(action))) {
      logs::Warn("method not in methodName = %s funcName = %s", method, action);
      valid = false;
    }
    if (!valid) {
      logs::Error("error: method(%s) is invalid", method);
      return ErrMethodInvalid();
    }
    if (Error e = addRouter(method, pattern, node)) return e;
  }
  return {};
}

Error Router::AddHandler(std::string_view pattern, HandlerFunc h, const std::vector<std::string>& methods) {
  auto node = std::make_shared<RouterNode>();
  node->routerType = 0;
  node->pattern = std::string(pattern);
  node->handler = std::move(h);
  if (methods.empty()) return addToAllMethods(pattern, node);
  std::string m = ToUpper(TrimSpace(methods[0]));
  if (!IsAllowedMethod(m)) return ErrMethodNotSupport();
  return addRouter(m, pattern, node);
}

Error Router::addRouter(std::string_view method, std::string_view pattern, const std::shared_ptr<RouterNode>& node) {
  gen_.fetch_add(1);
  auto it = routers_.find(method);
  if (it == routers_.end()) it = routers_.emplace(std::string(method), RouterTrie()).first;
  return it->second.Insert(ToLower(pattern), node);
}

Error Router::addToAllMethods(std::string_view pattern, const std::shared_ptr<RouterNode>& node) {
  for (const auto& m : AllowedMethods()) {
    if (Error e = addRouter(m, pattern, node)) return e;
  }
  return {};
}

Error Router::Filter(std::string_view pattern, int64_t pos, FilterFunc f, const std::vector<bool>& flags) {
  gen_.fetch_add(1);
  return filter_.insertFilter(pattern, pos, std::move(f), flags);
}

std::unique_ptr<Router::Slot> Router::take() {
  if (tSlot.slot && tSlot.router == id_) return std::move(tSlot.slot);
  {
    std::lock_guard<std::mutex> lk(poolMu_);
    if (!pool_.empty()) {
      auto s = std::move(pool_.back());
      pool_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  s->t = newTransaction_();
  return s;
}

void Router::give(std::unique_ptr<Slot> s) {
  if (!tSlot.slot || tSlot.router != id_) {
    // A slot of an earlier router is dropped here, on the thread that kept it.
    tSlot.slot = std::move(s);
    tSlot.router = id_;
    return;
  }
  std::lock_guard<std::mutex> lk(poolMu_);
  if (pool_.size() < kMaxPooled) pool_.push_back(std::move(s));
}

const RouterNode* Router::FindRouter(Transaction& t) {
  Slot s;
  ToLowerInto(t.Input.URL(), s.path);
  return findRouter(t, s);
}

const RouterNode* Router::findRouter(Transaction& t, Slot& s) {
  // The method's trie: an upper-cased method, compared without building a new text.
  const std::string& method = t.Input.Method();
  const RouterTrie* trie = nullptr;
  for (auto& [m, tr] : routers_) {
    if (m.size() != method.size()) continue;
    bool same = true;
    for (size_t i = 0; i < m.size() && same; ++i) same = m[i] == UpperAscii(method[i]);
    if (same) {
      trie = &tr;
      break;
    }
  }
  if (!trie) return nullptr;
  if (s.searched != trie) {
    trie->Search(s.path, s.found);
    s.searched = trie;
  }
  if (!s.found.route) return nullptr;
  const auto* node = std::any_cast<std::shared_ptr<RouterNode>>(s.found.route);
  if (!node || !*node) return nullptr;
  const auto& params = s.found.Params();
  for (size_t i = 0; i < params.size(); ++i) t.Input.SetParam(params[i].name, params[i].value);
  return node->get();
}

bool Router::execFilter(Transaction& t, Slot& s, std::string_view path, int pos) {
  const auto& list = filter_.List(pos);
  const Slot::Seen* seen = nullptr;
  // The pattern whose parameters were set last, and the parameters' change count just after: a filter
  // of the same pattern after a filter that changed none of them finds them set.
  std::optional<uint32_t> applied;
  uint64_t appliedAt = 0;
  for (const auto& f : list) {
    if (f.resetParams) {
      s.saved.clear();
      for (size_t i = 0; i < t.Input.ParamCount(); ++i) {
        s.saved.emplace_back(std::string(t.Input.ParamName(i)), std::string(t.Input.ParamValue(i)));
      }
    }
    if (!seen || seen->patternId != f.patternId) seen = &s.Match(f, path);
    if (seen->matched) {
      if (applied != seen->patternId || t.Input.ParamChanges() != appliedAt) {
        const auto& params = seen->found.Params();
        for (size_t i = 0; i < params.size(); ++i) t.Input.SetParam(params[i].name, params[i].value);
        applied = seen->patternId;
        appliedAt = t.Input.ParamChanges();
      }
      f.filterFunc(t);
      if (t.Stopped()) return true;  // refused: the request ends here, as if the filter had raised
      if (!f.resetParams) continue;
      t.Input.ResetParams();
      for (const auto& [k, v] : s.saved) t.Input.SetParam(k, v);
    }
    if (f.returnOnOutput && t.Output.Started) return true;
  }
  return false;
}

Error Router::execRouter(Transaction& t, const RouterNode& node, http::ResponseWriter& w, http::Request& r) {
  if (node.routerType == 0) {
    if (node.handler) node.handler(w, r);
    return {};
  }
  if (!node.controller) return Error("Not find the controller");
  // The action: the mapping of the method, else of "*", else the upper-cased method itself (what
  // most routes have: they map nothing, and methods arrive upper-cased).
  std::string_view method = t.Input.Method();
  std::string upper;
  if (std::any_of(method.begin(), method.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    upper = ToUpper(method);
    method = upper;
  }
  std::string_view action = method;
  if (!node.methods.empty()) {
    auto it = node.methods.find(method);
    if (it == node.methods.end()) it = node.methods.find(std::string_view("*"));
    if (it != node.methods.end()) action = it->second;
  }
  if (t.Output.Started) return {};
  if (action == "GET") {
    node.controller->Get(t);
  } else if (action == "POST") {
    node.controller->Post(t);
  } else {
    node.controller->RunAction(action, t);
  }
  return {};
}

void Router::serve(Slot& s, http::ResponseWriter& w, http::Request& r) {
  Transaction& t = *s.t;
  // The matches kept from the slot's last request hold for the same lower-cased path (its text, which
  // they point into, is then left as it is).
  const uint64_t gen = gen_.load();
  if (s.gen != gen || !common::rt::EqualFold(r.Path, s.path)) {
    ToLowerInto(r.Path, s.path);
    s.nSeen = 0;
    s.searched = nullptr;
    s.gen = gen;
  }
  const std::string_view path = s.path;
  t.Input.SetRoutePath(path);
  do {
    if (!IsAllowedMethod(r.Method)) {
      SetAllow(t.Output.Header());
      t.Exception(405);
      break;
    }
    // A NUL byte in the decoded path would cut the path short wherever it reaches the file system.
    if (path.find('\0') != std::string_view::npos) {
      t.Exception(400);
      break;
    }
    if (t.StartSession()) {
      t.Exception(503);
      break;
    }
    if (t.PostParse()) {
      t.Exception(503);
      break;
    }
    // A request stopped by a filter or its action (Transaction::Stop) leaves at once: what follows,
    // down to the status written last, is skipped as for a raised status; ServeHTTP answers it.
    if (execFilter(t, s, path, FilterBeforeRoute)) {
      if (t.Stopped()) return;
      break;
    }
    const RouterNode* node = findRouter(t, s);
    if (!node) {
      if (!NoExistUrlPolicy()) t.Exception(404);
      break;
    }
    if (!execFilter(t, s, path, FilterBeforeAction)) {
      if (execRouter(t, *node, w, r)) {
        t.Exception(404);
      } else if (!t.Stopped()) {
        execFilter(t, s, path, FilterAfterAction);
      }
    }
    if (t.Stopped()) return;
    execFilter(t, s, path, FilterFinish);
    if (t.Stopped()) return;
  } while (false);
  if (t.Output.Status > 0 && !t.Output.Started) t.Output.WriteHeader(static_cast<int>(t.Output.Status));
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::unique_ptr<Slot> s = take();
  s->t->Init(w, r, config_);
  std::exception_ptr raised;
  try {
    serve(*s, w, r);
  } catch (...) {
    raised = std::current_exception();
  }
  try {
    s->t->RecoverPanic(raised);
  } catch (...) {
    logs::Error("[router] fault while recovering a request: %s", r.Path);
  }
  s->t->Release();
  give(std::move(s));
}

}  // namespace ziv::core
